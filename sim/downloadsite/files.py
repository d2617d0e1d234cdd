"""The files the site serves: the installer and the k3s stand-in.

Both are meant to run only inside the host sandbox (sim/hostsandbox): they
write to /usr/local/bin, /etc/rancher, /etc/systemd/system and
/var/lib/rancher as the real ones do.
"""

import hashlib

# Where the stand-ins keep what they record for tests, and the simulated
# cluster's own state.
STATE_DIR = "/var/lib/rancher/k3s-sim"

INSTALL_SH = r"""#!/bin/sh
# k3s installer stand-in served by sim/download-site. It honours the
# installer variables and arguments brevctl passes, places k3s, kubectl and
# k3s-uninstall.sh, and runs the simulated cluster as the service "k3s".
set -e
STATE=@STATE@
mkdir -p "$STATE"
echo started > "$STATE/installer-started"

if [ "@INSTALLER_FAILS@" = 1 ]; then
    echo "[ERROR] simulated installer failure" >&2
    exit 1
fi

info() { echo "[INFO]  $*"; }
fatal() { echo "[ERROR] $*" >&2; exit 1; }
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

SITE=@SITE@
BIN_DIR=${INSTALL_K3S_BIN_DIR:-/usr/local/bin}
[ -d "$BIN_DIR" ] || fatal "bin directory $BIN_DIR does not exist"

# What brevctl asked for, for the tests.
env | grep -E '^(K3S_|INSTALL_K3S_)' | sort > "$STATE/installer.env" || true
: > "$STATE/installer.args"
for arg in "$@"; do printf '%s\n' "$arg" >> "$STATE/installer.args"; done

if [ "$INSTALL_K3S_SKIP_DOWNLOAD" = true ]; then
    [ -x "$BIN_DIR/k3s" ] || fatal "INSTALL_K3S_SKIP_DOWNLOAD is set but $BIN_DIR/k3s is missing"
else
    info "Downloading k3s ${INSTALL_K3S_VERSION:-} from $SITE"
    tmp=$(mktemp -d)
    curl -fsSL "$SITE/k3s" -o "$tmp/k3s" || { rm -rf "$tmp"; fatal "download of k3s failed"; }
    curl -fsSL "$SITE/sha256sum-amd64.txt" -o "$tmp/sums" || { rm -rf "$tmp"; fatal "download of checksums failed"; }
    expected=$(awk '$2 == "k3s" || $2 == "*k3s" { print $1 }' "$tmp/sums")
    actual=$(sha256sum "$tmp/k3s" | awk '{ print $1 }')
    if [ "$expected" != "$actual" ]; then
        rm -rf "$tmp"
        fatal "Download sha256 does not match $expected, got $actual"
    fi
    chmod 755 "$tmp/k3s"
    mv "$tmp/k3s" "$BIN_DIR/k3s"
    rm -rf "$tmp"
fi

for link in kubectl crictl ctr; do
    [ -e "$BIN_DIR/$link" ] || ln -s k3s "$BIN_DIR/$link"
done

DATA_DIR=/var/lib/rancher/k3s
for arg in $INSTALL_K3S_EXEC "$@"; do
    case "$arg" in --data-dir=*) DATA_DIR=${arg#--data-dir=} ;; esac
done

info "Creating uninstall script $BIN_DIR/k3s-uninstall.sh"
cat > "$BIN_DIR/k3s-uninstall.sh" <<UNINSTALL
#!/bin/sh
# Removes what the k3s installer stand-in placed.
systemctl stop k3s || true
systemctl disable k3s || true
rm -f /etc/systemd/system/k3s.service /etc/systemd/system/k3s.service.env
rm -f $(quote "$BIN_DIR/kubectl") $(quote "$BIN_DIR/crictl") $(quote "$BIN_DIR/ctr")
rm -rf /etc/rancher/k3s /run/k3s /var/lib/rancher/k3s $(quote "$DATA_DIR") $(quote "$STATE")
if [ -d /etc/rancher ] && [ ! -L /etc/rancher ]; then rmdir /etc/rancher 2>/dev/null || true; fi
rm -f $(quote "$BIN_DIR/k3s") $(quote "$BIN_DIR/k3s-uninstall.sh")
echo "k3s removed"
UNINSTALL
chmod 755 "$BIN_DIR/k3s-uninstall.sh"

cmd=$(quote "$BIN_DIR/k3s")
for arg in ${INSTALL_K3S_EXEC:-server} "$@"; do cmd="$cmd $(quote "$arg")"; done
mkdir -p /etc/systemd/system
{
    echo "K3S_KUBECONFIG_MODE=${K3S_KUBECONFIG_MODE:-644}"
    [ "@NEVER_READY@" = 1 ] && echo "SIM_NEVER_READY=1"
    true
} > /etc/systemd/system/k3s.service.env
chmod 600 /etc/systemd/system/k3s.service.env
cat > /etc/systemd/system/k3s.service <<UNIT
[Unit]
Description=Lightweight Kubernetes (simulated)
[Service]
Type=notify
EnvironmentFile=-/etc/systemd/system/k3s.service.env
ExecStart=$cmd
UNIT

info "Enabling and starting k3s"
systemctl daemon-reload
systemctl enable k3s
systemctl start k3s || fatal "Job for k3s.service failed"
[ -f /etc/rancher/k3s/k3s.yaml ] || fatal "k3s did not write its kubeconfig"
info "k3s is running"
"""

