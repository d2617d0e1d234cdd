"""Runs brevctl's diagnostic commands in a throw-away working directory and
HOME, pointed at a simulated cluster (or at none)."""

import atexit
import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim"))
import simharness  # noqa: E402  (the simulator harness lives beside us)

BREVCTL = os.environ.get("BREVCTL") or os.path.join(simharness.REPO, "build", "asan", "brevctl")
Sim = simharness.Sim


def running_appliance(timeout=60):
    """A simulated cluster seeded with the appliance, once every pod of it
    runs; returns it and those pods. A start that fails stops it again."""
    sim = Sim(seed="appliance")
    try:
        deadline = time.monotonic() + timeout
        while True:
            pods = sim.json("GET", "/api/v1/namespaces/tarnwick/pods")["items"]
            if pods and all(p["status"].get("phase") == "Running" for p in pods):
                return sim, pods
            if time.monotonic() > deadline:
                raise AssertionError("the seeded appliance did not start")
            time.sleep(0.2)
    except BaseException:
        sim.stop()
        raise


class Workspace:
    """A working directory with config.yaml, a HOME and a bin directory put
    first on PATH, so tests can shadow host programs."""

    def __init__(self, kubeconfig, settings=None):
        self.root = tempfile.mkdtemp(prefix="brevctl-diag-")
        # Removed when the test process ends, whether the test passed or not.
        atexit.register(shutil.rmtree, self.root, True)
        self.work = os.path.join(self.root, "work")
        self.home = os.path.join(self.root, "home")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.work, self.home, self.bin):
            os.makedirs(d)
        self.kubeconfig = kubeconfig
        lines = ["setting:", "  kubeconfig: %s" % kubeconfig]
        for key, value in (settings or {}).items():
            lines.append("  %s: %s" % (key, value))
        with open(os.path.join(self.work, "config.yaml"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def env(self, **extra):
        env = dict(os.environ)
        env.update(HOME=self.home, KUBECONFIG=self.kubeconfig, PATH=self.bin + ":" + env.get("PATH", ""))
        env.pop("TMUX", None)
        env.update(extra)
        return env

    def fake_program(self, name, script, directory=None):
        path = os.path.join(directory or self.bin, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script + "\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        return path

    def run(self, *args, timeout=240, **env):
        return subprocess.run([BREVCTL] + list(args), cwd=self.work, env=self.env(**env),
                              capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def bundles(self, directory=None):
        return sorted(glob.glob(os.path.join(directory or self.work, "Brevinode-supportbundle-*.zip")))


def read_bundle(path):
    """Member name → text, after checking every member is Deflate-compressed."""
    members = {}
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            if info.compress_type != zipfile.ZIP_DEFLATED:
                raise AssertionError("%s is not deflated" % info.filename)
            members[info.filename] = z.read(info).decode(errors="replace")
    return members
