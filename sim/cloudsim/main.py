"""Entry point: certificates, fixture, server, ready file, shutdown."""

import argparse
import json
import os
import signal
import ssl
import sys
import threading

from . import service, trust

FIXTURE = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))),
                       "fixtures", "bootstrap_objects.json")


def parse_args(argv):
    p = argparse.ArgumentParser(prog="cloud-sim", description="Simulated cloud service for pairing and recovery.")
    p.add_argument("--dir", required=True, help="directory for ca.crt, url and the ready file")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0 or absent: a free port)")
    p.add_argument("--fixture", default=FIXTURE, help="bootstrap objects answered to every code")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    directory = os.path.abspath(args.dir)
    os.makedirs(directory, exist_ok=True)
    ready_file = os.path.join(directory, "ready")
    if os.path.exists(ready_file):
        os.unlink(ready_file)
    with open(args.fixture) as f:
        fixture = json.load(f)

    material = trust.Trust(directory)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(material.cert_file, material.key_file)
    ctx.set_alpn_protocols(["http/1.1"])

    try:
        httpd = service.Server(("127.0.0.1", args.port), service.Cloud(material, fixture), ctx)
    except OSError as e:
        print("cloud-sim: cannot listen on 127.0.0.1:%d: %s" % (args.port, e.strerror), file=sys.stderr)
        return 1
    port = httpd.server_address[1]
    serve = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.2}, name="serve")
    serve.start()
    url = "https://127.0.0.1:%d" % port
    trust.write_file(os.path.join(directory, "url"), url + "\n", 0o644)
    trust.write_file(ready_file, "%d\n" % port, 0o644)
    print("cloud-sim listening on %s (CA %s)" % (url, material.ca_file), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda s, f: stop.set())
    signal.signal(signal.SIGINT, lambda s, f: stop.set())
    while not stop.wait(0.5):
        pass
    httpd.shutdown()
    httpd.server_close()
    serve.join(5)
    try:
        os.unlink(ready_file)
    except OSError:
        pass
    return 0
