"""HTTPS start-up shared by the simulators: the server's TLS context, a
listener on 127.0.0.1, the ready file a test waits for, and a clean stop
on SIGTERM or SIGINT."""

import os
import signal
import ssl
import sys
import threading


def tls_context(cert_file, key_file, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert_file, key_file)
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def clear_ready(directory):
    """Removes a ready file left by an earlier run, so that a waiting test
    never mistakes it for this one's; returns its path."""
    ready = os.path.join(directory, "ready")
    if os.path.exists(ready):
        os.unlink(ready)
    return ready


def serve(name, port, make_server, ready, on_listening):
    """Listens with make_server(("127.0.0.1", port)), serves on a thread,
    calls on_listening(port) (which writes what a test needs besides the
    ready file and returns the line to print), writes the port to `ready`,
    then serves until SIGTERM or SIGINT and removes `ready` again. Returns
    the process's exit status."""
    try:
        httpd = make_server(("127.0.0.1", port))
    except OSError as e:
        print("%s: cannot listen on 127.0.0.1:%d: %s" % (name, port, e.strerror), file=sys.stderr)
        return 1
    port = httpd.server_address[1]
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.2},
                              name="serve", daemon=True)
    thread.start()
    line = on_listening(port)
    # Written aside and renamed, so that a reader never sees the file
    # before its port is in it.
    partial = ready + ".partial"
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    with os.fdopen(fd, "w") as f:
        f.write("%d\n" % port)
    os.rename(partial, ready)
    print(line, flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    while not stop.wait(0.5):
        pass
    httpd.shutdown()
    httpd.server_close()
    thread.join(5)
    try:
        os.unlink(ready)
    except OSError:
        pass
    return 0
