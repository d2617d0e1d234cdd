"""Entry point: certificates, fixture, server, ready file, shutdown."""

import argparse
import json
import os
import sys

import tlsserve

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
    ready = tlsserve.clear_ready(directory)
    with open(args.fixture) as f:
        fixture = json.load(f)

    material = trust.Trust(directory)
    ctx = tlsserve.tls_context(material.cert_file, material.key_file, alpn=["http/1.1"])

    def listening(port):
        url = "https://127.0.0.1:%d" % port
        trust.write_file(os.path.join(directory, "url"), url + "\n", 0o644)
        return "cloud-sim listening on %s (CA %s)" % (url, material.ca_file)

    return tlsserve.serve("cloud-sim", args.port,
                          lambda address: service.Server(address, service.Cloud(material, fixture), ctx),
                          ready, listening)
