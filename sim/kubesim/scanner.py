"""The appliance scanner's process on the host.

On a real node the appliance's containers are host processes, and the
scanner among them shows "tarnwick" in the process list; brevctl install
finds it there and hands it the scanner directory. While a pod of the
deployment "tarnwick" in namespace "tarnwick" runs, this starts a stand-in
for it: a process whose command line is "tarnwick-scanner <pod>", owned by
nobody when the simulator runs as root (so that the change of owner shows).
It ends with its pod, with the simulator, and on its own within a second of
the simulator's death.

brevctl trusts only a process whose cgroup is a pod's, so when the simulator
can (as root, with a writable cgroup hierarchy), the stand-in is moved into a
cgroup of its own named like the container runtime's ("kubepods-…"); it is
removed when the process ends, and a simulator sweeps those of dead
simulators when it starts."""

import os
import subprocess
import threading
import time

NAMESPACE = "tarnwick"
POD_PREFIX = "tarnwick-"
NOBODY = 65534
CGROUP_HIERARCHIES = ["/sys/fs/cgroup/pids", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"]
CGROUP_PREFIX = "kubepods-brevsim-"


def _hierarchy():
    """A cgroup hierarchy this process may create groups in, or None."""
    if os.geteuid() != 0:
        return None
    for path in CGROUP_HIERARCHIES:
        if os.access(os.path.join(path, "cgroup.procs"), os.W_OK):
            return path
    return None


def _remove_group(path):
    """Removes an emptied group; the kernel takes a moment to see it empty."""
    for _ in range(50):
        try:
            os.rmdir(path)
            return
        except FileNotFoundError:
            return
        except OSError:
            time.sleep(0.02)


def sweep_stale_groups():
    """Removes the groups that simulators no longer alive left behind."""
    root = _hierarchy()
    if root is None:
        return
    for name in os.listdir(root):
        if not name.startswith(CGROUP_PREFIX):
            continue
        owner = name[len(CGROUP_PREFIX):].split("-", 1)[0]
        if owner.isdigit() and not os.path.exists("/proc/%s" % owner):
            _remove_group(os.path.join(root, name))


def _into_pod_group(pid, pod_uid):
    """Moves `pid` into a pod-like cgroup; returns its path, or None."""
    root = _hierarchy()
    if root is None:
        return None
    path = os.path.join(root, "%s%d-%s" % (CGROUP_PREFIX, os.getpid(), pod_uid))
    try:
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "cgroup.procs"), "w") as f:
            f.write("%d\n" % pid)
        return path
    except OSError:
        _remove_group(path)
        return None


class ScannerProcesses:
    def __init__(self):
        self.lock = threading.Lock()
        self.procs = {}  # pod uid -> Popen
        self.groups = {}  # pod uid -> cgroup path
        sweep_stale_groups()

    def pod_started(self, pod):
        md = pod["metadata"]
        if md.get("namespace") != NAMESPACE or not md.get("name", "").startswith(POD_PREFIX):
            return
        uid = md.get("uid")
        with self.lock:
            if uid in self.procs:
                return
            # The shell's command line carries the name; it watches for the
            # simulator's end, since a killed simulator cannot stop it.
            watch = "while [ -d /proc/%d ]; do sleep 1; done" % os.getpid()
            owner = {"user": NOBODY, "group": NOBODY, "extra_groups": []} if os.geteuid() == 0 else {}
            try:
                self.procs[uid] = subprocess.Popen(
                    ["/bin/sh", "-c", watch, "tarnwick-scanner", md["name"]],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    start_new_session=True, **owner)
            except OSError:
                return
            group = _into_pod_group(self.procs[uid].pid, uid)
            if group is not None:
                self.groups[uid] = group

    def pod_gone(self, uid):
        with self.lock:
            proc = self.procs.pop(uid, None)
            group = self.groups.pop(uid, None)
        if proc is not None:
            _end(proc)
        if group is not None:
            _remove_group(group)

    def stop_all(self):
        with self.lock:
            procs, self.procs = list(self.procs.values()), {}
            groups, self.groups = list(self.groups.values()), {}
        for proc in procs:
            _end(proc)
        for group in groups:
            _remove_group(group)


def _end(proc):
    try:
        os.killpg(proc.pid, 9)
    except OSError:
        pass
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        pass
