"""Entry point: certificates, kubeconfig, seed, server, controller, shutdown."""

import argparse
import os
import signal
import ssl
import sys
import threading

from . import api, appliance, certs, control, controller, execws, logs, resources, scanner, seed, server, store, tokens, watch


class Sim:
    def __init__(self, directory, ready_delay, dek_keys=2, exec_protocols=execws.PROTOCOLS):
        self.directory = directory
        self.stopping = threading.Event()
        self.store = store.Store()
        self.registry = resources.Registry()
        self.api = api.API(self)
        self.scale = api.Scale(self)
        self.faults = server.Faults()
        self.requests = server.RequestLog()
        self.watcher = watch.Watcher(self)
        self.logs = logs.PodLogs(self)
        self.tokens = tokens.Tokens(self)
        self.appliance = appliance.Appliance(self, dek_keys)
        self.proxy = appliance.ServiceProxy(self)
        self.execs = execws.Execs(self, exec_protocols)
        self.scanner = scanner.ScannerProcesses()
        self.control = control.Control(self)
        self.controller = controller.Controller(self, ready_delay)
        self.port = 0
        self.ca_pem = ""

    def load(self, objects):
        for o in objects:
            rt = self.registry.by_kind(o["apiVersion"], o["kind"])
            self.api.create(rt, o["metadata"].get("namespace"), o, {}, trusted=True)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="kube-sim", description="Simulated k3s API server and appliance services.")
    p.add_argument("--dir", required=True, help="directory for certificates, kubeconfig and the ready file")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0 or absent: a free port)")
    p.add_argument("--seed", choices=["appliance"], help="start with a running appliance")
    p.add_argument("--ready-delay", type=float, default=0.3,
                   help="seconds from scheduling until a pod is running and ready (default 0.3)")
    p.add_argument("--dek-keys", type=int, default=2, help="number of keys in the appliance's DEK set")
    p.add_argument("--node-name", default=os.environ.get("KUBE_SIM_NODE_NAME") or seed.NODE,
                   help="name of the cluster's one node (default $KUBE_SIM_NODE_NAME or tarnwick-node)")
    p.add_argument("--exec-protocols", default=",".join(execws.PROTOCOLS),
                   help="exec subprotocols served, comma-separated (default %(default)s; "
                        "v4.channel.k8s.io alone as a 1.28 server)")
    args = p.parse_args(argv)
    args.exec_protocols = [x.strip() for x in args.exec_protocols.split(",") if x.strip()]
    unknown = [x for x in args.exec_protocols if x not in execws.PROTOCOLS]
    if unknown or not args.exec_protocols:
        p.error("--exec-protocols: choose from %s" % ", ".join(execws.PROTOCOLS))
    return args


def apply_node_name(name):
    """Names the one node as a k3s started with --node-name would."""
    seed.NODE = name
    controller.NODE = name


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    apply_node_name(args.node_name)
    directory = os.path.abspath(args.dir)
    os.makedirs(directory, exist_ok=True)
    ready_file = os.path.join(directory, "ready")
    if os.path.exists(ready_file):
        os.unlink(ready_file)

    material = certs.generate(directory)
    sim = Sim(directory, args.ready_delay, args.dek_keys, args.exec_protocols)
    with open(material.server_ca) as f:
        sim.ca_pem = f.read()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(material.server_cert, material.server_key)
    ctx.load_verify_locations(material.client_ca)
    # Optional, so that a request without a certificate gets the API's 401
    # rather than a failed handshake.
    ctx.verify_mode = ssl.CERT_OPTIONAL
    ctx.set_alpn_protocols(["http/1.1"])

    try:
        httpd = server.Server(("127.0.0.1", args.port), server.Handler, sim, ctx)
    except OSError as e:
        print("kube-sim: cannot listen on 127.0.0.1:%d: %s" % (args.port, e.strerror), file=sys.stderr)
        return 1
    sim.port = httpd.server_address[1]

    sim.load(seed.k3s_objects())
    if args.seed == "appliance":
        sim.load(seed.appliance_objects())
    sim.controller.start()

    certs.write_file(os.path.join(directory, "kubeconfig"), certs.kubeconfig_text(material, sim.port))
    serve = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.2}, name="serve")
    serve.start()
    certs.write_file(ready_file, "%d\n" % sim.port, 0o644)
    print("kube-sim listening on https://127.0.0.1:%d (kubeconfig %s)" % (
        sim.port, os.path.join(directory, "kubeconfig")), flush=True)

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    while not stop.wait(0.5):
        pass

    sim.stopping.set()
    sim.store.close()
    sim.logs.wake()
    httpd.shutdown()
    httpd.server_close()
    httpd.close_connections()
    sim.execs.kill_all()
    sim.scanner.stop_all()
    serve.join(5)
    try:
        os.unlink(ready_file)
    except OSError:
        pass
    return 0
