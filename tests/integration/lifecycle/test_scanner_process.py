"""The simulated cluster's stand-in for the appliance scanner's host process,
which install hands the scanner directory to: present while the appliance's
pod runs, owned by nobody when the simulator runs as root, gone with the pod
and with the simulator."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim"))

from simharness import Sim  # noqa: E402


def scanner_processes(parent):
    """(pid, uid, command line) of the scanner stand-ins started by `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/status" % entry) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if int(status["PPid"].split()[0]) != parent or b"tarnwick-scanner" not in argv:
            continue
        found.append((int(entry), int(status["Uid"].split()[0]), b" ".join(argv).decode()))
    return found


def deployment(name):
    labels = {"app": name}
    return {"apiVersion": "apps/v1", "kind": "Deployment",
            "metadata": {"name": name, "namespace": "tarnwick", "labels": labels},
            "spec": {"replicas": 1, "selector": {"matchLabels": labels},
                     "template": {"metadata": {"labels": labels},
                                  "spec": {"containers": [{"name": name, "image": "x/%s:1" % name}]}}}}


class ScannerProcessTest(unittest.TestCase):
    def setUp(self):
        self.sim = Sim(seed=None)
        self.addCleanup(self.sim.stop)
        self.sim.json("POST", "/api/v1/namespaces",
                      {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": "tarnwick"}}, expect=201)
        for name in ("tarnwick", "brev-status"):
            self.sim.json("POST", "/apis/apps/v1/namespaces/tarnwick/deployments", deployment(name), expect=201)

    def test_runs_with_the_appliance_pod_only(self):
        pid = self.sim.proc.pid
        found = self.sim.wait_for(lambda: scanner_processes(pid), "the scanner process")
        self.assertEqual(len(found), 1, found)
        _, uid, cmdline = found[0]
        self.assertIn(" tarnwick-scanner tarnwick-", cmdline)
        self.assertEqual(uid, 65534 if os.geteuid() == 0 else os.geteuid())
        group = None
        if os.geteuid() == 0:
            # brevctl trusts only a process in a pod's cgroup. The simulator
            # moves it there just after starting it, so wait for the move.
            def pod_groups():
                with open("/proc/%d/cgroup" % found[0][0]) as f:
                    paths = [line.rstrip("\n").split(":", 2)[2] for line in f]
                return [p for p in paths if "/kubepods" in p]
            group = self.sim.wait_for(pod_groups, "the scanner process in a pod's cgroup")[0]

        self.sim.json("DELETE", "/apis/apps/v1/namespaces/tarnwick/deployments/tarnwick")
        self.sim.wait_for(lambda: not scanner_processes(pid), "the scanner process to end with its pod")
        if group is not None:
            name = os.path.basename(group)
            self.sim.wait_for(lambda: not any(os.path.exists(os.path.join(h, name)) for h in
                                              ("/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified",
                                               "/sys/fs/cgroup")),
                              "the scanner's cgroup to be removed")

    def test_ends_when_the_simulator_is_killed(self):
        pid = self.sim.proc.pid
        self.sim.wait_for(lambda: scanner_processes(pid), "the scanner process")
        orphans = [p for p, _, _ in scanner_processes(pid)]
        os.kill(pid, signal.SIGKILL)
        self.sim.proc.wait()

        def gone():
            return not any(os.path.exists("/proc/%d" % p) for p in orphans)
        self.sim.wait_for(gone, "the orphaned scanner process to end")


if __name__ == "__main__":
    unittest.main()
