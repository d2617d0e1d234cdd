"""Runs the built brevctl against a seeded kube-sim from a temporary working
directory whose config.yaml names the simulator's kubeconfig."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim"))

from simharness import Sim, quote  # noqa: E402,F401
from clustertarget import cluster, sim_only  # noqa: E402,F401

BREVCTL = os.environ.get("BREVCTL", "")


class Workspace:
    """A working directory and HOME for brevctl runs."""

    def __init__(self, sim, extra_config=""):
        self.dir = tempfile.mkdtemp(prefix="brevctl-maint-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write("setting:\n  kubeconfig: %s\n" % sim.kubeconfig)
            f.write(extra_config)

    def run(self, *args, input="", env=None, timeout=120):
        environment = {k: v for k, v in os.environ.items()
                       if k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
        environment.update(HOME=self.home)
        environment.update(env or {})
        return subprocess.run([BREVCTL] + list(args), cwd=self.dir, input=input, capture_output=True,
                              text=True, env=environment, timeout=timeout)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def skip_reason():
    if not BREVCTL or not os.path.exists(BREVCTL):
        return "BREVCTL does not name the built binary"
    if os.geteuid() != 0:
        return "brevctl's maintenance commands need root"
    return None
