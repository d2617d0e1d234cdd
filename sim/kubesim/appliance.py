"""The appliance's in-cluster HTTP services, reached through the API
server's service proxy, and the proxy itself.

A Service names the simulated program behind it with the annotation
BACKEND_ANNOTATION: "status" answers /activestate, "crypto" answers
/v1/encryptionkeys and /v1/logconfig, "appliance" answers all three. The
crypto endpoints require a token in "brev-auth-header" issued by this server
for service account tarnwick/tarnwick with the audience "brevctl-caller"."""

import base64
import hashlib
import json
import os
import threading

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from . import errors
from .tokens import TokenError

BACKEND_ANNOTATION = "kube-sim/backend"
# The names of a service's ports whose backend speaks TLS, comma-separated;
# without it the port named "http" does (the appliance's services serve
# HTTPS on it) and every other port plain HTTP.
TLS_PORTS_ANNOTATION = "kube-sim/tls-ports"
TOKEN_HEADER = "brev-auth-header"
TOKEN_AUDIENCE = "brevctl-caller"
TOKEN_SUBJECT = "system:serviceaccount:tarnwick:tarnwick"
LOG_LEVELS = ("debug", "info", "warn", "error")
PEM_TYPE = "DATA ENCRYPTION KEY SET"
SCRYPT_N, SCRYPT_R, SCRYPT_P = 32768, 8, 1

# An appliance created through the API (an install) carries no backend
# annotations: its services are known by namespace and name instead, so
# that it answers exactly like the seeded one.
INSTALLED_BACKENDS = {("tarnwick", "tarnwick"): "appliance",
                      ("tarnwick", "brev-crypto-svc"): "crypto",
                      ("tarnwick", "brev-status-svc"): "status"}
DEK_OWNER_LABEL_SUFFIX = "/owner"
DEK_OWNER = "crypto-svc"


def service_backend(svc):
    """The simulated program behind a Service: its annotation, else the
    installed appliance's service of that namespace and name."""
    md = svc.get("metadata", {})
    backend = (md.get("annotations") or {}).get(BACKEND_ANNOTATION)
    if backend:
        return backend
    return INSTALLED_BACKENDS.get((md.get("namespace"), md.get("name")))


def tls_ports(svc):
    """The names of the service's ports whose backend speaks TLS."""
    value = ((svc.get("metadata", {}).get("annotations") or {}).get(TLS_PORTS_ANNOTATION))
    if value is None:
        return {"http"}
    return {p.strip() for p in value.split(",") if p.strip()}


def dek_set_from_secrets(secrets):
    """The DEK set an install handed to the crypto service as its key
    secrets (labelled <prefix>/owner=crypto-svc in namespace tarnwick), in
    creation order; None when there are none."""
    records = []
    for s in secrets:
        md = s.get("metadata", {})
        labels = md.get("labels") or {}
        if md.get("namespace") != "tarnwick" or not any(
                k.endswith(DEK_OWNER_LABEL_SUFFIX) and v == DEK_OWNER for k, v in labels.items()):
            continue
        data = s.get("data") or {}
        try:
            ident = base64.urlsafe_b64decode(base64.b64decode(data["id"]))
            priv, pub = base64.b64decode(data["privateKey"]), base64.b64decode(data["publicKey"])
        except (KeyError, ValueError):
            continue
        if len(ident) == len(priv) == len(pub) == 32:
            records.append((md.get("creationTimestamp") or "", int(md.get("resourceVersion") or 0),
                            ident + priv + pub))
    if not records:
        return None
    return b"".join(r[2] for r in sorted(records, key=lambda r: (r[0], r[1])))


def new_dek_set(count):
    """count 96-byte records: identifier, X25519 private key, public key."""
    out = b""
    for _ in range(count):
        k = X25519PrivateKey.generate()
        priv = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                               serialization.NoEncryption())
        pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        out += os.urandom(32) + priv + pub
    return out


def export_dek_set(dek_set, passphrase, salt=None, nonce=None):
    """The passphrase-protected PEM file of a DEK set."""
    salt = salt or os.urandom(16)
    nonce = nonce or os.urandom(12)
    key = hashlib.scrypt(passphrase.encode(), salt=salt, n=SCRYPT_N, r=SCRYPT_R, p=SCRYPT_P,
                         maxmem=128 * 1024 * 1024, dklen=32)
    body = nonce + AESGCM(key).encrypt(nonce, dek_set, None)
    b64 = base64.b64encode(body).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return ("-----BEGIN %s-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-GCM,%s\n\n%s\n-----END %s-----\n"
            % (PEM_TYPE, base64.b64encode(salt).decode(), "\n".join(lines), PEM_TYPE)).encode()