K3S = r'''#!/usr/bin/python3
"""k3s stand-in served by sim/download-site: answers --version, runs the
simulated cluster (sim/kube-sim) or, when the site was started for the real
target, the real control plane (scripts/real-cluster, from its cached build)
as "k3s server", imports image archives with "ctr images import" and passes
"kubectl" on to a real kubectl."""

import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tarfile
import time
import urllib.error
import urllib.request

KUBE_SIM = @KUBE_SIM@
# The real target: scripts/real-cluster and the directory of its cached
# build (None for kube-sim).
REAL_CLUSTER = @REAL_CLUSTER@
REAL_BIN = @REAL_BIN@
VERSION = @VERSION@
STATE = @STATE@
KUBECONFIG = "/etc/rancher/k3s/k3s.yaml"


def record(name, value):
    os.makedirs(STATE, exist_ok=True)
    with open(os.path.join(STATE, name), "a") as f:
        f.write(json.dumps(value) + "\n")


def options(args):
    found = {}
    i = 0
    while i < len(args):
        a = args[i]
        if a.startswith("--") and "=" in a:
            key, value = a[2:].split("=", 1)
            found[key] = value
        elif a.startswith("--"):
            found[a[2:]] = True
        i += 1
    return found


def server_args(argv, args):
    """A real k3s server lists as "k3s server" whatever its flags; the
    stand-in does the same, so that the node name in its flags does not
    pass for one of the appliance's own processes in the process list. It
    runs itself again with the flags in its environment."""
    hidden = os.environ.pop("K3S_SIM_SERVER_ARGS", None)
    if hidden is not None:
        return json.loads(hidden)
    os.environ["K3S_SIM_SERVER_ARGS"] = json.dumps(args)
    os.execv(sys.executable, [sys.executable, os.path.abspath(argv[0]), "server"])


def server(args):
    opts = options(args)
    data_dir = opts.get("data-dir", "/var/lib/rancher/k3s")
    sim_dir = os.path.join(data_dir, "server", "sim")
    node = opts.get("node-name", os.uname().nodename)
    record("server.json", {"args": args, "nodeName": node, "dataDir": data_dir,
                           "kubeconfigMode": os.environ.get("K3S_KUBECONFIG_MODE", "")})
    never_ready = os.environ.get("SIM_NEVER_READY") == "1"
    if REAL_BIN:
        return real_server(os.path.join(data_dir, "server", "real"), node, never_ready)
    os.makedirs(sim_dir, exist_ok=True)
    ready_file = os.path.join(sim_dir, "ready")
    if os.path.exists(ready_file):
        os.unlink(ready_file)
    sim = subprocess.Popen([KUBE_SIM, "--dir", sim_dir, "--ready-delay", "86400" if never_ready else "0.2"],
                           env=dict(os.environ, KUBE_SIM_NODE_NAME=node))

    def stop(signum, frame):
        sim.terminate()
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    for _ in range(600):
        if os.path.exists(ready_file) or sim.poll() is not None:
            break
        time.sleep(0.05)
    if not os.path.exists(ready_file):
        print("k3s: the cluster did not start", file=sys.stderr)
        sim.kill()
        return 1
    with open(ready_file) as f:
        port = int(f.read().strip())

    with open(os.path.join(sim_dir, "kubeconfig")) as f:
        write_kubeconfig(f.read())

    ctx = ssl.create_default_context(cafile=os.path.join(sim_dir, "server-ca.crt"))
    ctx.load_cert_chain(os.path.join(sim_dir, "client-admin.crt"), os.path.join(sim_dir, "client-admin.key"))
    for _ in range(100):
        try:
            urllib.request.urlopen("https://127.0.0.1:%d/version" % port, context=ctx, timeout=5).read()
            break
        except OSError:
            time.sleep(0.1)
    else:
        print("k3s: the API server does not answer", file=sys.stderr)
        sim.kill()
        return 1
    notify = os.environ.get("SANDBOX_NOTIFY")
    if notify:
        with open(notify, "w") as f:
            f.write("READY=1\n")
    return sim.wait()


def write_kubeconfig(text):
    """k3s.yaml with the mode K3S_KUBECONFIG_MODE asks for, written whole."""
    mode = int(os.environ.get("K3S_KUBECONFIG_MODE") or "644", 8)
    os.makedirs(os.path.dirname(KUBECONFIG), exist_ok=True)
    fd = os.open(KUBECONFIG + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(KUBECONFIG + ".tmp", mode)
    os.rename(KUBECONFIG + ".tmp", KUBECONFIG)


# What a fresh k3s runs in kube-system (its packaged add-ons), so that the
# installer's wait for the system deployments has something to wait for.
SYSTEM_DEPLOYMENTS = (("coredns", "k8s-app", "kube-dns", "rancher/mirrored-coredns-coredns:1.11.3"),
                      ("local-path-provisioner", "app", "local-path-provisioner",
                       "rancher/local-path-provisioner:v0.0.30"),
                      ("metrics-server", "k8s-app", "metrics-server",
                       "rancher/mirrored-metrics-server:v0.7.2"))
UNREADY_ANNOTATION = "fakenode.test/unready"


def real_server(cluster_dir, node, never_ready):
    """The real control plane as the k3s service: started from the cached
    build, its administrator kubeconfig written as k3s.yaml, its end when
    the service stops. It also stops when this process is gone (--watch)."""
    import base64
    # Its logs, credentials and state stay in its directory.
    started = subprocess.run([sys.executable, REAL_CLUSTER, "start", cluster_dir, "--watch", str(os.getpid()),
                              "--bindir", REAL_BIN, "--node-name", node])
    if started.returncode != 0:
        print("k3s: the control plane did not start (status %d)" % started.returncode, file=sys.stderr)
        return 1

    def stop(signum, frame, status=0):
        subprocess.run([sys.executable, REAL_CLUSTER, "stop", cluster_dir])
        sys.exit(status)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    with open(os.path.join(cluster_dir, "ready")) as f:
        port = int(f.read().strip())

    def b64(name):
        with open(os.path.join(cluster_dir, name), "rb") as f:
            return base64.b64encode(f.read()).decode()

    write_kubeconfig(
        "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: %s\n"
        "    server: https://127.0.0.1:%d\n  name: default\ncontexts:\n- context:\n    cluster: default\n"
        "    user: default\n  name: default\ncurrent-context: default\nkind: Config\npreferences: {}\n"
        "users:\n- name: default\n  user:\n    client-certificate-data: %s\n    client-key-data: %s\n"
        % (b64("server-ca.crt"), port, b64("client-admin.crt"), b64("client-admin.key")))

    ctx = ssl.create_default_context(cafile=os.path.join(cluster_dir, "server-ca.crt"))
    ctx.load_cert_chain(os.path.join(cluster_dir, "client-admin.crt"), os.path.join(cluster_dir, "client-admin.key"))
    for name, key, value, image in SYSTEM_DEPLOYMENTS:
        template = {"metadata": {"labels": {key: value}}, "spec": {"containers": [{"name": name, "image": image}]}}
        if never_ready:
            template["metadata"]["annotations"] = {UNREADY_ANNOTATION: "ImagePullBackOff"}
        body = json.dumps({"apiVersion": "apps/v1", "kind": "Deployment",
                           "metadata": {"name": name, "namespace": "kube-system", "labels": {key: value}},
                           "spec": {"replicas": 1, "selector": {"matchLabels": {key: value}},
                                    "template": template}}).encode()
        request = urllib.request.Request("https://127.0.0.1:%d/apis/apps/v1/namespaces/kube-system/deployments" % port,
                                         data=body, method="POST", headers={"Content-Type": "application/json"})
        try:
            urllib.request.urlopen(request, context=ctx, timeout=10).read()
        except urllib.error.HTTPError as e:
            if e.code != 409:
                print("k3s: creating %s: %d %s" % (name, e.code, e.read()[:300]), file=sys.stderr)
                stop(None, None, 1)
    notify = os.environ.get("SANDBOX_NOTIFY")
    if notify:
        with open(notify, "w") as f:
            f.write("READY=1\n")
    # Runs as long as the control plane does.
    with open(os.path.join(cluster_dir, "pid")) as f:
        supervisor = int(f.read().strip())
    while os.path.exists("/proc/%d" % supervisor) and os.path.exists(os.path.join(cluster_dir, "ready")):
        time.sleep(0.5)
    print("k3s: the control plane stopped", file=sys.stderr)
    return 1


def ctr(args):
    if args[:2] != ["images", "import"] or len(args) < 3:
        print("ctr: only 'images import' is simulated", file=sys.stderr)
        return 1
    archive = args[2]
    opts = options(args[3:])
    rest = args[3:]
    if "--base-name" in rest and rest.index("--base-name") + 1 < len(rest):
        opts["base-name"] = rest[rest.index("--base-name") + 1]
    if not os.path.exists(KUBECONFIG):
        print('ctr: failed to dial "/run/k3s/containerd/containerd.sock": connection refused', file=sys.stderr)
        return 1
    try:
        with tarfile.open(archive) as tar:
            index = json.load(tar.extractfile("index.json"))
        digest = index["manifests"][0]["digest"]
    except (OSError, KeyError, IndexError, ValueError, tarfile.TarError) as e:
        print("ctr: %s: %s" % (archive, e), file=sys.stderr)
        return 1
    name = opts.get("base-name", "import")
    record("images.json", {"archive": archive, "name": name, "digest": digest,
                           "digests": "digests" in opts})
    print("unpacking %s@%s (%s)...done" % (name, digest, digest))
    return 0


def kubectl(args):
    here = os.path.dirname(os.path.realpath(__file__))
    path = os.pathsep.join(p for p in os.environ.get("PATH", "").split(os.pathsep)
                           if p and os.path.realpath(p) != here)
    real = shutil.which("kubectl", path=path)
    if not real or os.path.realpath(real) == os.path.realpath(__file__):
        print("kubectl: no kubectl on this host to pass the command to", file=sys.stderr)
        return 1
    os.environ.setdefault("KUBECONFIG", KUBECONFIG)
    os.execv(real, ["kubectl"] + args)


def main(argv):
    name = os.path.basename(argv[0])
    args = argv[1:]
    if name in ("kubectl", "ctr", "crictl"):
        args = [name] + args
    if not args or args[0] in ("--version", "-v", "version"):
        print("k3s version %s (simulated)\ngo version go1.22.8" % VERSION)
        return 0
    if args[0] == "server":
        return server(server_args(argv, args[1:]))
    if args[0] == "ctr":
        return ctr(args[1:])
    if args[0] == "kubectl":
        return kubectl(args[1:])
    print("k3s: %s is not simulated" % args[0], file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
'''


