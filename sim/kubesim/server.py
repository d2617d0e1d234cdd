"""HTTPS front end: authentication, routing, streaming and the request log."""

import fnmatch
import http.server
import json
import socket
import ssl
import threading
import time
import urllib.parse

from . import discovery, errors, tables
from .store import clone

JSON = "application/json"


class Server(http.server.ThreadingHTTPServer):
    """Accepts on the main thread and does the TLS handshake on the
    connection's own thread, so one slow client cannot hold up the others."""

    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, handler, sim, context):
        self.sim = sim
        self.context = context
        self.connections = set()
        self.conn_lock = threading.Lock()
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        request.settimeout(30)
        # Headers and body leave in separate writes; without this, Nagle's
        # algorithm and the client's delayed ACK add 40 ms to every answer.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        with self.conn_lock:
            self.connections.add(tls)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            with self.conn_lock:
                self.connections.discard(tls)
            try:
                # close_notify first: TLS clients that insist on it (Beast,
                # OpenSSL-based ones) otherwise report a truncated stream.
                tls.settimeout(1)
                tls.unwrap()
            except (OSError, ValueError, ssl.SSLError):
                pass
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        # Client disconnects in the middle of a stream are routine.
        pass

    def close_connections(self):
        with self.conn_lock:
            conns = list(self.connections)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kube-sim"
    wbufsize = 65536
    sys_version = ""
    timeout = 300

    def log_message(self, fmt, *args):
        pass

    # -- plumbing

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0] or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send_bytes(self, code, body, content_type=JSON, headers=None):
        self.status_code = code
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-cache, private")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, code, obj, content_type=JSON, headers=None):
        self.send_bytes(code, json.dumps(obj, separators=(",", ":")).encode() + b"\n",
                        content_type, headers)

    def send_error_status(self, err):
        headers = {}
        if err.code == 429:
            headers["Retry-After"] = "1"
        self.send_json(err.code, err.status(), headers=headers)

    def start_stream(self, content_type):
        self.status_code = 200
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Cache-Control", "no-cache, private")
        self.end_headers()
        self.wfile.flush()
        self.streaming = True

    def write_chunk(self, data):
        if data:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

    def end_stream(self):
        try:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def client_gone(self):
        """True when the client closed a connection we are streaming on; it
        sends nothing more on such a connection, so readable means closed."""
        import select
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            if not readable:
                return False
            return self.connection.recv(1) == b""
        except (OSError, ValueError, ssl.SSLError):
            return True

    def client_has_cert(self):
        try:
            return bool(self.connection.getpeercert())
        except (AttributeError, ValueError):
            return False

    # -- entry points

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_GET

    def dispatch(self):
        sim = self.server.sim
        self.status_code = 0
        self.streaming = False
        started = time.time()
        url = urllib.parse.urlsplit(self.path)
        self.url_path = url.path
        self.query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        self.query_multi = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        entry = None
        if not url.path.startswith("/_sim/"):
            # Logged on arrival, so that streams in progress show up too.
            entry = sim.requests.record(self.command, url.path, url.query, self.headers.get("User-Agent", ""))
        try:
            self.body = self._read_body()
            if not self.client_has_cert():
                raise errors.APIError(401, "Unauthorized", "Unauthorized")
            if url.path.startswith("/_sim/"):
                sim.control.handle(self)
            else:
                fault = sim.faults.match(self.command, url.path)
                if fault is not None:
                    if fault.get("delay"):
                        sim.stopping.wait(float(fault["delay"]))
                    if fault.get("status"):
                        self._send_fault(fault)
                        return
                self.route()
        except errors.APIError as e:
            if not self.streaming:
                self.send_error_status(e)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True
        except Exception as e:  # a bug: answer as a real server answers a panic
            if not self.streaming:
                import traceback
                traceback.print_exc()
                self.send_error_status(errors.APIError(500, "Internal error occurred: %s" % e))
        finally:
            if entry is not None:
                sim.requests.finish(entry, self.status_code, time.time() - started)

    def _send_fault(self, fault):
        code = int(fault["status"])
        if "body" in fault:
            self.send_bytes(code, fault["body"].encode(), fault.get("contentType", "text/plain"))
            return
        msg = fault.get("message") or {
            500: "Internal error occurred: injected fault",
            503: "the server is currently unable to handle the request",
            504: "the server was unable to return a response in the time allotted, but may still "
                 "be processing the request",
            403: "forbidden: injected fault",
            429: "too many requests, please try again later",
        }.get(code, "injected fault")
        self.send_error_status(errors.APIError(code, msg, fault.get("reason")))

    # -- routing

    def route(self):
        sim = self.server.sim
        path = self.url_path
        parts = [urllib.parse.unquote(p) for p in path.strip("/").split("/")] if path.strip("/") else []
        method = self.command
        if not parts:
            return self.send_json(200, {"paths": ["/api", "/api/v1", "/apis", "/healthz", "/livez",
                                                  "/openapi/v3", "/readyz", "/version"]})
        head = parts[0]
        if method == "GET" and head in ("healthz", "livez", "readyz") and len(parts) == 1:
            return self.send_bytes(200, b"ok", "text/plain; charset=utf-8")
        if method == "GET" and path == "/version":
            return self.send_json(200, discovery.SERVER_VERSION)
        if method == "GET" and head == "openapi":
            if parts == ["openapi", "v2"]:
                # An empty document: kubectl loads it before it asks the v3
                # documents whether the server validates fields itself.
                if "protobuf" in (self.headers.get("Accept") or ""):
                    return self.send_bytes(200, b"", "application/com.github.proto-openapi.spec.v2.v1.0+protobuf")
                return self.send_json(200, {"swagger": "2.0", "info": {"title": "Kubernetes",
                                            "version": discovery.SERVER_VERSION["gitVersion"]}, "paths": {}})
            if parts == ["openapi", "v3"]:
                return self.send_json(200, discovery.openapi_index(sim.registry))
            if len(parts) > 2 and parts[1] == "v3":
                doc = discovery.openapi_group_version(sim.registry, "/".join(parts[2:]))
                if doc is not None:
                    return self.send_json(200, doc)
            raise errors.resource_not_found()
        if head == "api":
            if len(parts) == 1 and method == "GET":
                return self.send_json(200, discovery.api_versions(sim.port))
            if len(parts) >= 2 and parts[1] == "v1":
                return self.route_resource("", "v1", parts[2:])
        if head == "apis":
            if len(parts) == 1 and method == "GET":
                return self.send_json(200, discovery.api_group_list(sim.registry))
            if len(parts) == 2 and method == "GET":
                g = discovery.api_group(sim.registry, parts[1])
                if g is not None:
                    return self.send_json(200, g)
            if len(parts) >= 3 and any(v == parts[2] for g, vs in sim.registry.groups()
                                       if g == parts[1] for v in vs):
                return self.route_resource(parts[1], parts[2], parts[3:])
        raise errors.resource_not_found()

    def route_resource(self, group, version, rest):
        sim = self.server.sim
        if not rest:
            if self.command != "GET":
                raise errors.resource_not_found()
            return self.send_json(200, discovery.resource_list(sim.registry, group, version))
        ns = None
        if rest[0] == "namespaces" and len(rest) >= 3:
            rt = sim.registry.get(group, version, rest[2])
            if rt is not None and rt.namespaced:
                ns, rest = rest[1], rest[2:]
        rt = sim.registry.get(group, version, rest[0])
        if rt is None:
            raise errors.resource_not_found()
        name = rest[1] if len(rest) > 1 else None
        sub = rest[2] if len(rest) > 2 else ""
        tail = rest[3:]
        if rt.namespaced and name is not None and ns is None:
            raise errors.resource_not_found()
        if sub and sub not in rt.subresources:
            raise errors.resource_not_found()
        m = self.command
        if name is None:
            if m == "GET":
                if self.query.get("watch") in ("true", "1"):
                    return sim.watcher.serve(self, rt, ns)
                return self.do_list(rt, ns)
            if m == "POST":
                return self.do_create(rt, ns)
            if m == "DELETE":
                return self.do_delete_collection(rt, ns)
            raise errors.method_not_allowed(m, rt)
        if sub in ("", "status"):
            if m == "GET":
                return self.send_json(200, sim.store.get(rt, ns, name))
            if m == "PUT":
                return self.send_json(200, sim.api.update(rt, ns, name, self.json_body(), self.query,
                                                          self.headers.get("User-Agent", ""), sub))
            if m == "PATCH":
                result = sim.api.patch(rt, ns, name, self.headers.get("Content-Type"), self.body,
                                       self.query, self.headers.get("User-Agent", ""), sub)
                if isinstance(result, tuple):
                    return self.send_json(result[1], result[0])
                return self.send_json(200, result)
            if m == "DELETE" and not sub:
                return self.do_delete(rt, ns, name)
            raise errors.method_not_allowed(m, rt)
        if sub == "scale":
            return sim.scale.handle(self, rt, ns, name)
        if sub == "log" and m == "GET":
            return sim.logs.serve(self, ns, name)
        if sub == "exec" and m in ("GET", "POST"):
            return sim.execs.serve(self, ns, name)
        if sub == "token" and m == "POST":
            return self.send_json(201, sim.tokens.token_request(ns, name, self.json_body()))
        if sub == "proxy":
            return sim.proxy.serve(self, ns, name, tail)
        if sub == "finalize" and m == "PUT":
            return self.send_json(200, sim.api.update(rt, ns, name, self.json_body(), self.query,
                                                      self.headers.get("User-Agent", ""), "finalize"))
        if sub == "eviction" and m == "POST":
            sim.api.delete(rt, ns, name, {})
            return self.send_json(201, {"kind": "Status", "apiVersion": "v1", "metadata": {},
                                        "status": "Success", "code": 201})
        raise errors.method_not_allowed(m, rt)

    def json_body(self):
        if "yaml" in (self.headers.get("Content-Type") or ""):
            from . import miniyaml
            try:
                return miniyaml.load(self.body.decode())
            except (ValueError, UnicodeDecodeError) as e:
                raise errors.bad_request("error converting YAML to JSON: %s" % e)
        try:
            return json.loads(self.body or b"null")
        except ValueError as e:
            raise errors.bad_request("the object provided is unrecognized: %s" % e)

    # -- verbs

    def wants_table(self):
        return "as=Table" in (self.headers.get("Accept") or "")

    def do_list(self, rt, ns):
        sim = self.server.sim
        items, rv, cont, remaining = sim.api.list(rt, ns, self.query)
        if self.wants_table():
            return self.send_json(200, tables.table(rt, items, rv, self.query.get("includeObject", "Metadata"),
                                                    cont, remaining),
                                  "application/json;as=Table;v=v1;g=meta.k8s.io")
        if rt.crd is None:
            for o in items:
                o.pop("apiVersion", None)
                o.pop("kind", None)
        md = {"resourceVersion": str(rv)}
        if cont:
            md["continue"] = cont
            md["remainingItemCount"] = remaining
        self.send_json(200, {"kind": rt.kind + "List", "apiVersion": rt.api_version, "metadata": md,
                             "items": items})

    def do_create(self, rt, ns):
        sim = self.server.sim
        body = self.json_body()
        if rt.key in REVIEWS:
            return self.send_json(201, review(sim, rt, body))
        obj = sim.api.create(rt, ns, body, self.query, self.headers.get("User-Agent", ""))
        self.send_json(201, obj)

    def _delete_options(self):
        opts = {}
        if self.body:
            try:
                opts = json.loads(self.body) or {}
            except ValueError:
                raise errors.bad_request("the body of the request was in an unknown format")
        for k in ("propagationPolicy", "gracePeriodSeconds", "dryRun"):
            if k in self.query:
                opts[k] = self.query[k]
        if opts.get("gracePeriodSeconds") is not None:
            opts["gracePeriodSeconds"] = int(opts["gracePeriodSeconds"])
        return opts

    def do_delete(self, rt, ns, name):
        sim = self.server.sim
        obj, keep = sim.api.delete(rt, ns, name, self._delete_options())
        if keep:
            return self.send_json(200, obj)
        details = {"name": name, "kind": rt.plural, "uid": obj["metadata"].get("uid")}
        if rt.group:
            details["group"] = rt.group
        self.send_json(200, {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Success",
                             "details": details})

    def do_delete_collection(self, rt, ns):
        sim = self.server.sim
        opts = self._delete_options()
        items, rv, _, _ = sim.api.list(rt, ns, {k: v for k, v in self.query.items()
                                               if k in ("labelSelector", "fieldSelector")})
        done = []
        for o in items:
            try:
                obj, _ = sim.api.delete(rt, o["metadata"].get("namespace"), o["metadata"]["name"], opts)
                done.append(obj)
            except errors.APIError as e:
                if e.code != 404:
                    raise
        self.send_json(200, {"kind": rt.kind + "List", "apiVersion": rt.api_version,
                             "metadata": {"resourceVersion": str(sim.store.rv)}, "items": done})


