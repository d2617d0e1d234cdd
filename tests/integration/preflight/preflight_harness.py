"""What the preflight command's tests share: a throw-away working
directory to run brevctl in, and an https API on 127.0.0.1 with a
certificate of a test authority."""

import datetime
import http.server
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest

BREVCTL = os.environ.get("BREVCTL", "build/brevctl")
SETPRIV = shutil.which("setpriv")


def make_ca_and_server_cert(directory):
    """A test CA and a 127.0.0.1 certificate it issued; returns the paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Preflight Test CA"),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Test")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(1)
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(2)
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {name: os.path.join(directory, name) for name in ("ca.pem", "cert.pem", "key.pem")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["cert.pem"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths["key.pem"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


class NotFoundHandler(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        NotFoundHandler.requests.append(self.path)
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class PreflightCase(unittest.TestCase):
    """A working directory, HOME and TMPDIR of the test's own, no proxy
    from the environment, and brevctl run there (as another user with
    `user`)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="preflight-it-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        self.work = os.path.join(self.dir, "work")
        os.makedirs(self.home)
        os.makedirs(self.work)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.dir, BREVCTL_TEST_LOCK_DIR=self.dir)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            self.env.pop(name, None)

    def run_brevctl(self, *args, user=None, timeout=180):
        command = [os.path.abspath(BREVCTL)] + list(args)
        if user is not None:
            command = [SETPRIV, "--reuid", str(user), "--regid", str(user), "--clear-groups"] + command
        return subprocess.run(command, cwd=self.work, env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def start_api_server(self):
        """An https API on 127.0.0.1 that answers 404, trusted through SSL_CERT_FILE."""
        paths = make_ca_and_server_cert(self.dir)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFoundHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(paths["cert.pem"], paths["key.pem"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.env["SSL_CERT_FILE"] = paths["ca.pem"]
        return server.server_address[1]