def sh_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def install_sh(site, faults):
    return (INSTALL_SH.replace("@STATE@", sh_quote(STATE_DIR))
            .replace("@SITE@", sh_quote(site))
            .replace("@INSTALLER_FAILS@", "1" if faults.get("installer-fails") else "0")
            .replace("@NEVER_READY@", "1" if faults.get("never-ready") else "0")).encode()


def k3s(kube_sim, version, real_cluster=None, real_bin=None):
    """The k3s stand-in; with real_bin it runs scripts/real-cluster
    (real_cluster) from that build directory instead of kube-sim."""
    return (K3S.replace("@KUBE_SIM@", repr(kube_sim))
            .replace("@REAL_CLUSTER@", repr(real_cluster))
            .replace("@REAL_BIN@", repr(real_bin))
            .replace("@VERSION@", repr(version))
            .replace("@STATE@", repr(STATE_DIR))).encode()


def checksums(k3s_body, faults):
    digest = hashlib.sha256(k3s_body).hexdigest()
    if faults.get("wrong-checksum"):
        digest = hashlib.sha256(b"not the served k3s").hexdigest()
    airgap = hashlib.sha256(b"k3s-airgap-images-amd64.tar").hexdigest()
    return ("%s  k3s-airgap-images-amd64.tar\n%s  k3s\n" % (airgap, digest)).encode()