REVIEWS = {("authentication.k8s.io", "tokenreviews"), ("authentication.k8s.io", "selfsubjectreviews"),
           ("authorization.k8s.io", "selfsubjectaccessreviews"),
           ("authorization.k8s.io", "selfsubjectrulesreviews")}
ADMIN = {"username": "system:admin", "groups": ["system:masters", "system:authenticated"]}


def review(sim, rt, body):
    """Reviews are answered, never stored. The only client identity is the
    administrator, who may do everything."""
    from .tokens import TokenError
    if not isinstance(body, dict):
        raise errors.bad_request("the object provided is unrecognized")
    out = {"kind": rt.kind, "apiVersion": rt.api_version, "metadata": {"creationTimestamp": None},
           "spec": body.get("spec") or {}}
    if rt.kind == "TokenReview":
        try:
            claims = sim.tokens.verify(out["spec"].get("token") or "")
            wanted = out["spec"].get("audiences") or claims.get("aud")
            common = [a for a in wanted if a in (claims.get("aud") or [])]
            if not common or not sim.tokens.service_account_exists(claims):
                raise TokenError("token audiences %s is invalid for the target audiences %s"
                                 % (claims.get("aud"), wanted))
            sa = claims["kubernetes.io"]
            out["status"] = {"authenticated": True, "audiences": common, "user": {
                "username": claims["sub"], "uid": sa["serviceaccount"]["uid"],
                "groups": ["system:serviceaccounts", "system:serviceaccounts:" + sa["namespace"],
                           "system:authenticated"]}}
        except TokenError as e:
            out["status"] = {"user": {}, "error": "[invalid bearer token, %s]" % e}
    elif rt.kind == "SelfSubjectReview":
        out = {"kind": rt.kind, "apiVersion": rt.api_version, "metadata": {"creationTimestamp": None},
               "status": {"userInfo": ADMIN}}
    elif rt.kind == "SelfSubjectAccessReview":
        out["status"] = {"allowed": True}
    else:
        out["status"] = {"resourceRules": [{"verbs": ["*"], "apiGroups": ["*"], "resources": ["*"]}],
                         "nonResourceRules": [{"verbs": ["*"], "nonResourceURLs": ["*"]}],
                         "incomplete": False}
    return out


