"""The sandbox keeps every change to itself and ends everything it ran."""

import os
import shutil
import tempfile
import unittest
import uuid

from sandbox import Sandbox, skip_reason

WATCHED = ["/usr/local/bin", "/etc/rancher", "/var/lib/rancher", "/var/run/tarnwick", "/run/tarnwick",
           "/etc/systemd/system/k3s.service", "/opt/sandbox-test-brevinode"]


def host_state():
    state = {}
    for path in WATCHED:
        if os.path.isdir(path) and not os.path.islink(path):
            state[path] = sorted(os.listdir(path))
        else:
            state[path] = os.path.lexists(path)
    return state


def host_processes_with(marker):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if marker.encode() in f.read():
                        found.append(pid)
            except OSError:
                pass
    return found


@unittest.skipIf(skip_reason(), skip_reason() or "")
class SandboxTest(unittest.TestCase):
    def test_changes_stay_inside_and_every_process_ends_with_it(self):
        before = host_state()
        # A sleep no other process on this machine runs.
        marker = "600.%d" % uuid.uuid4().int
        install_dir = "/opt/sandbox-test-brevinode/my dir"
        with Sandbox(install_dirs=[install_dir]) as box:
            script = (
                'for d in /usr/local/bin /var/lib/rancher /var/run/tarnwick "$1"; do '
                '[ -z "$(ls -A "$d")" ] || { echo "$d not empty"; exit 1; }; done; '
                '[ ! -e /etc/rancher ] || { echo "/etc/rancher exists"; exit 1; }; '
                'echo x > /usr/local/bin/k3s && mkdir -p /etc/rancher/k3s && echo y > /etc/rancher/k3s/k3s.yaml && '
                'echo z > /var/lib/rancher/f && echo w > /var/run/tarnwick/f && echo v > "$1/f" && '
                'echo u > /etc/systemd/system/k3s.service 2>/dev/null || mkdir -p /etc/systemd/system && '
                'echo u > /etc/systemd/system/k3s.service; '
                '(setsid sleep %s > /dev/null 2>&1 &)' % marker)
            result = box.run(["/bin/sh", "-c", script, "-", install_dir])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertTrue(box.exists("/etc/rancher/k3s/k3s.yaml"))
            self.assertEqual(box.read(install_dir + "/f"), "v\n")
            self.assertEqual(host_state(), before)
            self.assertTrue(any(marker in p for p in box.processes()))
        self.assertEqual(host_state(), before)
        self.assertEqual(host_processes_with(marker), [])

    def test_standins_record_their_calls_and_systemctl_runs_units(self):
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        with Sandbox() as box:
            script = (
                'mkdir -p /etc/systemd/system && printf "[Service]\\nExecStart=/bin/sleep 300\\n" '
                '> /etc/systemd/system/demo.service && systemctl start demo && systemctl is-active demo && '
                'systemctl stop demo; systemctl is-active demo; '
                'rpm -q k3s-selinux; yum install -y "$SANDBOX_SITE_URL/k3s-selinux-el9.noarch.rpm" && '
                'rpm -q k3s-selinux && semanage fcontext -a -t bin_t "/opt/a b/k3s" && restorecon -Rv /usr/local/bin/k3s')
            result = box.run(["/bin/sh", "-c", script], cwd=work)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout.splitlines()[:4],
                             ["active", "inactive", "package k3s-selinux is not installed", "Installed: k3s-selinux"])
            self.assertEqual(box.calls("systemctl"), [["systemctl", "start", "demo"], ["systemctl", "is-active", "demo"],
                                                      ["systemctl", "stop", "demo"], ["systemctl", "is-active", "demo"]])
            self.assertEqual(box.calls("semanage"), [["semanage", "fcontext", "-a", "-t", "bin_t", "/opt/a b/k3s"]])
            self.assertEqual(box.calls("restorecon"), [["restorecon", "-Rv", "/usr/local/bin/k3s"]])
            self.assertEqual(box.calls("rpm"), [["rpm", "-q", "k3s-selinux"], ["rpm", "-q", "k3s-selinux"]])
            self.assertIn("GET /k3s/v1.30.5+k3s1/k3s-selinux-el9.noarch.rpm 200", box.site_requests())


if __name__ == "__main__":
    unittest.main()
