"""A sandboxed host for installing k3s for real without touching this
machine; see sim/README.md.

    with Sandbox(install_dirs=["/opt/brevinode-test"]) as box:
        box.run(["brevctl", "install", ...], cwd=work, env={"HOME": home})
        box.calls("systemctl")

Needs root (it uses unshare and nsenter from util-linux).
"""

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
INIT = os.path.join(HERE, "init.py")
REAL_BUILD = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "realcluster", "build")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PROXY_VARIABLES = ("http_proxy", "https_proxy", "no_proxy", "all_proxy")


class SandboxUnavailable(Exception):
    """The sandbox cannot run here (not root, no unshare); tests skip."""


def default_kube_target():
    """The cluster the sandbox's k3s runs: "real" (the real control plane of
    scripts/real-cluster) when BREVCTL_KUBE_TARGET=real, else "sim"."""
    return "real" if os.environ.get("BREVCTL_KUBE_TARGET") == "real" else "sim"


def real_cluster_bin():
    """(directory of the cached real control plane, None) or (None, the
    reason it cannot be had). Never builds: the real tier's start did.
    BREVCTL_REAL_CLUSTER_BIN names the directory instead (the demo, whose
    HOME is not the one the build was cached under)."""
    given = os.environ.get("BREVCTL_REAL_CLUSTER_BIN")
    if given:
        return (given, None) if os.path.isdir(given) else (
            None, "real cluster unavailable: %s is not a directory" % given)
    if not os.path.exists(REAL_BUILD):
        return None, "real cluster unavailable: tests/realcluster is not in this tree"
    try:
        found = subprocess.run([REAL_BUILD, "--cached"], capture_output=True, text=True, timeout=60)
    except OSError as e:
        return None, "real cluster unavailable: %s" % e
    if found.returncode != 0:
        lines = found.stderr.strip().splitlines()
        return None, lines[-1] if lines else "real cluster unavailable"
    return found.stdout.strip(), None


def unavailable_reason(target=None):
    if os.geteuid() != 0:
        return "the host sandbox needs root (a private mount namespace)"
    for tool in ("unshare", "nsenter", "mount"):
        if not shutil.which(tool):
            return "%s is not installed" % tool
    if (target or default_kube_target()) == "real":
        return real_cluster_bin()[1]
    return None


