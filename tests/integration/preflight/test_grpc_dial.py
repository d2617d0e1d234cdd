"""The gRPC connectivity probe against a real gRPC server (grpcio), with
TLS and without, through an HTTP CONNECT proxy, and against servers that
do not speak HTTP/2: a plain HTTPS server and a plain HTTP/1.1 server."""

import http.server
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

from preflight_harness import make_ca_and_server_cert

TOOL = os.environ.get("GRPC_DIAL_TOOL", "build/tests/grpc_dial_tool")
# Short enough to keep the failing cases quick, long enough for a second
# attempt after gRPC's one-second back-off.
TIMEOUT_MS = "1500"
DEADLINE = "context deadline exceeded (last state "

# grpcio's own log of the handshakes these tests make fail.
os.environ.setdefault("GRPC_VERBOSITY", "NONE")
try:
    import grpc
    from concurrent import futures
except ImportError:  # pragma: no cover - reported as a skip
    grpc = None


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class ConnectProxy:
    """Accepts CONNECT, records the target and tunnels the bytes."""

    def __init__(self):
        self.targets = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.running = True
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.tunnel, args=(client,), daemon=True).start()

    def tunnel(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(1)
            if not chunk:
                client.close()
                return
            head += chunk
        target = head.split(b" ")[1].decode()
        self.targets.append(target)
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream)
        client.close()
        upstream.close()

    def close(self):
        self.running = False
        self.listener.close()


@unittest.skipIf(grpc is None, "grpcio is not installed for this python3 (scripts/install-deps installs it)")
class GrpcDial(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="grpc-dial-it-")
        cls.paths = make_ca_and_server_cert(cls.dir)
        other = os.path.join(cls.dir, "other")
        os.makedirs(other)
        cls.untrusted_ca = make_ca_and_server_cert(other)["ca.pem"]
        with open(cls.paths["key.pem"], "rb") as k, open(cls.paths["cert.pem"], "rb") as c:
            credentials = grpc.ssl_server_credentials([(k.read(), c.read())])
        # A server without any service: a channel to it still becomes ready.
        cls.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        cls.plain_port = cls.server.add_insecure_port("127.0.0.1:0")
        cls.tls_port = cls.server.add_secure_port("127.0.0.1:0", credentials)
        cls.server.start()

        cls.https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cls.paths["cert.pem"], cls.paths["key.pem"])
        context.set_alpn_protocols(["http/1.1"])
        cls.https.socket = context.wrap_socket(cls.https.socket, server_side=True)
        cls.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        for server in (cls.https, cls.http):
            threading.Thread(target=server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop(None)
        for server in (cls.https, cls.http):
            server.shutdown()
            server.server_close()
        shutil.rmtree(cls.dir, True)

    def dial(self, port, mode, ca=None, proxy=None):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "ssl_cert_dir")}
        env["SSL_CERT_FILE"] = ca or self.paths["ca.pem"]
        if proxy:
            env["HTTPS_PROXY"] = proxy
        return subprocess.run([TOOL, f"127.0.0.1:{port}", mode, TIMEOUT_MS], env=env,
                              capture_output=True, text=True, timeout=30)

    def test_connects_to_a_grpc_server_with_and_without_tls(self):
        for name, port, mode in (("plaintext", self.plain_port, "plaintext"),
                                 ("tls", self.tls_port, "tls")):
            with self.subTest(name):
                result = self.dial(port, mode)
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual("connected\n", result.stdout)

    def test_what_is_not_a_reachable_grpc_server_fails_at_the_deadline(self):
        closed = socket.create_server(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()
        cases = (
            ("plain HTTPS server without HTTP/2", self.https.server_address[1], "tls", None),
            ("plain HTTP/1.1 server", self.http.server_address[1], "plaintext", None),
            ("TLS to the plaintext gRPC port", self.plain_port, "tls", None),
            ("plaintext to the TLS gRPC port", self.tls_port, "plaintext", None),
            ("certificate from an authority not trusted", self.tls_port, "tls", self.untrusted_ca),
            ("nothing listening", closed_port, "plaintext", None),
        )
        for name, port, mode, ca in cases:
            with self.subTest(name):
                result = self.dial(port, mode, ca=ca)
                self.assertEqual(1, result.returncode, result.stdout)
                self.assertTrue(result.stderr.startswith(DEADLINE), result.stderr)
                self.assertEqual("", result.stdout)

    def test_goes_through_the_https_proxy_of_the_environment(self):
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        result = self.dial(self.tls_port, "tls", proxy=f"http://127.0.0.1:{proxy.port}")
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual([f"127.0.0.1:{self.tls_port}"], proxy.targets)


if __name__ == "__main__":
    unittest.main()
