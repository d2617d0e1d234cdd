#!/usr/bin/python3
"""Stand-ins for the host programs brevctl and the k3s installer call:
systemctl, rpm, yum, semanage and restorecon. The sandbox links each name
to this file; every call is recorded (one line per call, the arguments
shell-quoted) in RECORDS/<name>.calls.

systemctl runs the units the installer writes to /etc/systemd/system as
background processes; a unit of Type=notify counts as started once its
process writes the file named by SANDBOX_NOTIFY. rpm and yum keep a list of
installed packages; semanage and restorecon only record.
"""

import json
import os
import shlex
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "sandbox.json")) as _f:
    CONFIG = json.load(_f)
RECORDS = CONFIG["records"]
UNITS = "/etc/systemd/system"
RUN = "/run/sandbox-systemd"
PACKAGES = "/var/lib/sandbox-packages"


def record(tool, args):
    with open(os.path.join(RECORDS, tool + ".calls"), "a") as f:
        f.write(shlex.join(args) + "\n")


# systemctl

def unit_name(name):
    return name[:-len(".service")] if name.endswith(".service") else name


def read_unit(name):
    path = os.path.join(UNITS, name + ".service")
    unit = {"ExecStart": None, "EnvironmentFile": None, "Type": "simple"}
    with open(path) as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep and key in unit:
                unit[key] = value
    return unit


def pid_of(name):
    try:
        with open(os.path.join(RUN, name + ".pid")) as f:
            pid = int(f.read())
        os.kill(pid, 0)
        with open("/proc/%d/stat" % pid) as f:
            if f.read().split(") ", 1)[1].startswith("Z"):
                return None
        return pid
    except (OSError, ValueError, IndexError):
        return None


def start(name):
    if pid_of(name):
        return 0
    try:
        unit = read_unit(name)
    except OSError:
        print("Failed to start %s.service: Unit %s.service not found." % (name, name), file=sys.stderr)
        return 5
    env = dict(os.environ)
    env_file = unit["EnvironmentFile"]
    if env_file:
        env_file = env_file.lstrip("-")
        if os.path.exists(env_file):
            with open(env_file) as f:
                for line in f:
                    key, sep, value = line.strip().partition("=")
                    if sep and not key.startswith("#"):
                        env[key] = value
    os.makedirs(RUN, exist_ok=True)
    notify = os.path.join(RUN, name + ".notify")
    if os.path.exists(notify):
        os.unlink(notify)
    env["SANDBOX_NOTIFY"] = notify
    log = open(os.path.join(RECORDS, name + ".log"), "a")
    proc = subprocess.Popen(["/bin/sh", "-c", "exec " + unit["ExecStart"]], env=env, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True, cwd="/")
    with open(os.path.join(RUN, name + ".pid"), "w") as f:
        f.write(str(proc.pid))
    if unit["Type"] != "notify":
        return 0
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        if os.path.exists(notify):
            return 0
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    print("Job for %s.service failed because the control process exited with error code." % name,
          file=sys.stderr)
    stop(name)
    return 1


def stop(name):
    pid = pid_of(name)
    if pid:
        for sig, wait in ((signal.SIGTERM, 15), (signal.SIGKILL, 5)):
            try:
                os.killpg(pid, sig)
            except OSError:
                pass
            deadline = time.monotonic() + wait
            while pid_of(name) and time.monotonic() < deadline:
                time.sleep(0.1)
            if not pid_of(name):
                break
    for suffix in (".pid", ".notify"):
        try:
            os.unlink(os.path.join(RUN, name + suffix))
        except OSError:
            pass
    return 0


def systemctl(args):
    words = [a for a in args if not a.startswith("-")]
    if not words:
        return 0
    verb, names = words[0], [unit_name(n) for n in words[1:]]
    if verb in ("daemon-reload", "enable", "disable", "mask", "unmask"):
        return 0
    if verb == "start":
        return max([start(n) for n in names] or [0])
    if verb == "stop":
        return max([stop(n) for n in names] or [0])
    if verb == "restart":
        for n in names:
            stop(n)
        return max([start(n) for n in names] or [0])
    if verb == "is-active":
        active = all(pid_of(n) for n in names)
        if "--quiet" not in args and "-q" not in args:
            print("active" if active else "inactive")
        return 0 if active else 3
    if verb == "status":
        for n in names:
            print("%s.service - %s" % (n, "active (running)" if pid_of(n) else "inactive (dead)"))
        return 0 if all(pid_of(n) for n in names) else 3
    return 0


# rpm and yum

def installed(package):
    return os.path.exists(os.path.join(PACKAGES, package))


def package_name(word):
    base = os.path.basename(word)
    if base.endswith(".rpm"):
        base = base[:-len(".rpm")]
        for suffix in (".noarch", ".x86_64"):
            if base.endswith(suffix):
                base = base[:-len(suffix)]
        parts = base.split("-")
        while len(parts) > 1 and (parts[-1].startswith("el") or parts[-1][:1].isdigit()):
            parts.pop()
        base = "-".join(parts)
    return base


def rpm(args):
    if args[:1] == ["-q"]:
        code = 0
        for p in args[1:]:
            if installed(p):
                print("%s-1.0.0-1.noarch" % p)
            else:
                print("package %s is not installed" % p)
                code = 1
        return code
    return 0


def yum(args):
    if "install" not in args:
        return 0
    os.makedirs(PACKAGES, exist_ok=True)
    for word in args[args.index("install") + 1:]:
        if word.startswith("-"):
            continue
        if "://" in word:
            fetched = subprocess.run(["curl", "-fsSL", "-o", "/dev/null", word])
            if fetched.returncode != 0:
                print("Status code: 404 for %s" % word, file=sys.stderr)
                return 1
        with open(os.path.join(PACKAGES, package_name(word)), "w") as f:
            f.write(word + "\n")
        print("Installed: %s" % package_name(word))
    return 0


def main(argv):
    tool = os.path.basename(argv[0])
    args = argv[1:]
    record(tool, [tool] + args)
    if tool == "systemctl":
        return systemctl(args)
    if tool == "rpm":
        return rpm(args)
    if tool == "yum":
        return yum(args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
