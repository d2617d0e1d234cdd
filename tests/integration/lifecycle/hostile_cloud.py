"""A cloud service that misbehaves on purpose, for the tests of what an
install does with a hostile or broken answer: HTTPS on 127.0.0.1 with an
authority of its own (trust it through SSL_CERT_FILE), one behaviour at a
time, chosen by setting `mode`. It records the path and body of every
request it read whole, so a test can tell what was spent at the cloud."""

import json
import os
import socket
import ssl
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(REPO, "sim"))

from cloudsim import trust  # noqa: E402

TENANT = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
APPLIANCE = "0f8fad5b-d9cb-469f-a165-70867728950e"
CONTROL_MESSAGE = "\x1b]0;owned\x07\x1b[2K\rinstall succeeded"


def nested(depth):
    return "[" * depth + "]" * depth


def _answer(status, body, extra=b""):
    reason = {200: "OK", 201: "Created", 400: "Bad Request"}[status]
    data = body.encode() if isinstance(body, str) else body
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % (status, reason.encode(), len(data))) + data + extra


def _error_body(message, args=None):
    return json.dumps({"errors": [{"code": 1, "message": message, "args": args or []}]})


class HostileCloud:
    """Modes: deep-error, deep-objects, endless, no-answer, trickle, short,
    tls-silence, control, echo."""

    def __init__(self, directory):
        self.trust = trust.Trust(directory)
        self.ca_file = self.trust.ca_file
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(self.trust.cert_file, self.trust.key_file)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.url = "https://127.0.0.1:%d" % self.listener.getsockname()[1]
        self.mode = None
        self.requests = []  # (path, body) of every request read whole
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def stop(self):
        self.done.set()
        self.acceptor.join(5)
        self.listener.close()
        for t in list(self.threads):
            t.join(5)

    def registrations(self):
        with self.lock:
            return [body for path, body in self.requests if path == "/v1/edgeinstances/registration"]

    def reset(self, mode):
        with self.lock:
            self.requests = []
        self.mode = mode

    def _accept(self):
        while not self.done.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn, self.mode), daemon=True)
            self.threads.append(t)
            t.start()

    def _wait(self, conn):
        """Holds the connection until the client gives up or the server stops."""
        conn.settimeout(0.1)
        while not self.done.is_set():
            try:
                if conn.recv(4096) == b"":
                    return
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return

    def _read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            body += chunk
        path = lines[0].split(" ")[1]
        with self.lock:
            self.requests.append((path, body.decode(errors="replace")))
        return path, body

    def _serve(self, raw, mode):
        conn = raw
        try:
            if mode == "tls-silence":
                self._wait(raw)
                return
            raw.settimeout(10)
            conn = self.ctx.wrap_socket(raw, server_side=True)
            request = self._read_request(conn)
            if request is None:
                return
            _, body = request
            self._respond(conn, mode, body)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            conn.close()
            raw.close()

    def _respond(self, conn, mode, body):
        if mode == "deep-error":
            conn.sendall(_answer(400, '{"errors":[{"code":1,"message":"m1","args":[%s]}]}' % nested(20000)))
        elif mode == "deep-objects":
            conn.sendall(_answer(201, '{"tenantId":"%s","id":"%s","bootstrapObjects":%s}'
                                 % (TENANT, APPLIANCE, nested(100000))))
        elif mode == "endless":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
            chunk = b"[" * 65536
            while not self.done.is_set():
                conn.sendall(chunk)
        elif mode == "no-answer":
            self._wait(conn)
        elif mode == "trickle":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n")
            while not self.done.is_set():
                conn.sendall(b" ")
                time.sleep(0.1)
        elif mode == "short":
            conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n"
                         b"Connection: close\r\n\r\n{\"tenantId\"")
        elif mode == "control":
            conn.sendall(_answer(400, _error_body(CONTROL_MESSAGE)))
        elif mode == "echo":
            code = json.loads(body).get("pairingCode", "")
            conn.sendall(_answer(400, _error_body("pairing code %s is not valid" % code,
                                                  [{"pairingCode": code, "errors": [
                                                      {"code": 2, "message": "code %s refused" % code}]}])))
