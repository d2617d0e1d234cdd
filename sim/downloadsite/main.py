"""Entry point: certificate authority, serving certificate, HTTPS server."""

import argparse
import datetime
import http.server
import ipaddress
import json
import os
import sys
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

import tlsserve

from . import files

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REAL_CLUSTER = os.path.join(os.path.dirname(HERE), "scripts", "real-cluster")
FAULTS = ("installer-fails", "never-ready", "wrong-checksum", "truncate")


def write_file(path, data, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_certificates(directory):
    """A CA of the site's own (ca.crt) and a serving certificate for
    127.0.0.1 and localhost signed by it."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "download-site-ca")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]),
                critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    write_file(os.path.join(directory, "ca.crt"), ca.public_bytes(pem))
    write_file(os.path.join(directory, "server.crt"), cert.public_bytes(pem))
    write_file(os.path.join(directory, "server.key"), key.private_bytes(
        pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()), 0o600)


class Site:
    def __init__(self, directory, kube_sim, version, real_bin=None):
        self.directory = directory
        self.version = version
        self.k3s = files.k3s(kube_sim, version, REAL_CLUSTER if real_bin else None, real_bin)
        self.lock = threading.Lock()

    def faults(self):
        """The switches in DIR/faults.json, read at every request so that a
        test can flip them while the site runs."""
        try:
            with open(os.path.join(self.directory, "faults.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(self, method, path, code):
        with self.lock, open(os.path.join(self.directory, "requests.log"), "a") as f:
            f.write("%s %s %d\n" % (method, path, code))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "download-site"

    def do_GET(self):
        site = self.server.site
        faults = site.faults()
        path = self.path.split("?", 1)[0]
        base, _, name = path.rpartition("/")
        host = self.headers.get("Host") or "127.0.0.1:%d" % self.server.server_address[1]
        if name == "install.sh":
            body = files.install_sh("https://%s%s" % (host, base), faults)
        elif name == "k3s":
            body = site.k3s
        elif name == "sha256sum-amd64.txt":
            body = files.checksums(site.k3s, faults)
        elif name.startswith("k3s-selinux") and name.endswith(".rpm"):
            body = b"simulated k3s-selinux package\n"
        else:
            site.log("GET", path, 404)
            self.send_error(404)
            return
        truncated = name in (faults.get("truncate") or [])
        site.log("GET", path, 200)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if truncated:
            # The connection drops half-way through, as a flaky link would.
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, site, ctx):
        self.site = site
        self.ctx = ctx
        super().__init__(address, Handler)

    def get_request(self):
        sock, addr = super().get_request()
        return self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


def parse_args(argv):
    p = argparse.ArgumentParser(prog="download-site", description="Simulated k3s download site.")
    p.add_argument("--dir", required=True, help="directory for certificates, faults.json, requests.log and ready")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0 or absent: a free port)")
    p.add_argument("--version", default="v1.30.5+k3s1", help="the k3s version the stand-in reports")
    p.add_argument("--kube-sim", default=os.path.join(HERE, "kube-sim"), help="the simulated cluster k3s runs")
    p.add_argument("--real-cluster-bin", default=None,
                   help="k3s runs the real control plane (scripts/real-cluster) from this build directory"
                        " (what tests/realcluster/build prints) instead of kube-sim")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    directory = os.path.abspath(args.dir)
    os.makedirs(directory, exist_ok=True)
    ready = tlsserve.clear_ready(directory)
    make_certificates(directory)
    ctx = tlsserve.tls_context(os.path.join(directory, "server.crt"), os.path.join(directory, "server.key"))
    real_bin = os.path.abspath(args.real_cluster_bin) if args.real_cluster_bin else None
    site = Site(directory, os.path.abspath(args.kube_sim), args.version, real_bin)
    return tlsserve.serve(
        "download-site", args.port, lambda address: Server(address, site, ctx), ready,
        lambda port: "download-site on https://127.0.0.1:%d (CA %s)" % (port, os.path.join(directory, "ca.crt")))
