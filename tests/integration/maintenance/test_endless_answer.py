"""A cluster command against an API server whose answer never ends: the
command fails with an error that says so, and its memory stays bounded by
the answer cap rather than growing with what the server sends."""

import base64
import datetime
import http.server
import ipaddress
import os
import shutil
import ssl
import subprocess
import tempfile
import threading
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from maintenance_harness import BREVCTL, Workspace, skip_reason

# Where the server gives up if the client never does: far more than any
# bounded reader keeps, so a reader without a bound shows in its memory.
SERVER_GUARD = 2 << 30
# The cap is 64 MiB; the bound leaves room for the sanitizers' own
# bookkeeping (a sanitized build peaks near 500 MiB here), and is still
# half of what a reader without a bound would hold at the server's guard.
MAX_RSS_KIB = 1 << 20


def certificate(directory):
    now = datetime.datetime.now(datetime.timezone.utc)
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    pem = cert.public_bytes(serialization.Encoding.PEM)
    path = os.path.join(directory, "server.pem")
    with open(path, "wb") as f:
        f.write(pem)
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return path, pem


class EndlessHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    sent = 0

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        block = b" " * (1 << 16)
        try:
            self.wfile.write(b'{"kind":"DeploymentList","items":[')
            while EndlessHandler.sent < SERVER_GUARD:
                self.wfile.write(block)
                EndlessHandler.sent += len(block)
        except OSError:
            pass
        self.close_connection = True

    def log_message(self, *args):
        pass


class EndlessAnswer(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        self.dir = tempfile.mkdtemp(prefix="brevctl-endless-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        cert_path, cert_pem = certificate(self.dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert_path)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EndlessHandler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        EndlessHandler.sent = 0
        self.kubeconfig = os.path.join(self.dir, "kubeconfig")
        with open(self.kubeconfig, "w") as f:
            f.write("""apiVersion: v1
kind: Config
clusters:
- name: endless
  cluster:
    server: https://127.0.0.1:%d
    certificate-authority-data: %s
contexts:
- name: endless
  context: {cluster: endless, user: admin}
current-context: endless
users:
- name: admin
  user: {token: not-a-secret}
""" % (self.server.server_address[1], base64.b64encode(cert_pem).decode()))

    def test_restart_fails_with_a_clear_error_and_bounded_memory(self):
        ws = Workspace(self)
        self.addCleanup(ws.remove)
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
        env.update(HOME=ws.home, TMPDIR=ws.dir, BREVCTL_TEST_LOCK_DIR=ws.dir)
        proc = subprocess.Popen([BREVCTL, "restart"], cwd=ws.dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = []
        reader = threading.Thread(target=lambda: output.append(proc.stdout.read()))
        reader.start()
        # Only a guard against a hanging command, not a time limit under test.
        guard = threading.Timer(300, proc.kill)
        guard.start()
        # Reaped here, not by Popen, for the child's own peak memory.
        _, status, usage = os.wait4(proc.pid, 0)
        guard.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        reader.join()
        proc.stdout.close()
        text = b"".join(output).decode(errors="replace")
        self.assertEqual(1, proc.returncode, text)
        self.assertIn("the answer is larger than 64 MiB", text)
        self.assertNotIn("Successfully restarted", text)
        self.assertLess(EndlessHandler.sent, SERVER_GUARD, "the command read the answer to the server's end")
        self.assertLess(usage.ru_maxrss, MAX_RSS_KIB)

if __name__ == "__main__":
    unittest.main()
