"""Starts the simulators of sim/ (kube-sim, cloud-sim) in temporary
directories and talks to them."""

import base64
import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
KUBECTL = shutil.which("kubectl")


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    @property
    def text(self):
        return self.body.decode()


class SimProcess:
    """One simulator of sim/ in a temporary directory of its own, started
    with "--dir DIR" and `args` and ready once it has written DIR/ready;
    its output goes to DIR/sim.log. stop() ends it and removes the
    directory. A start that fails does both before it raises, as the caller
    never gets an object to stop."""

    def __init__(self, name, args=(), patience=30):
        self.dir = tempfile.mkdtemp(prefix=name + "-test-")
        self.log = open(os.path.join(self.dir, "sim.log"), "w+")
        self.proc = subprocess.Popen([os.path.join(REPO, "sim", name), "--dir", self.dir] + list(args),
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + patience  # generous: the machine may be loaded
        while not os.path.exists(os.path.join(self.dir, "ready")):
            if self.proc.poll() is not None:
                output = self.output()
                self.stop()
                raise RuntimeError("%s exited early: %s" % (name, output))
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("%s did not become ready" % name)
            time.sleep(0.05)

    def read(self, name):
        """A file the simulator wrote into its directory, without the line end."""
        with open(os.path.join(self.dir, name)) as f:
            return f.read().strip()

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self, sig=signal.SIGTERM):
        code = None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                code = self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                code = self.proc.wait()
        else:
            code = self.proc.returncode
        self.final_output = self.output()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Cloud(SimProcess):
    """sim/cloud-sim: the cloud service on 127.0.0.1 over https."""

    def __init__(self):
        super().__init__("cloud-sim")
        self.url = self.read("url")
        self.ca_file = os.path.join(self.dir, "ca.crt")
        self.ctx = ssl.create_default_context(cafile=self.ca_file)

    def request(self, method, path, body=None, headers=None):
        """(status, body) of one request; `body` is bytes or is sent as JSON."""
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, context=self.ctx, timeout=30) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()


class Sim(SimProcess):
    """sim/kube-sim; use as a context manager or call stop()."""

    def __init__(self, seed="appliance", ready_delay=0.1, extra_args=()):
        args = ["--ready-delay", str(ready_delay)] + list(extra_args)
        if seed:
            args += ["--seed", seed]
        super().__init__("kube-sim", args)
        self.port = int(self.read("ready"))
        self.kubeconfig = os.path.join(self.dir, "kubeconfig")
        self.ctx = self.tls_context(with_cert=True)

    def tls_context(self, with_cert=True):
        ctx = ssl.create_default_context(cafile=os.path.join(self.dir, "server-ca.crt"))
        if with_cert:
            ctx.load_cert_chain(os.path.join(self.dir, "client-admin.crt"),
                                os.path.join(self.dir, "client-admin.key"))
        return ctx

    def request(self, method, path, body=None, headers=None, content_type="application/json",
                with_cert=True, timeout=30):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                           context=self.ctx if with_cert else self.tls_context(False))
        try:
            h = dict(headers or {})
            data = None
            if body is not None:
                data = body if isinstance(body, bytes) else (
                    body.encode() if isinstance(body, str) else json.dumps(body).encode())
                h.setdefault("Content-Type", content_type)
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            return Response(r.status, dict(r.getheaders()), r.read())
        finally:
            conn.close()

    def json(self, method, path, body=None, expect=200, **kw):
        r = self.request(method, path, body, **kw)
        if expect is not None and r.status != expect:
            raise AssertionError("%s %s: expected %d, got %d: %s" % (method, path, expect, r.status, r.text))
        return r.json()

    def control(self, method, path, body=None, expect=200):
        return self.json(method, "/_sim/" + path, body, expect=expect)

    def kubectl(self, *args, input=None, timeout=60):
        env = dict(os.environ, KUBECONFIG=self.kubeconfig, HOME=self.dir)
        return subprocess.run([KUBECTL] + list(args), input=input, capture_output=True, text=True,
                              env=env, timeout=timeout)

    def wait_for(self, predicate, what, timeout=20):
        """Polls predicate every 50 ms; fails the test when it stays false."""
        for _ in range(int(timeout / 0.05)):
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def token(self, namespace="tarnwick", account="tarnwick", audiences=("brevctl-caller",), seconds=600):
        r = self.json("POST", "/api/v1/namespaces/%s/serviceaccounts/%s/token" % (namespace, account),
                      {"apiVersion": "authentication.k8s.io/v1", "kind": "TokenRequest",
                       "spec": {"audiences": list(audiences), "expirationSeconds": seconds}}, expect=201)
        return r["status"]["token"]

    # What the shared tests ask of either target (see clustertarget.py).
    real = False

    def make_unready(self, namespace, name, reason="ImagePullBackOff"):
        """Pods of that deployment never become ready."""
        self.control("POST", "unready", {"namespace": namespace, "name": name, "reason": reason})

    def clear_requests(self):
        self.control("DELETE", "requests")

    def request_counts(self):
        """{"METHOD path": n} of the API requests since clear_requests()."""
        return self.control("GET", "requests")["counts"]

    def stop_checked(self):
        """Stops the simulator and fails when it did not exit cleanly or
        logged an internal error while serving."""
        code = self.stop()
        if code != 0 or "Traceback" in self.final_output:
            raise AssertionError("kube-sim exited with %s:\n%s" % (code, self.final_output))