class Faults:
    """Injected failures: a status or a delay for requests whose method and
    path match, optionally limited to a number of requests."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.next_id = 1

    def add(self, spec):
        with self.lock:
            f = dict(spec)
            f["id"] = self.next_id
            f.setdefault("method", "*")
            f.setdefault("path", "*")
            f["hits"] = 0
            self.next_id += 1
            self.items.append(f)
            return f

    def remove(self, fid=None):
        with self.lock:
            if fid is None:
                self.items = []
            else:
                self.items = [f for f in self.items if f["id"] != fid]

    def list(self):
        with self.lock:
            return [dict(f) for f in self.items]

    def match(self, method, path):
        with self.lock:
            for f in self.items:
                if f.get("times") is not None and f["hits"] >= int(f["times"]):
                    continue
                if fnmatch.fnmatchcase(method, f["method"].upper()) and fnmatch.fnmatchcase(path, f["path"]):
                    f["hits"] += 1
                    return dict(f)
        return None


class RequestLog:
    def __init__(self, keep=20000):
        self.lock = threading.Lock()
        self.keep = keep
        self.entries = []
        self.counts = {}

    def record(self, method, path, query, agent):
        """Logs a request as it arrives (code 0 until it is answered)."""
        key = "%s %s" % (method, path)
        entry = {"method": method, "path": path, "query": query, "code": 0, "userAgent": agent,
                 "seconds": None}
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1
            self.entries.append(entry)
            if len(self.entries) > self.keep:
                del self.entries[:len(self.entries) - self.keep]
        return entry

    def finish(self, entry, code, seconds):
        with self.lock:
            entry["code"] = code
            entry["seconds"] = round(seconds, 4)

    def snapshot(self):
        with self.lock:
            return {"requests": [clone(e) for e in self.entries], "counts": dict(self.counts),
                    "total": sum(self.counts.values())}

    def clear(self):
        with self.lock:
            self.entries, self.counts = [], {}
