"""The appliance scanner's process on the host.

On a real node the appliance's containers are host processes, and the
scanner among them shows "tarnwick" in the process list; brevctl install
finds it there and hands it the scanner directory. While a pod of the
deployment "tarnwick" in namespace "tarnwick" runs, this starts a stand-in
for it: a process whose command line is "tarnwick-scanner <pod>", owned by
nobody when the simulator runs as root (so that the change of owner shows).
It ends with its pod, with the simulator, and on its own within a second of
the simulator's death."""

import os
import subprocess
import threading

NAMESPACE = "tarnwick"
POD_PREFIX = "tarnwick-"
NOBODY = 65534


class ScannerProcesses:
    def __init__(self):
        self.lock = threading.Lock()
        self.procs = {}  # pod uid -> Popen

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
                pass

    def pod_gone(self, uid):
        with self.lock:
            proc = self.procs.pop(uid, None)
        if proc is not None:
            _end(proc)

    def stop_all(self):
        with self.lock:
            procs, self.procs = list(self.procs.values()), {}
        for proc in procs:
            _end(proc)


def _end(proc):
    try:
        os.killpg(proc.pid, 9)
    except OSError:
        pass
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        pass