class Appliance:
    def __init__(self, sim, keys=2):
        self.sim = sim
        self.lock = threading.Lock()
        self.active_state = "ACTIVE"
        self.dek_set = new_dek_set(keys)
        self.log_config = None
        self.calls = []

    def state(self):
        with self.lock:
            return {"activeState": self.active_state,
                    "dekSet": base64.b64encode(self.dek_set).decode(),
                    "logConfig": self.log_config, "calls": list(self.calls)}

    def configure(self, spec):
        with self.lock:
            if "activeState" in spec:
                self.active_state = str(spec["activeState"])
            if "keys" in spec:
                self.dek_set = new_dek_set(int(spec["keys"]))
            if spec.get("reset"):
                self.calls, self.log_config = [], None

    def _record(self, backend, method, path, code):
        with self.lock:
            self.calls.append({"backend": backend, "method": method, "path": path, "code": code})
            del self.calls[:-1000]

    def _check_token(self, headers):
        token = headers.get(TOKEN_HEADER)
        if not token:
            return "missing %s" % TOKEN_HEADER
        try:
            claims = self.sim.tokens.verify(token)
        except TokenError as e:
            return str(e)
        if TOKEN_AUDIENCE not in (claims.get("aud") or []):
            return "token audience does not include %s" % TOKEN_AUDIENCE
        if claims.get("sub") != TOKEN_SUBJECT:
            return "token subject %s is not allowed" % claims.get("sub")
        if not self.sim.tokens.service_account_exists(claims):
            return "service account of the token no longer exists"
        return None

    def handle(self, backend, method, path, headers, body):
        """(status, content type, body) of one request to a backend."""
        code, ctype, out = self._dispatch(backend, method, path, headers, body)
        self._record(backend, method, path, code)
        return code, ctype, out

    def _installed_dek_set(self):
        sim = self.sim
        with sim.store.lock:
            secrets = list(sim.store.raw_items(("", "secrets")))
        return dek_set_from_secrets(secrets)

    def _dispatch(self, backend, method, path, headers, body):
        text = "text/plain; charset=utf-8"
        path = "/" + path.lstrip("/")
        if path == "/activestate" and backend in ("status", "appliance"):
            if method != "GET":
                return 405, text, b"method not allowed\n"
            with self.lock:
                return 200, text, self.active_state.encode()
        if path in ("/v1/encryptionkeys", "/v1/logconfig") and backend in ("crypto", "appliance"):
            why = self._check_token(headers)
            if why:
                return 403, text, ("forbidden: %s\n" % why).encode()
            try:
                req = json.loads(body or b"null")
            except ValueError:
                return 400, text, b"request body is not JSON\n"
            if not isinstance(req, dict):
                return 400, text, b"request body must be a JSON object\n"
            if path == "/v1/encryptionkeys":
                if method != "GET":
                    return 405, text, b"method not allowed\n"
                passphrase = req.get("passphrase")
                if not isinstance(passphrase, str) or not 14 <= len(passphrase.strip()) <= 64:
                    return 400, text, b"passphrase length should be between 14-64 characters\n"
                dek = self._installed_dek_set()
                if dek is None:
                    with self.lock:
                        dek = self.dek_set
                return 200, "application/x-pem-file", export_dek_set(dek, passphrase)
            if method != "POST":
                return 405, text, b"method not allowed\n"
            level, stamps = req.get("logLevel"), req.get("useTimestamps")
            if level not in LOG_LEVELS or not isinstance(stamps, bool):
                return 400, text, b"invalid log configuration\n"
            with self.lock:
                self.log_config = {"logLevel": level, "useTimestamps": stamps}
            return 200, text, ("log configuration applied: level=%s timestamps=%s"
                               % (level, "true" if stamps else "false")).encode()
        return 404, text, b"404 page not found\n"


