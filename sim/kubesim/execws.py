"""Pod exec over WebSocket (v5.channel.k8s.io, v4.channel.k8s.io).

The command runs as a local process in a scratch directory of the pod; with
tty=true it gets a pseudo-terminal whose size follows the resize channel.
Channels: 0 stdin, 1 stdout, 2 stderr, 3 error (a Status when the command
ends), 4 resize; in v5 a message [255, n] closes the client's stream n."""

import base64
import fcntl
import hashlib
import json
import os
import pty
import signal
import struct
import subprocess
import termios
import threading

from . import errors

PROTOCOLS = ("v5.channel.k8s.io", "v4.channel.k8s.io")
_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
STDIN, STDOUT, STDERR, ERROR, RESIZE, CLOSE = 0, 1, 2, 3, 4, 255


class WebSocket:
    def __init__(self, rfile, wfile):
        self.rfile = rfile
        self.wfile = wfile
        self.wlock = threading.Lock()
        self.closed = False
        self.peer_closed = threading.Event()

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.rfile.read(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def read_message(self):
        """(opcode, payload) of the next data message; answers pings itself."""
        message, first_op = b"", None
        while True:
            b1, b2 = self._read_exact(2)
            fin, op = b1 & 0x80, b1 & 0x0F
            n = b2 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read_exact(8))[0]
            mask = self._read_exact(4) if b2 & 0x80 else None
            payload = self._read_exact(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            if op == 0x9:
                self.send(0xA, payload)
                continue
            if op == 0xA:
                continue
            if op == 0x8:
                self.peer_closed.set()
                return 0x8, payload
            if op != 0:
                first_op = op
            message += payload
            if fin:
                return first_op, message

    def send(self, opcode, payload):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([n])
        elif n < 65536:
            header += bytes([126]) + struct.pack(">H", n)
        else:
            header += bytes([127]) + struct.pack(">Q", n)
        with self.wlock:
            if self.closed and opcode != 0x8:
                return
            self.wfile.write(header + payload)
            self.wfile.flush()

    def send_channel(self, channel, data):
        self.send(0x2, bytes([channel]) + data)

    def close(self, code=1000):
        try:
            self.send(0x8, struct.pack(">H", code))
        except OSError:
            pass
        self.closed = True


class Execs:
    def __init__(self, sim, protocols=PROTOCOLS):
        self.sim = sim
        # What this server speaks: both, or v4 only as a 1.28 server.
        self.protocols = tuple(protocols)
        self.lock = threading.Lock()
        self.procs = {}   # pod uid -> set of Popen

    def kill_pod(self, ns, uid):
        with self.lock:
            procs = list(self.procs.pop(uid, ()))
        for p in procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass

    def kill_all(self):
        with self.lock:
            uids = list(self.procs)
        for uid in uids:
            self.kill_pod(None, uid)

    def serve(self, h, ns, name):
        sim = self.sim
        pods_rt = sim.registry.get("", "v1", "pods")
        pod = sim.store.get(pods_rt, ns, name)
        q = h.query_multi
        command = q.get("command") or []
        if not command:
            raise errors.bad_request("you must specify at least 1 command")
        containers = [c.get("name") for c in pod.get("spec", {}).get("containers") or []]
        container = (q.get("container") or [None])[-1]
        if not container:
            if len(containers) != 1:
                raise errors.bad_request("a container name must be specified for pod %s, choose one of: [%s]"
                                         % (name, " ".join(containers)))
            container = containers[0]
        if container not in containers:
            raise errors.bad_request("container %s is not valid for pod %s" % (container, name))
        status = next((c for c in pod.get("status", {}).get("containerStatuses") or []
                       if c.get("name") == container), {})
        if pod.get("status", {}).get("phase") != "Running" or "running" not in (status.get("state") or {}):
            raise errors.bad_request('container not found ("%s")' % container)
        flag = lambda k: (q.get(k) or ["false"])[-1] in ("true", "1")
        use_stdin, use_tty = flag("stdin"), flag("tty")
        use_stdout, use_stderr = flag("stdout"), flag("stderr") and not use_tty

        if h.headers.get("Upgrade", "").lower() != "websocket":
            raise errors.bad_request("Upgrade request required: this server speaks the %s WebSocket "
                                     "protocols" % ", ".join(self.protocols))
        offered = [p.strip() for p in (h.headers.get("Sec-WebSocket-Protocol") or "").split(",") if p.strip()]
        chosen = next((p for p in offered if p in self.protocols), None)
        if chosen is None:
            raise errors.bad_request("unable to upgrade connection: none of the requested subprotocols "
                                     "%s is supported (supported: %s)" % (offered, ", ".join(self.protocols)))
        key = h.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + _GUID).encode()).digest()).decode()
        h.status_code = 101
        h.send_response(101, "Switching Protocols")
        h.send_header("Upgrade", "websocket")
        h.send_header("Connection", "Upgrade")
        h.send_header("Sec-WebSocket-Accept", accept)
        h.send_header("Sec-WebSocket-Protocol", chosen)
        h.end_headers()
        h.wfile.flush()
        h.close_connection = True
        h.connection.settimeout(None)
        ws = WebSocket(h.rfile, h.wfile)
        ws.sock = h.connection
        self._run(ws, chosen, pod, command, use_stdin, use_stdout, use_stderr, use_tty)

    def _scratch(self, pod):
        md = pod["metadata"]
        d = os.path.join(self.sim.directory, "exec", md["namespace"], md["name"])
        os.makedirs(d, exist_ok=True)
        return d

    def _run(self, ws, protocol, pod, command, use_stdin, use_stdout, use_stderr, use_tty):
        cwd = self._scratch(pod)
        env = {"PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"), "HOME": cwd,
               "HOSTNAME": pod["metadata"]["name"], "TERM": "xterm" if use_tty else "dumb",
               "POD_NAMESPACE": pod["metadata"]["namespace"]}
        master = None
        try:
            if use_tty:
                master, slave = pty.openpty()
                proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                                        start_new_session=True, close_fds=True)
                os.close(slave)
            else:
                proc = subprocess.Popen(command, cwd=cwd, env=env,
                                        stdin=subprocess.PIPE if use_stdin else subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True)
        except OSError as e:
            msg = ('failed to exec in container: failed to start exec: OCI runtime exec failed: exec '
                   'failed: unable to start container process: exec: "%s": %s: unknown'
                   % (command[0], "executable file not found in $PATH" if isinstance(e, FileNotFoundError)
                      else e.strerror))
            self._finish(ws, {"metadata": {}, "status": "Failure", "message": msg}, reading=False)
            return
        uid = pod["metadata"]["uid"]
        with self.lock:
            self.procs.setdefault(uid, set()).add(proc)

        def pump(fd_or_file, channel):
            while True:
                try:
                    data = os.read(fd_or_file, 32768) if isinstance(fd_or_file, int) else fd_or_file.read1(32768)
                except OSError:
                    data = b""
                if not data:
                    return
                wanted = use_stdout if channel == STDOUT else use_stderr
                if wanted:
                    try:
                        ws.send_channel(channel, data)
                    except OSError:
                        return

        pumps = []
        if use_tty:
            pumps.append(threading.Thread(target=pump, args=(master, STDOUT), daemon=True))
        else:
            pumps.append(threading.Thread(target=pump, args=(proc.stdout, STDOUT), daemon=True))
            pumps.append(threading.Thread(target=pump, args=(proc.stderr, STDERR), daemon=True))
        for t in pumps:
            t.start()

        def reader():
            stdin_open = use_stdin
            try:
                while True:
                    op, data = ws.read_message()
                    if op == 0x8:
                        break
                    if not data:
                        continue
                    ch, payload = data[0], data[1:]
                    if ch == STDIN and stdin_open and payload:
                        try:
                            if use_tty:
                                os.write(master, payload)
                            else:
                                proc.stdin.write(payload)
                                proc.stdin.flush()
                        except OSError:
                            stdin_open = False
                    elif ch == RESIZE and use_tty:
                        try:
                            size = json.loads(payload)
                            fcntl.ioctl(master, termios.TIOCSWINSZ,
                                        struct.pack("HHHH", int(size.get("Height", 24)),
                                                    int(size.get("Width", 80)), 0, 0))
                        except (ValueError, OSError, AttributeError):
                            pass
                    elif ch == CLOSE and protocol.startswith("v5") and payload[:1] == bytes([STDIN]):
                        stdin_open = False
                        if use_tty:
                            try:
                                os.write(master, b"\x04")
                            except OSError:
                                pass
                        elif proc.stdin:
                            try:
                                proc.stdin.close()
                            except OSError:
                                pass
            except (EOFError, OSError, ValueError):
                ws.peer_closed.set()
            # The client went away or closed the connection: end the command.
            if proc.poll() is None and not ws.closed:
                try:
                    os.killpg(proc.pid, signal.SIGHUP)
                except OSError:
                    pass

        threading.Thread(target=reader, daemon=True).start()
        code = proc.wait()
        for t in pumps:
            t.join(2)
        with self.lock:
            self.procs.get(uid, set()).discard(proc)
        if master is not None:
            try:
                os.close(master)
            except OSError:
                pass
        if proc.stdin:
            try:
                proc.stdin.close()
            except OSError:
                pass
        if code == 0:
            status = {"metadata": {}, "status": "Success"}
        else:
            exit_code = code if code > 0 else 128 - code
            status = {"metadata": {}, "status": "Failure",
                      "message": "command terminated with non-zero exit code: error executing command "
                                 "[%s], exit code %d" % (" ".join(command), exit_code),
                      "reason": "NonZeroExitCode",
                      "details": {"causes": [{"reason": "ExitCode", "message": str(exit_code)}]}}
        self._finish(ws, status)

    def _finish(self, ws, status, reading=True):
        """Sends the outcome on the error channel and closes the WebSocket,
        waiting briefly for the client's close frame so that it sees an
        orderly end rather than a cut connection."""
        try:
            ws.send_channel(ERROR, json.dumps(status, separators=(",", ":")).encode())
            ws.close(1000)
        except OSError:
            return
        if reading:
            ws.peer_closed.wait(2)
            return
        try:
            ws.sock.settimeout(2)
            for _ in range(100):
                op, _ = ws.read_message()
                if op == 0x8:
                    break
        except (EOFError, OSError, ValueError):
            pass
