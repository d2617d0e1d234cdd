"""The cloud service's registration and recovery endpoints, the address the
appliance's websocket uses, and the /_sim/ control interface."""

import base64
import binascii
import copy
import fnmatch
import json
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

REGISTRATION = "/v1/edgeinstances/registration"
RECOVERY = "/v1/edgeinstances/recovery"
WEBSOCKET = "/system/socket2"
MODES = ("KEY", "CERT", "OFF")
POLICY_TIMESTAMP = "2026-11-02T09:30:00Z"
TRUSTED_CA_TIMESTAMP = "2026-10-15T14:00:00Z"

# Codes every simulator knows from the start: one pairing and one recovery
# code per admission mode.
DEFAULT_CODES = ([{"code": "pair-" + m.lower(), "kind": "pairing", "mode": m} for m in MODES]
                 + [{"code": "recover-" + m.lower(), "kind": "recovery", "mode": m} for m in MODES])


def error_body(code, message, args=None):
    return {"errors": [{"code": code, "message": message, "args": list(args or [])}]}


class Refusal(Exception):
    def __init__(self, status, body):
        super().__init__(status)
        self.status, self.body = status, body


def _refuse(message, code=40000, status=400):
    raise Refusal(status, error_body(code, message))


class Cloud:
    def __init__(self, trust, fixture):
        self.trust = trust
        self.fixture = fixture
        self.lock = threading.Lock()
        self.codes = {}
        self.requests = []
        self.faults = []
        self.next_fault = 1
        for c in DEFAULT_CODES:
            self.add_code(c)

    # --- control -----------------------------------------------------------

    def add_code(self, spec):
        code = spec.get("code")
        kind = spec.get("kind", "pairing")
        if not isinstance(code, str) or not code or kind not in ("pairing", "recovery"):
            raise ValueError("a code needs a non-empty \"code\" and a \"kind\" of pairing or recovery")
        entry = {"code": code, "kind": kind, "mode": spec.get("mode", "KEY"),
                 "tenantId": spec.get("tenantId") or str(uuid.uuid4()),
                 "id": spec.get("id") or str(uuid.uuid4()),
                 "used": False,
                 "bootstrapObjects": spec.get("bootstrapObjects")}
        with self.lock:
            self.codes[code] = entry
        return {k: v for k, v in entry.items() if k != "bootstrapObjects"}

    def add_fault(self, spec):
        fault = dict(spec)
        kind = fault.pop("kind", None)
        if kind == "error-body":
            body = error_body(fault.pop("code", 40001), fault.pop("message", "request refused"))
            nested = fault.pop("nested", None)
            if nested is not None:
                body["errors"][0]["args"] = ["first argument", error_body(40002, nested)]
            fault.setdefault("status", 400)
            fault["body"] = body
        elif kind == "server-error":
            fault.setdefault("status", 500)
            fault.setdefault("body", "upstream request failed\n")
        elif kind == "not-json":
            fault.setdefault("status", 200)
            fault.setdefault("body", "<html><body>maintenance</body></html>")
        elif kind == "no-bootstrap-objects":
            fault.setdefault("status", 201)
            fault["body"] = {"tenantId": str(uuid.uuid4()), "id": str(uuid.uuid4())}
        elif kind not in (None, "delay"):
            raise ValueError("unknown fault kind %r" % kind)
        fault.setdefault("path", "/v1/*")
        with self.lock:
            fault["id"] = self.next_fault
            fault["hits"] = 0
            self.next_fault += 1
            self.faults.append(fault)
        return fault

    def take_fault(self, path):
        with self.lock:
            for f in self.faults:
                if not fnmatch.fnmatchcase(path, f["path"]):
                    continue
                if "times" in f and f["hits"] >= f["times"]:
                    continue
                f["hits"] += 1
                return dict(f)
        return None

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    # --- the service -------------------------------------------------------

    def _check_public_key(self, body):
        pem = body.get("publicKey")
        if not isinstance(pem, str):
            _refuse("publicKey is required")
        try:
            key = serialization.load_pem_public_key(pem.encode())
        except ValueError:
            _refuse("publicKey is not a PEM encoded public key")
        if not isinstance(key, Ed25519PublicKey):
            _refuse("publicKey is not an Ed25519 key")

    def _take_code(self, code, kind):
        with self.lock:
            entry = self.codes.get(code) if isinstance(code, str) else None
            if entry is None or entry["kind"] != kind:
                name = "pairing" if kind == "pairing" else "recovery"
                raise Refusal(400, error_body(40401, "invalid %s code" % name, [name + "Code"]))
            if kind == "pairing":
                if entry["used"]:
                    raise Refusal(400, error_body(40901, "pairing code has already been used",
                                                  ["pairingCode"]))
                entry["used"] = True
            return dict(entry)

    def register(self, headers, body):
        if headers.get("TarnwickVersion") != "2":
            _refuse("unsupported or missing TarnwickVersion header", 40010)
        for key in ("pairingCode", "location", "publicKey", "encryptionType"):
            if not isinstance(body.get(key), str):
                _refuse("%s is required" % key)
        if body["encryptionType"] not in ("HSM", "SOFTWARE"):
            _refuse("encryptionType must be HSM or SOFTWARE")
        self._check_public_key(body)
        if "dekInfo" in body:
            dek = body["dekInfo"]
            if not isinstance(dek, dict) or not isinstance(dek.get("edgeEncryptionKeyId"), str):
                _refuse("dekInfo needs an edgeEncryptionKeyId")
            try:
                raw = base64.b64decode(dek.get("publicKey") or "", validate=True)
            except (binascii.Error, TypeError):
                _refuse("dekInfo.publicKey is not Base64")
            if len(raw) != 32:
                _refuse("dekInfo.publicKey must be 32 bytes")
        entry = self._take_code(body["pairingCode"], "pairing")
        return 201, self.answer(entry)

    def recover(self, headers, body):
        for key in ("recoveryCode", "location", "publicKey"):
            if not isinstance(body.get(key), str):
                _refuse("%s is required" % key)
        if not isinstance(body.get("recoverWithDek"), bool):
            _refuse("recoverWithDek must be a boolean")
        self._check_public_key(body)
        entry = self._take_code(body["recoveryCode"], "recovery")
        return 200, self.answer(entry)

    def answer(self, entry):
        mode = entry["mode"]
        objects = entry["bootstrapObjects"]
        if objects is None:
            objects = copy.deepcopy(self.fixture)
        t = self.trust
        return {
            "tenantId": entry["tenantId"],
            "id": entry["id"],
            "bootstrapObjects": objects,
            "trustedCACertificates": list(t.trusted_cas),
            "trustedCACertificatesTimestamp": TRUSTED_CA_TIMESTAMP,
            "admissionGpgKeys": list(t.admission_keys) if mode == "KEY" else [],
            "admissionCertChains": copy.deepcopy(t.cert_chains) if mode in ("KEY", "CERT") else [],
            "admissionPolicyTimestamp": POLICY_TIMESTAMP,
            "admissionPolicyMode": mode,
        }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cloud-sim"

    def log_message(self, fmt, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, payload, ctype="application/json"):
        if isinstance(payload, (dict, list)):
            data = json.dumps(payload).encode()
        elif isinstance(payload, str):
            data = payload.encode()
        else:
            data = payload or b""
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def do_HEAD(self):
        self._serve()

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def _serve(self):
        path = self.path.split("?", 1)[0]
        raw = self._body()
        if path.startswith("/_sim/"):
            return self._control(path, raw)
        cloud = self.server.cloud
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = None
        entry = {"method": self.command, "path": path, "headers": dict(self.headers.items()),
                 "body": parsed if parsed is not None else raw.decode("utf-8", "replace"),
                 "time": time.time()}
        status, payload, ctype = self._answer(cloud, path, parsed)
        entry["status"] = status
        cloud.record(entry)
        self._send(status, payload, ctype)

    def _answer(self, cloud, path, body):
        base_path = self.server.base_path
        if path == base_path + WEBSOCKET or path == WEBSOCKET:
            # A plain request to the websocket address: answered as a
            # websocket endpoint answers one that does not upgrade.
            return 400, "Bad Request\n", "text/plain; charset=utf-8"
        if not path.startswith(base_path + "/v1/"):
            return 404, "404 page not found\n", "text/plain; charset=utf-8"
        rel = path[len(base_path):]
        fault = cloud.take_fault(rel)
        if fault:
            if fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if "status" in fault:
                payload = fault.get("body", "")
                ctype = "application/json" if isinstance(payload, (dict, list)) else "text/plain"
                return int(fault["status"]), payload, fault.get("contentType", ctype)
        if self.command != "POST" or rel not in (REGISTRATION, RECOVERY):
            return 404, error_body(40400, "no such endpoint"), "application/json"
        if self.headers.get("Accept") != "application/json":
            return 406, error_body(40600, "Accept must be application/json"), "application/json"
        if not isinstance(body, dict):
            return 400, error_body(40000, "request body must be a JSON object"), "application/json"
        try:
            if rel == REGISTRATION:
                status, payload = cloud.register(self.headers, body)
            else:
                status, payload = cloud.recover(self.headers, body)
        except Refusal as r:
            return r.status, r.body, "application/json"
        return status, payload, "application/json"

    def _control(self, path, raw):
        cloud = self.server.cloud
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            return self._send(400, {"error": "body is not JSON"})
        route = path[len("/_sim/"):].rstrip("/")
        try:
            if route == "requests":
                if self.command == "DELETE":
                    with cloud.lock:
                        cloud.requests = []
                    return self._send(200, {})
                with cloud.lock:
                    return self._send(200, {"requests": list(cloud.requests)})
            if route == "codes":
                if self.command == "POST":
                    return self._send(201, cloud.add_code(body))
                with cloud.lock:
                    return self._send(200, {"codes": [{k: v for k, v in c.items() if k != "bootstrapObjects"}
                                                      for c in cloud.codes.values()]})
            if route == "faults":
                if self.command == "POST":
                    return self._send(201, cloud.add_fault(body))
                if self.command == "DELETE":
                    with cloud.lock:
                        cloud.faults = []
                    return self._send(200, {})
                with cloud.lock:
                    return self._send(200, {"faults": list(cloud.faults)})
        except ValueError as e:
            return self._send(400, {"error": str(e)})
        return self._send(404, {"error": "unknown control route"})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, cloud, ssl_context, base_path=""):
        super().__init__(address, Handler)
        self.cloud = cloud
        self.base_path = base_path
        self.ssl_context = ssl_context

    def get_request(self):
        sock, addr = super().get_request()
        return self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except OSError:
            return
        super().finish_request(request, client_address)