class Sandbox:
    """A private mount and PID namespace in which /usr/local/bin,
    /var/lib/rancher, /var/run/tarnwick and the installation directories
    are empty, /etc, /var/lib and /run keep their changes to themselves, the
    stand-ins for systemctl, rpm, yum, semanage and restorecon come first on
    PATH, and sim/download-site serves the k3s installer over HTTPS with a CA
    trusted through SSL_CERT_FILE. With kube_target="real" (the default
    when BREVCTL_KUBE_TARGET=real) its k3s is the real control plane."""

    def __init__(self, install_dirs=(), version="v1.30.5+k3s1", kube_target=None):
        self.install_dirs = list(install_dirs)
        self.version = version
        # "sim": k3s runs kube-sim; "real": the real control plane.
        self.kube_target = kube_target or default_kube_target()
        self.root = None
        self.proc = None
        self.init_pid = None
        self.lifeline = None
        self.facts = {}

    # Lifetime

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        reason = unavailable_reason(self.kube_target)
        if reason:
            raise SandboxUnavailable(reason)
        real_bin = real_cluster_bin()[0] if self.kube_target == "real" else None
        self.root = tempfile.mkdtemp(prefix="host-sandbox-")
        for d in ("ns", "records", "site"):
            os.makedirs(os.path.join(self.root, d))
        args = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc",
                PYTHON, INIT, "--root", self.root, "--host-mnt-ns", os.readlink("/proc/self/ns/mnt"),
                "--version", self.version]
        for d in self.install_dirs:
            args += ["--install-dir", d]
        if real_bin:
            args += ["--real-cluster-bin", real_bin]
        # The sandbox ends when this end of the pipe closes, also when this
        # process dies without stopping it.
        lifeline, self.lifeline = os.pipe()
        args += ["--lifeline", str(lifeline)]
        self.log = open(os.path.join(self.root, "sandbox.log"), "w+")
        try:
            self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         pass_fds=(lifeline,))
        finally:
            os.close(lifeline)
        try:
            self._await_ready()
        except BaseException:
            self.stop()
            raise

    def _await_ready(self):
        ready = os.path.join(self.root, "ready")
        failed = os.path.join(self.root, "failed")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.init_pid is None:
                self.init_pid = self._child_of(self.proc.pid)
            if os.path.exists(ready):
                with open(ready) as f:
                    self.facts = json.load(f)
                return
            if os.path.exists(failed) or self.proc.poll() is not None:
                time.sleep(0.2)
                raise RuntimeError("the sandbox did not start: " + self._read(failed) + self.output())
            time.sleep(0.05)
        raise RuntimeError("the sandbox did not start in time: " + self.output())

    @staticmethod
    def _child_of(pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = f.read().split()
            return int(children[0]) if children else None
        except OSError:
            return None

    def stop(self):
        """Ends every process of the sandbox (the simulated cluster too);
        its mounts go with them. Removes the sandbox's directory."""
        if self.lifeline is not None:
            os.close(self.lifeline)
            self.lifeline = None
        if self.proc is not None:
            if self.init_pid:
                try:
                    os.kill(self.init_pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                if self.init_pid:
                    try:
                        os.kill(self.init_pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.proc.kill()
                self.proc.wait(10)
            self.proc = None
            self.log.close()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    # Facts

    @property
    def site_url(self):
        """The download base address (for kubernetes.k3sinstallurl)."""
        return "https://127.0.0.1:%d/k3s/%s" % (self.facts["sitePort"], self.version)

    @property
    def ca_bundle(self):
        return self.facts["caBundle"]

    def env(self, extra=None):
        environment = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
        environment["PATH"] = os.pathsep.join(
            [self.facts["bin"], "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"])
        environment["SSL_CERT_FILE"] = self.ca_bundle
        # curl of this Debian release reads its own variable, not OpenSSL's.
        environment["CURL_CA_BUNDLE"] = self.ca_bundle
        environment["SANDBOX_SITE_URL"] = self.site_url
        environment["SANDBOX_RECORDS"] = os.path.join(self.root, "records")
        environment.update(extra or {})
        return environment

    # Running things inside

    def command(self, args, cwd=None):
        """The argument vector that runs `args` inside the sandbox."""
        return ["nsenter", "--target", str(self.init_pid), "--mount", "--pid",
                "--wd=" + (cwd or "/")] + list(args)

    def run(self, args, cwd=None, env=None, input=None, timeout=300):
        return subprocess.run(self.command(args, cwd), env=self.env(env), input=input, capture_output=True,
                              text=True, timeout=timeout)

    def shell(self, script, cwd=None, env=None, timeout=300):
        return self.run(["/bin/sh", "-c", script], cwd=cwd, env=env, timeout=timeout)

    def exists(self, path):
        return self.run(["/bin/sh", "-c", 'test -e "$1" || test -L "$1"', "-", path]).returncode == 0

    def read(self, path):
        result = self.run(["cat", path])
        if result.returncode != 0:
            raise FileNotFoundError(path + ": " + result.stderr)
        return result.stdout

    def mode(self, path):
        return int(self.run(["stat", "-c", "%a", path]).stdout.strip(), 8)

    def snapshot(self, *paths):
        """Every entry under `paths` inside the sandbox, with type, mode and
        link target, for before-and-after comparisons."""
        script = 'for p in "$@"; do [ -e "$p" ] || [ -L "$p" ] && find "$p" -printf "%p %y %m %l\\n"; done; true'
        return sorted(self.run(["/bin/sh", "-c", script, "-"] + list(paths)).stdout.splitlines())

    def processes(self):
        """Command lines of the sandbox's processes other than its init."""
        script = 'for d in /proc/[0-9]*; do [ "${d#/proc/}" = 1 ] || tr "\\0" " " < "$d/cmdline"; echo; done'
        return [line for line in self.run(["/bin/sh", "-c", script]).stdout.splitlines() if line.strip()]

    # Records and switches

    def calls(self, tool):
        """The recorded calls of a stand-in, each as an argument list."""
        path = os.path.join(self.root, "records", tool + ".calls")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [shlex.split(line) for line in f.read().splitlines()]

    def set_faults(self, **faults):
        """Switches of the download site, for the downloads that follow:
        installer_fails, never_ready, wrong_checksum (booleans) and
        truncate (a list of file names: "install.sh", "k3s")."""
        path = os.path.join(self.root, "site", "faults.json")
        with open(path + ".tmp", "w") as f:
            json.dump({k.replace("_", "-"): v for k, v in faults.items()}, f)
        os.rename(path + ".tmp", path)

    def site_requests(self):
        return self._read(os.path.join(self.root, "site", "requests.log")).splitlines()

    def fetch(self, name):
        """A file of the download site as it is served now (for bundles)."""
        result = subprocess.run(["curl", "-fsS", "--cacert", os.path.join(self.root, "site", "ca.crt"),
                                 self.site_url + "/" + name], capture_output=True)
        if result.returncode != 0:
            raise RuntimeError("fetching %s failed: %s" % (name, result.stderr.decode()))
        return result.stdout

    def output(self):
        """The sandbox's own log, then (for a failing test's message) the
        k3s service's and, on the real target, the tails of its control
        plane's logs."""
        if self.log.closed:
            return ""
        self.log.flush()
        self.log.seek(0)
        text = self.log.read()
        service = self._read(os.path.join(self.root, "records", "k3s.log"))
        if service:
            text += "\n--- the k3s service's output:\n" + service[-4000:]
        if self.kube_target == "real" and self.init_pid:
            try:
                tails = self.shell("for f in /var/lib/rancher/k3s/server/real/logs/supervisor.log "
                                   "/var/lib/rancher/k3s/server/real/logs/fakenode.log; do "
                                   "[ -f \"$f\" ] && echo \"--- $f:\" && tail -n 15 \"$f\"; done; true", timeout=20)
                text += "\n" + tails.stdout
            except (OSError, subprocess.SubprocessError):
                pass
        return text

    @staticmethod
    def _read(path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""
