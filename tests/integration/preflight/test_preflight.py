"""The preflight command on this host: the plain-text report, its refusals,
and the interactive report driven in tmux."""

import datetime
import http.server
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

BREVCTL = os.environ.get("BREVCTL", "build/brevctl")
TMUX = shutil.which("tmux")
SETPRIV = shutil.which("setpriv")

TITLE = " " * 33 + "Brevinode Preflight Checks" + " " * 32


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


class PreflightCommand(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="preflight-it-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        self.work = os.path.join(self.dir, "work")
        os.makedirs(self.home)
        os.makedirs(self.work)
        self.env = dict(os.environ, HOME=self.home)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
            self.env.pop(name, None)

    def run_brevctl(self, *args, user=None, timeout=120):
        command = [os.path.abspath(BREVCTL)] + list(args)
        if user is not None:
            command = [SETPRIV, "--reuid", str(user), "--regid", str(user), "--clear-groups"] + command
        return subprocess.run(command, cwd=self.work, env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def start_api_server(self):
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

    @unittest.skipUnless(os.geteuid() == 0, "the preflight needs root")
    def test_plain_text_report_lists_every_check_and_exits_zero(self):
        port = self.start_api_server()
        NotFoundHandler.requests.clear()
        result = self.run_brevctl("preflight", "--text", "--api-url", f"https://127.0.0.1:{port}")
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        self.assertIn(TITLE, output)
        summary = re.search(r"\((\d+) - error, (\d+) - warning, (\d+) - success\)", output)
        self.assertIsNotNone(summary, output)
        counts = [int(n) for n in summary.groups()]
        lines = [line for line in output.splitlines() if "\t:\t" in line]
        self.assertIn(len(lines), (15, 16), output)
        self.assertEqual(sum(counts), len(lines))
        # Failures first, then warnings, then passes.
        icons = [line.split("\t:\t")[0] for line in lines]
        order = [0 if "\u2718" in i else 1 if "\u2015" in i else 2 for i in icons]
        self.assertEqual(order, sorted(order), output)
        self.assertEqual(order.count(0), counts[0])
        # A 404 from the API's socket path still counts as a connection.
        self.assertTrue(any("SaaS API URL Connection" in line and
                            f"The connection to https://127.0.0.1:{port}/system/socket2 was successfully established"
                            in line for line in lines), output)
        self.assertIn("/system/socket2", NotFoundHandler.requests)

    @unittest.skipUnless(SETPRIV and os.geteuid() == 0, "needs setpriv and root to drop privileges")
    def test_other_users_are_refused_before_any_check(self):
        os.chmod(self.dir, 0o777)
        os.chmod(self.work, 0o777)
        result = self.run_brevctl("preflight", "--text", user=65534)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: brevctl must be run with root privileges\n")
        self.assertNotIn("Running preflight checks", result.stdout)
        self.assertEqual(os.listdir(self.work), [])

    def test_plain_http_api_url_is_refused(self):
        result = self.run_brevctl("preflight", "--text", "--api-url", "http://api.example.test")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: Invalid API URL format, must start with https://\n")

    @unittest.skipUnless(TMUX, "tmux is not installed")
    @unittest.skipUnless(os.geteuid() == 0, "the preflight needs root")
    def test_interactive_report_in_tmux(self):
        session = f"preflight-it-{os.getpid()}"
        status_file = os.path.join(self.dir, "status")
        command = f"cd {self.work} && HOME={self.home} {os.path.abspath(BREVCTL)} preflight; echo $? > {status_file}"
        subprocess.run([TMUX, "new-session", "-d", "-s", session, "-x", "120", "-y", "40", command], check=True)
        self.addCleanup(subprocess.run, [TMUX, "kill-session", "-t", session], capture_output=True)

        def screen():
            return subprocess.run([TMUX, "capture-pane", "-p", "-t", session], capture_output=True,
                                  text=True).stdout

        def wait_for(predicate, timeout=60):
            deadline = time.time() + timeout
            while time.time() < deadline:
                text = screen()
                if predicate(text):
                    return text
                time.sleep(0.2)
            self.fail("screen never showed what was expected:\n" + screen())

        first = wait_for(lambda s: "CHECKS" in s and "DETAILS" in s)
        self.assertIn("Brevinode Preflight Checks", first)
        self.assertIn("(q) quit", first)
        self.assertIn("(a)", first)
        self.assertIn("Quit", first)
        second_item = re.search(r"\(b\)\s+\S+\s+(.+?)\s*(\u2502|$)", first, re.M)
        self.assertIsNotNone(second_item, first)
        subprocess.run([TMUX, "send-keys", "-t", session, "b"], check=True)
        title = second_item.group(1).strip()
        wait_for(lambda s: s.count(title) >= 2)
        subprocess.run([TMUX, "send-keys", "-t", session, "q"], check=True)
        deadline = time.time() + 20
        while not os.path.exists(status_file) and time.time() < deadline:
            time.sleep(0.1)
        with open(status_file) as f:
            self.assertEqual(f.read().strip(), "0")


if __name__ == "__main__":
    unittest.main()
