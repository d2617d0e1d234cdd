"""Starts sim/kube-sim in a temporary directory and talks to it."""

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
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
KUBE_SIM = os.path.join(REPO, "sim", "kube-sim")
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


class Sim:
    """One simulator process; use as a context manager or call stop()."""

    def __init__(self, seed="appliance", ready_delay=0.1, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="kube-sim-test-")
        args = [KUBE_SIM, "--dir", self.dir, "--ready-delay", str(ready_delay)] + list(extra_args)
        if seed:
            args += ["--seed", seed]
        self.log = open(os.path.join(self.dir, "sim.log"), "w+")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        ready = os.path.join(self.dir, "ready")
        for _ in range(600):  # up to 30 s on a loaded machine
            if os.path.exists(ready):
                break
            if self.proc.poll() is not None:
                raise RuntimeError("kube-sim exited early: " + self.output())
            time.sleep(0.05)
        else:
            self.stop()
            raise RuntimeError("kube-sim did not become ready")
        with open(ready) as f:
            self.port = int(f.read().strip())
        self.kubeconfig = os.path.join(self.dir, "kubeconfig")
        self.ctx = self.tls_context(with_cert=True)

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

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
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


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