def quote(text):
    return urllib.parse.quote(text, safe="")


def decrypt_dek_file(pem, passphrase):
    """Opens an exported DEK-set file; returns (plaintext, salt, body)."""
    import hashlib
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    text = pem.decode()
    begin = "-----BEGIN DATA ENCRYPTION KEY SET-----"
    end = "-----END DATA ENCRYPTION KEY SET-----"
    inner = text[text.index(begin) + len(begin):text.index(end)].strip("\n")
    head, _, b64 = inner.partition("\n\n")
    headers = dict(l.split(": ", 1) for l in head.split("\n"))
    if headers.get("Proc-Type") != "4,ENCRYPTED":
        raise ValueError("Proc-Type header is %r" % headers.get("Proc-Type"))
    cipher, _, salt_text = headers["DEK-Info"].partition(",")
    if cipher != "AES-256-GCM":
        raise ValueError("cipher is %r" % cipher)
    salt = base64.b64decode(salt_text, validate=True)
    body = base64.b64decode("".join(b64.split()), validate=True)
    key = hashlib.scrypt(passphrase.encode(), salt=salt, n=32768, r=8, p=1, maxmem=128 * 1024 * 1024, dklen=32)
    return AESGCM(key).decrypt(body[:12], body[12:], None), salt, body


class ExecSession:
    """A minimal client of the remote-command WebSocket protocols."""

    def __init__(self, sim, path, protocols):
        import socket
        import os as _os
        raw = socket.create_connection(("127.0.0.1", sim.port), timeout=30)
        self.sock = sim.ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        key = base64.b64encode(_os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Protocol: %s\r\n\r\n" % (path, key, ", ".join(protocols))).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        if self.status != 101:
            n = int(self.headers.get("content-length", "0"))
            while len(self.buf) < n:
                self.buf += self.sock.recv(4096)
            self.body = self.buf[:n]

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, channel, data, opcode=0x2):
        import os as _os
        import struct
        payload = bytes([channel]) + data
        mask = _os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        else:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def ping(self):
        import os as _os
        mask = _os.urandom(4)
        self.sock.sendall(bytes([0x89, 0x80 | 2]) + mask + bytes(b ^ mask[i % 2] for i, b in enumerate(b"hi")))

    def frames(self):
        """(opcode, payload) until the server closes the connection."""
        import struct
        while True:
            try:
                b1, b2 = self._read(2)
            except EOFError:
                return
            n = b2 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            yield b1 & 0x0F, payload
            if b1 & 0x0F == 0x8:
                return

    def collect(self):
        """stdout, stderr, the error-channel Status and the close code."""
        out = {1: b"", 2: b"", 3: b""}
        close = None
        pongs = 0
        for op, payload in self.frames():
            if op == 0x2 and payload:
                out[payload[0]] = out.get(payload[0], b"") + payload[1:]
            elif op == 0xA:
                pongs += 1
            elif op == 0x8:
                import struct
                close = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
        self.sock.close()
        status = json.loads(out[3]) if out[3] else None
        return out[1], out[2], status, close, pongs
