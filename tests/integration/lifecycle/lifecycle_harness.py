"""A host for install, recover and uninstall end to end: the host sandbox
(private mount and PID namespaces, the simulated download site, k3s as the
simulated cluster), the simulated cloud service on 127.0.0.1, and a working
directory, HOME and TMPDIR of the test's own. brevctl runs inside the
sandbox, where /usr/local/bin, /etc/rancher and /var/run/tarnwick are the
sandbox's.

With BREVCTL_KUBE_TARGET=real the sandbox's k3s is the real control plane
(scripts/real-cluster from its cached build, started by the installer as
the k3s service); the tests marked sim_tier_only then skip."""

import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "sandbox"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "sim"))

from sandbox import Sandbox, skip_reason as sandbox_skip_reason  # noqa: E402
from simharness import REPO, Cloud, decrypt_dek_file  # noqa: E402,F401
from clustertarget import sim_tier_only, target_is_real  # noqa: E402,F401

BREVCTL = os.environ.get("BREVCTL", "")
CLOUD_SIM = os.path.join(REPO, "sim", "cloud-sim")
# What an install creates on the host and an uninstall must take away.
WATCHED = ("/usr/local/bin", "/etc/rancher", "/var/lib/rancher", "/var/run/tarnwick",
           "/etc/systemd/system")
PASSPHRASE = "correct horse battery staple"
ALREADY_RUNNING = "Error: detected there is another instance of brevctl running currently, exiting\n"


def skip_reason():
    if not BREVCTL or not os.path.exists(BREVCTL):
        return "BREVCTL does not name the built binary"
    if not os.path.exists(CLOUD_SIM):
        return "sim/cloud-sim is not in this tree"
    return sandbox_skip_reason()


class Host:
    """The sandboxed host, the cloud and the operator's directories. Use
    start() and register stop() as a clean-up."""

    def start(self, test, install_dirs=()):
        self.test = test
        self.cloud = Cloud()
        test.addCleanup(self.cloud.stop)
        self.box = Sandbox(install_dirs=install_dirs)
        self.box.start()
        test.addCleanup(self.box.stop)
        self.dir = tempfile.mkdtemp(prefix="brevctl-lifecycle-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.cwd, self.home, self.tmp = (os.path.join(self.dir, d) for d in ("cwd", "home", "tmp"))
        for d in (self.cwd, self.home, self.tmp):
            os.makedirs(d)
        # Trust the download site (the sandbox's bundle) and the cloud.
        self.bundle = os.path.join(self.dir, "bundle.pem")
        with open(self.bundle, "w") as out:
            for path in (self.box.ca_bundle, self.cloud.ca_file):
                with open(path) as f:
                    out.write(f.read())
        with open(os.path.join(self.cwd, "config.yaml"), "w") as f:
            f.write("kubernetes:\n  k3sinstallurl: %s\n" % self.box.site_url)
        self.before = self.box.snapshot(*WATCHED)
        return self

    def env(self):
        return {"HOME": self.home, "TMPDIR": self.tmp, "BREVCTL_TEST_LOCK_DIR": self.tmp,
                "SSL_CERT_FILE": self.bundle, "CURL_CA_BUNDLE": self.bundle}

    def brevctl(self, *args, input=None, timeout=300, env=None):
        """`env` adds to the run's environment."""
        return self.box.run([BREVCTL] + list(args), cwd=self.cwd, env=dict(self.env(), **(env or {})),
                            input=input, timeout=timeout)

    def start_brevctl(self, *args, env=None):
        """A run in the background; its output goes to a file. `env` adds to
        the run's environment."""
        out = open(os.path.join(self.dir, "background-%d.log" % time.monotonic_ns()), "w+")
        proc = subprocess.Popen(self.box.command([BREVCTL] + list(args), cwd=self.cwd),
                                env=self.box.env(dict(self.env(), **(env or {}))), stdout=out,
                                stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        proc.log = out
        self.test.addCleanup(out.close)
        return proc

    def install(self, *extra, code="pair-key"):
        return self.brevctl("install", "--pairing-code", code, "--api-url", self.cloud.url,
                            "--force-proceed", *extra)

    def k3s_installed(self):
        return self.box.exists("/usr/local/bin/k3s")

    def lock_file(self):
        return os.path.join(self.tmp, "brevctl.lock")

    def export(self, name):
        target = os.path.join(self.cwd, name)
        result = self.brevctl("export", "--file", target, "--passphrase", PASSPHRASE)
        return result, target

    def exported_keys(self, path):
        with open(path, "rb") as f:
            return decrypt_dek_file(f.read(), PASSPHRASE)

    def host_changes(self):
        after = self.box.snapshot(*WATCHED)
        return sorted(set(self.before) ^ set(after))


def output(result):
    return result.stdout + result.stderr


def wait_for_output(proc, text, timeout=120):
    """Polls a background run's output file until `text` appears or the run
    ends; returns whether it appeared."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        proc.log.seek(0)
        if text in proc.log.read():
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def diag_exec(host, command, marker, timeout=120):
    """brevctl diag exec on a pseudo-terminal inside the sandbox: waits for
    the shell, types `command`, waits for `marker`, exits. Returns the exit
    status and everything the terminal showed."""
    pid, fd = pty.fork()
    if pid == 0:
        argv = host.box.command([BREVCTL, "diag", "exec"], cwd=host.cwd)
        os.execvpe(argv[0], argv, host.box.env(dict(host.env(), TERM="dumb")))
    seen = b""
    deadline = time.monotonic() + timeout
    typed = []
    try:
        while True:
            if time.monotonic() > deadline:
                raise AssertionError("diag exec did not finish:\n" + seen.decode(errors="replace"))
            if b"retrieving a shell to the running container.." in seen and not typed:
                time.sleep(0.5)
                os.write(fd, command.encode() + b"\r")
                typed.append(command)
            if marker.encode() in seen and len(typed) == 1:
                os.write(fd, b"exit\r")
                typed.append("exit")
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                seen += chunk
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status), seen.decode(errors="replace")
    finally:
        os.close(fd)
        try:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        except OSError:
            pass
