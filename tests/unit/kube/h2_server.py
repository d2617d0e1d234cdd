#!/usr/bin/python3
"""A small HTTPS server on 127.0.0.1 for the transport's tests, speaking
HTTP/2 (agreed by ALPN, as a Kubernetes API server does with libcurl) or,
with --alpn http/1.1, HTTP/1.1 only.

    h2_server.py --dir DIR [--alpn h2|http/1.1]

Writes DIR/ca.pem (the authority of its certificate for 127.0.0.1) and then
DIR/ready holding the port; runs until SIGTERM. Paths:

  /json          a small API object
  /large?mib=N   a list answer of about N MiB (default 8)
  /log           a log streamed line by line, in separate pieces
  /missing       404 with a Status body
  /endless       200 whose body never ends; it stops only when the client
                 goes away (or after 1 GiB, so that a broken client cannot
                 keep the test running)
  /stats         what the server saw: {"protocols": [...], "endlessSent": N}

Exit status 3 when the h2 package is not installed."""

import argparse
import datetime
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time

try:
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions
except ImportError:
    print("h2_server: the h2 package is not installed (Debian: python3-h2)", file=sys.stderr)
    sys.exit(3)

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

ENDLESS_GUARD = 1 << 30
CHUNK = 64 * 1024

stats_lock = threading.Lock()
stats = {"protocols": [], "endlessSent": 0}


def write_certificates(directory):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "h2 test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(1)
          .not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    import ipaddress
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(2)
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    with open(os.path.join(directory, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(pem))
        f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return os.path.join(directory, "server.pem")


def status(code, reason, message):
    return json.dumps({"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                       "message": message, "reason": reason, "code": code}).encode()


def large_body(mib):
    item = {"metadata": {"name": "x" * 1000, "namespace": "default"}}
    one = json.dumps(item)
    count = max(1, mib * (1 << 20) // (len(one) + 1))
    return ('{"kind":"ConfigMapList","items":[' + ",".join([one] * count) + "]}").encode()


def answer(path, protocol):
    """(status, content type, body pieces: an iterable of bytes or of
    seconds to wait before the next piece)."""
    with stats_lock:
        stats["protocols"].append(protocol)
    route, _, query = path.partition("?")
    if route == "/json":
        return 200, "application/json", [b'{"kind":"Namespace","metadata":{"name":"over-' +
                                         protocol.encode() + b'"}}']
    if route == "/large":
        mib = int(dict(p.split("=", 1) for p in query.split("&") if "=" in p).get("mib", "8"))
        return 200, "application/json", [large_body(mib)]
    if route == "/log":
        def pieces():
            for i in range(5):
                yield ('{"msg":"line %d"}\n' % i).encode()
                yield 0.05
        return 200, "text/plain", pieces()
    if route == "/endless":
        def forever():
            block = b"x" * CHUNK
            while True:
                with stats_lock:
                    if stats["endlessSent"] >= ENDLESS_GUARD:
                        return
                    stats["endlessSent"] += len(block)
                yield block
        return 200, "application/json", forever()
    if route == "/stats":
        with stats_lock:
            return 200, "application/json", [json.dumps(stats).encode()]
    return 404, "application/json", [status(404, "NotFound", "the server could not find the requested resource")]


def serve_h1(conn):
    f = conn.makefile("rb")
    while True:
        line = f.readline()
        if not line:
            return
        method, path, _ = line.decode().split(" ", 2)
        while f.readline() not in (b"\r\n", b"\n", b""):
            pass
        code, ctype, pieces = answer(path, "http/1.1")
        conn.sendall(("HTTP/1.1 %d X\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                      % (code, ctype)).encode())
        for piece in pieces:
            if isinstance(piece, float) or isinstance(piece, int):
                time.sleep(piece)
                continue
            conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        conn.sendall(b"0\r\n\r\n")


class H2Stream:
    def __init__(self, pieces):
        self.pieces = iter(pieces)
        self.pending = b""
        self.wait_until = 0.0
        self.done = False


def flush(conn, h2c):
    """Sends what the connection has queued, blocking meanwhile; False once
    the client has gone."""
    out = h2c.data_to_send()
    if out:
        try:
            conn.setblocking(True)
            conn.sendall(out)
            conn.setblocking(False)
        except OSError:
            return False
    return True


def serve_h2(conn):
    h2c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    h2c.initiate_connection()
    conn.sendall(h2c.data_to_send())
    streams = {}
    conn.setblocking(False)
    while True:
        # Sleep only while no stream can move: each waits for its next
        # piece's time or for the client to open its flow-control window.
        now = time.monotonic()
        timeout = 0.5
        for sid, s in streams.items():
            if s.pending or s.wait_until <= now:
                if h2c.local_flow_control_window(sid) > 0:
                    timeout = 0.0
            else:
                timeout = min(timeout, s.wait_until - now)
        readable, _, _ = select.select([conn], [], [], timeout)
        if readable:
            try:
                data = conn.recv(65536)
            except ssl.SSLWantReadError:
                data = None
            except OSError:
                return
            if data == b"":
                return
            if data:
                for event in h2c.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        headers = dict(event.headers)
                        code, ctype, pieces = answer(headers.get(":path", "/"), "h2")
                        h2c.send_headers(event.stream_id, [(":status", str(code)), ("content-type", ctype)])
                        streams[event.stream_id] = H2Stream(pieces)
                    elif isinstance(event, (h2.events.StreamReset, h2.events.StreamEnded)):
                        if isinstance(event, h2.events.StreamReset):
                            streams.pop(event.stream_id, None)
                    elif isinstance(event, h2.events.ConnectionTerminated):
                        return
        now = time.monotonic()
        for sid, s in list(streams.items()):
            while not s.done:
                if not s.pending:
                    if s.wait_until > now:
                        break
                    try:
                        piece = next(s.pieces)
                    except StopIteration:
                        s.done = True
                        h2c.end_stream(sid)
                        streams.pop(sid)
                        break
                    if isinstance(piece, (int, float)):
                        s.wait_until = now + piece
                        break
                    s.pending = piece
                window = min(h2c.local_flow_control_window(sid), h2c.max_outbound_frame_size)
                if window <= 0:
                    break
                h2c.send_data(sid, s.pending[:window])
                s.pending = s.pending[window:]
                if not flush(conn, h2c):
                    return
        if not flush(conn, h2c):
            return


def handle(raw, context, alpn):
    try:
        conn = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    try:
        if conn.selected_alpn_protocol() == "h2":
            serve_h2(conn)
        elif alpn == "http/1.1":
            serve_h1(conn)
    except (OSError, ValueError, h2.exceptions.ProtocolError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--alpn", choices=["h2", "http/1.1"], default="h2")
    args = p.parse_args()
    certificate = write_certificates(args.dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(certificate)
    context.set_alpn_protocols([args.alpn])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    ready = os.path.join(args.dir, "ready")
    with open(ready + ".tmp", "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(ready + ".tmp", ready)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=handle, args=(raw, context, args.alpn), daemon=True).start()


if __name__ == "__main__":
    main()
