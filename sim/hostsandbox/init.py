"""The sandbox's first process: runs as process 1 of a new PID namespace in
a private mount namespace (started by unshare), builds the sandboxed host,
starts the download site, then reaps orphans until told to stop. Ending it
ends every process of the sandbox, and with the last of them the mounts.

Refuses to touch anything unless it is in a mount namespace of its own.
"""

import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.dirname(HERE)

# Directories whose changes stay in the sandbox: overlays with their upper
# layer in the sandbox's memory, so that paths such as /etc/rancher start
# out absent, as on a fresh host, and whatever is created there vanishes.
# (/var/run is usually a link to /run; where it is a directory of its own,
# it is overlaid itself.)
OVERLAID = ["/etc", "/var/lib", "/run"] + (
    [] if os.path.realpath("/var/run") == "/run" else [os.path.realpath("/var/run")])
# Directories that start empty in the sandbox.
EMPTIED = ["/usr/local/bin", "/var/lib/rancher", "/var/run/tarnwick"]
STANDINS = ["systemctl", "rpm", "yum", "semanage", "restorecon"]
SYSTEM_CA = "/etc/ssl/certs/ca-certificates.crt"


def sh(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def mount_points():
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            points.append(line.split()[4].replace("\\040", " "))
    return points


def is_under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


def overlay(target, scratch, index, root):
    if is_under(root, target):
        raise RuntimeError("cannot overlay %s: the sandbox's own directory %s lies under it" % (target, root))
    layer = os.path.join(scratch, "overlay", str(index))
    upper, work = os.path.join(layer, "upper"), os.path.join(layer, "work")
    os.makedirs(upper)
    os.makedirs(work)
    # Mounts below the target would be hidden by the overlay: park them
    # and move them back on top.
    nested = [m for m in mount_points() if is_under(m, target) and m != target]
    parked = []
    for i, m in enumerate(nested):
        park = os.path.join(layer, "park%d" % i)
        if os.path.isdir(m):
            os.makedirs(park)
        else:
            open(park, "w").close()
        sh("mount", "--bind", m, park)
        parked.append((park, m))
    sh("mount", "-t", "overlay", "overlay", "-o",
       "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work), target)
    for park, m in parked:
        sh("mount", "--move", park, m)


def nearest_existing(path):
    while not os.path.exists(path):
        path = os.path.dirname(path)
    return path


def build(args):
    if os.getpid() != 1:
        raise RuntimeError("not the first process of a PID namespace of its own")
    if os.readlink("/proc/self/ns/mnt") == args.host_mnt_ns:
        raise RuntimeError("not in a mount namespace of its own; refusing to touch the host")
    root = args.root
    scratch = os.path.join(root, "ns")
    sh("mount", "-t", "tmpfs", "-o", "mode=0755", "sandbox", scratch)

    targets = list(OVERLAID)
    installs = [os.path.abspath(d) for d in args.install_dir]
    for d in installs:
        anchor = nearest_existing(d)
        if anchor == "/":
            raise RuntimeError("installation directory %s: put it under an existing directory other than /"
                               " (such as /opt or /srv)" % d)
        if not os.path.exists(d) and not any(is_under(anchor, t) for t in targets):
            targets.append(anchor)
    for i, target in enumerate(targets):
        overlay(target, scratch, i, root)
    for d in EMPTIED + installs:
        os.makedirs(d, exist_ok=True)
        sh("mount", "-t", "tmpfs", "-o", "mode=0755", "sandbox", d)

    bin_dir = os.path.join(scratch, "bin")
    os.makedirs(bin_dir)
    shutil.copy(os.path.join(HERE, "standin.py"), os.path.join(bin_dir, "standin"))
    os.chmod(os.path.join(bin_dir, "standin"), 0o755)
    for name in STANDINS:
        os.symlink("standin", os.path.join(bin_dir, name))
    with open(os.path.join(bin_dir, "sandbox.json"), "w") as f:
        json.dump({"records": os.path.join(root, "records")}, f)

    site_dir = os.path.join(root, "site")
    site_log = open(os.path.join(site_dir, "site.log"), "w")
    site_args = [sys.executable, os.path.join(SIM, "download-site"), "--dir", site_dir, "--version", args.version]
    if args.real_cluster_bin:
        site_args += ["--real-cluster-bin", args.real_cluster_bin]
    site = subprocess.Popen(site_args, stdout=site_log, stderr=subprocess.STDOUT)
    ready = os.path.join(site_dir, "ready")
    port = None
    for _ in range(600):
        port = _ready_port(ready)
        if port is not None or site.poll() is not None:
            break
        time.sleep(0.05)
    if port is None:
        raise RuntimeError("the download site did not start")
    bundle = os.path.join(root, "ca-bundle.pem")
    with open(bundle, "w") as out:
        if os.path.exists(SYSTEM_CA):
            with open(SYSTEM_CA) as f:
                out.write(f.read())
        with open(os.path.join(site_dir, "ca.crt")) as f:
            out.write(f.read())
    # Programs that read only the system's bundle trust the site too; /etc
    # is an overlay, so the host's bundle is unchanged.
    if os.path.exists(SYSTEM_CA):
        shutil.copy(bundle, SYSTEM_CA)
    return {"sitePort": port, "bin": bin_dir, "caBundle": bundle, "installDirs": installs,
            "kubeTarget": "real" if args.real_cluster_bin else "sim"}


def _ready_port(ready):
    """The port in a ready file, or None while there is none or it is still
    being written (a site of an older make writes it in place)."""
    try:
        with open(ready) as f:
            text = f.read().strip()
    except FileNotFoundError:
        return None
    return int(text) if text.isdigit() else None


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return False
        if pid == 0:
            return True


def shut_down():
    # Process 1 of the namespace: kill(-1) reaches every other process in it.
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.kill(-1, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if not reap():
                return
            time.sleep(0.05)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--host-mnt-ns", required=True)
    p.add_argument("--install-dir", action="append", default=[])
    p.add_argument("--version", default="v1.30.5+k3s1")
    p.add_argument("--real-cluster-bin", help="k3s runs the real control plane built in this directory")
    p.add_argument("--lifeline", type=int, help="a pipe whose end (EOF) stops the sandbox")
    args = p.parse_args()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *a: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *a: stopping.append(True))
    try:
        facts = build(args)
    except Exception as e:  # reported to the harness, which raises it
        detail = e.stderr.decode(errors="replace") if isinstance(e, subprocess.CalledProcessError) else ""
        with open(os.path.join(args.root, "failed"), "w") as f:
            f.write("%s %s\n%s" % (e, detail, traceback.format_exc()))
        shut_down()
        return 1
    with open(os.path.join(args.root, "ready.tmp"), "w") as f:
        json.dump(facts, f)
    os.rename(os.path.join(args.root, "ready.tmp"), os.path.join(args.root, "ready"))
    while not stopping:
        reap()
        if args.lifeline is not None:
            readable, _, _ = select.select([args.lifeline], [], [], 0.1)
            if readable and not os.read(args.lifeline, 1):
                break
        else:
            time.sleep(0.1)
    shut_down()
    if not stopping:
        # The harness is gone (or closed the pipe first): nobody else will
        # remove the sandbox's directory.
        subprocess.run(["umount", "-l", os.path.join(args.root, "ns")], stderr=subprocess.DEVNULL)
        shutil.rmtree(args.root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