class ServiceProxy:
    """The services/<scheme>:<name>:<port>/proxy subresource. The scheme
    ("http" when absent) is how the API server dials the backend."""

    def __init__(self, sim):
        self.sim = sim

    def serve(self, h, ns, name, tail):
        sim = self.sim
        parts = name.split(":")
        if len(parts) == 3:
            scheme, svc_name, port = parts
        elif len(parts) == 2:
            scheme, (svc_name, port) = "", parts
        else:
            scheme, svc_name, port = "", name, ""
        if scheme not in ("", "http", "https"):
            # The real server's words (it splits the name first).
            raise errors.bad_request('invalid service request "%s"' % name)
        svc_rt = sim.registry.get("", "v1", "services")
        svc = sim.store.get(svc_rt, ns, svc_name)
        ports = svc.get("spec", {}).get("ports") or []
        chosen = None
        for p in ports:
            # Without a port in the name only an unnamed port matches, as on
            # the real server (a single named port is not taken for it).
            if (port and (p.get("name") == port or str(p.get("port")) == port)) or (not port and not p.get("name")):
                chosen = p
        # As the real server words it: without any endpoint address (no pod
        # with an address) the service's name, with addresses but none ready
        # for the port the name as asked for.
        if not self._endpoint_addresses(ns, svc):
            raise errors.APIError(503, 'no endpoints available for service "%s"' % svc_name,
                                  "ServiceUnavailable")
        if chosen is None or not self._ready_endpoint(ns, svc):
            raise errors.APIError(503, 'no endpoints available for service "%s"' % name,
                                  "ServiceUnavailable")
        backend = service_backend(svc)
        if backend not in ("status", "crypto", "appliance"):
            # The real server dials an endpoint: a ready pod's address.
            pod = self._ready_endpoint(ns, svc)
            raise errors.APIError(503, "error trying to reach service: dial tcp %s:%s: connect: "
                                       "connection refused" % (pod.get("status", {}).get("podIP"),
                                                               _target_port(chosen, pod)),
                                  "ServiceUnavailable")
        # The scheme says how the API server talks to the backend, whatever
        # the port's name: a TLS client meeting a plain server fails the
        # handshake (the API server answers 503 itself), and a plain request
        # to a TLS server gets that server's own 400.
        backend_tls = chosen.get("name") in tls_ports(svc)
        if scheme == "https" and not backend_tls:
            raise errors.APIError(503, "error trying to reach service: tls: first record does not "
                                       "look like a TLS handshake", "ServiceUnavailable")
        if scheme != "https" and backend_tls:
            h.send_bytes(400, b"Client sent an HTTP request to an HTTPS server.\n",
                         "text/plain; charset=utf-8")
            return
        path = "/" + "/".join(tail)
        if h.url_path.endswith("/") and tail and tail[-1] != "":
            path += "/"
        code, ctype, body = sim.appliance.handle(backend, h.command, path, h.headers, h.body)
        h.send_bytes(code, body, ctype)

    def _selected_pods(self, ns, svc):
        sel = svc.get("spec", {}).get("selector")
        if not sel:
            return []
        sim = self.sim
        found = []
        with sim.store.lock:
            for p in sim.store.raw_items(("", "pods")):
                md = p["metadata"]
                if md.get("namespace") != ns or md.get("deletionTimestamp"):
                    continue
                if all((md.get("labels") or {}).get(k) == v for k, v in sel.items()):
                    found.append(p)
        return found

    def _endpoint_addresses(self, ns, svc):
        """Whether the service's endpoints hold any address, ready or not:
        the endpoints controller lists every selected pod that has one."""
        return any(p.get("status", {}).get("podIP") for p in self._selected_pods(ns, svc))

    def _ready_endpoint(self, ns, svc):
        """A ready pod the service selects, or None."""
        for p in self._selected_pods(ns, svc):
            conds = {c.get("type"): c.get("status") for c in p.get("status", {}).get("conditions") or []}
            if p.get("status", {}).get("phase") == "Running" and conds.get("Ready") == "True":
                return p
        return None


def _target_port(service_port, pod):
    """The pod's port number a service port leads to."""
    target = service_port.get("targetPort")
    if isinstance(target, str) and not target.isdigit():
        for c in pod.get("spec", {}).get("containers") or []:
            for p in c.get("ports") or []:
                if p.get("name") == target:
                    return p.get("containerPort")
        return target
    return target or service_port.get("port")
