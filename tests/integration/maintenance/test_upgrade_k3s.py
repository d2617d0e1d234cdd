"""upgrade k3s with real commands in a sandbox: the installation lives in a
temporary --install-dir, downloads come from a local HTTP server on
127.0.0.1, and systemctl is a fake on PATH that records its arguments. The
machine's own k3s paths and systemd are never touched."""

import hashlib
import http.server
import os
import shutil
import threading
import time
import unittest

from maintenance_harness import Sim, Workspace, skip_reason

OLD_K3S = "#!/bin/sh\necho 'k3s version v1.29.0+k3s1 (old)'\n"
NEW_K3S = "#!/bin/sh\necho 'k3s version v1.31.2+k3s1 (new)'\n"


def host_reason():
    reason = skip_reason()
    if reason:
        return reason
    for path in ("/usr/local/bin/kubectl", "/usr/local/bin/k3s"):
        if os.path.exists(path):
            return "this host has %s, which upgrade k3s would prefer over the sandbox" % path
    if not shutil.which("curl"):
        return "curl is not installed"
    return None


class Files(http.server.BaseHTTPRequestHandler):
    files = {}
    stall = None  # a path whose answer stops after a few bytes

    def do_GET(self):
        if self.path == self.stall:
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"#!/bin/sh\n")
            self.wfile.flush()
            time.sleep(30)
            return
        body = self.files.get(self.path)
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipIf(host_reason(), host_reason() or "")
class UpgradeK3s(unittest.TestCase):
    def setUp(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        base = "http://127.0.0.1:%d/release" % self.server.server_address[1]

        self.sim = Sim(seed="appliance")
        self.addCleanup(self.sim.stop)
        self.ws = Workspace(self.sim, "  timeoutSeconds: 3\nkubernetes:\n  k3sinstallurl: %s\n" % base)
        Files.stall = None
        self.addCleanup(self.ws.remove)

        # An installation directory with a space and a quote in its name.
        self.install = self.ws.path("my \"edge\" dir")
        self.bin = os.path.join(self.install, "brevinode", "bin")
        os.makedirs(self.bin)
        self.write(os.path.join(self.bin, "kubectl"), "#!/bin/sh\n")
        self.write(os.path.join(self.bin, "k3s"), OLD_K3S)

        self.fakes = self.ws.path("fakebin")
        os.makedirs(self.fakes)
        self.calls = self.ws.path("systemctl.calls")
        self.write(os.path.join(self.fakes, "systemctl"),
                   "#!/bin/sh\necho \"$@\" >> '%s'\n" % self.calls)
        self.env = {"PATH": self.fakes + os.pathsep + os.environ.get("PATH", "")}

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def serve(self, listed_digest):
        Files.files = {
            "/release/k3s": NEW_K3S.encode(),
            "/release/sha256sum-amd64.txt": (
                "%s  k3s-airgap-images-amd64.tar\n%s  k3s\n" % ("0" * 64, listed_digest)).encode(),
        }

    def systemctl_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_verified_download_replaces_k3s_and_restarts_the_service(self):
        self.serve(hashlib.sha256(NEW_K3S.encode()).hexdigest())
        result = self.ws.run("upgrade", "k3s", "--install-dir", self.install, env=self.env)
        out = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, out)
        self.assertIn("Current version of k3s - v1.29.0", out)
        self.assertIn("Upgraded version of k3s - v1.31.2", out)
        with open(os.path.join(self.bin, "k3s")) as f:
            self.assertEqual(f.read(), NEW_K3S)
        self.assertEqual(self.systemctl_calls(), ["stop k3s", "start k3s"])

    def test_the_replaced_k3s_is_kept_as_previous(self):
        self.serve(hashlib.sha256(NEW_K3S.encode()).hexdigest())
        result = self.ws.run("upgrade", "k3s", "--install-dir", self.install, env=self.env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(os.path.join(self.bin, "k3s.previous")) as f:
            self.assertEqual(f.read(), OLD_K3S)
        self.assertEqual(sorted(os.listdir(self.bin)), ["k3s", "k3s.previous", "kubectl"])
        self.assertFalse([n for n in os.listdir(self.ws.dir) if n.startswith(("k3s", "sha256"))])

    def test_every_failure_changes_nothing_and_says_why(self):
        """Each refusal or failed step: exit status 1 with its reason, the
        installed k3s as it was, no download left, no restart."""
        good = hashlib.sha256(NEW_K3S.encode()).hexdigest()
        other = self.ws.path("elsewhere")
        cases = [
            # name, listed digest, path not served, path that stalls,
            # installation directory, k3s installed, message, text not said
            ("download refused", good, "/release/k3s", None, self.install, True,
             "error downloading latest Brevinode cluster", "checksum"),
            ("download stalled", good, None, "/release/k3s", self.install, True,
             "error downloading latest Brevinode cluster", "checksum"),
            ("checksum mismatch", "f" * 64, None, None, self.install, True,
             "downloaded k3s does not match its published checksum", None),
            # Without bin there is no kubectl there either: no installation.
            ("installation directory without bin", good, None, None, other, True,
             "Brevinode installation not found", None),
            ("no installation", "f" * 64, None, None, self.install, False,
             "Brevinode installation not found", None),
        ]
        os.makedirs(os.path.join(other, "brevinode"))
        for name, digest, missing, stall, install, installed, message, not_said in cases:
            with self.subTest(name):
                shutil.rmtree(self.bin, ignore_errors=True)
                if installed:
                    os.makedirs(self.bin)
                    self.write(os.path.join(self.bin, "kubectl"), "#!/bin/sh\n")
                    self.write(os.path.join(self.bin, "k3s"), OLD_K3S)
                if os.path.exists(self.calls):
                    os.remove(self.calls)
                self.serve(digest)
                if missing:
                    del Files.files[missing]
                Files.stall = stall
                started = time.monotonic()
                result = self.ws.run("upgrade", "k3s", "--install-dir", install, env=self.env, timeout=60)
                took = time.monotonic() - started
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("Error: ", result.stderr)
                self.assertIn(message, result.stderr)
                if not_said:
                    self.assertNotIn(not_said, result.stderr)
                if stall:
                    # The stalled download never ends by itself.
                    self.assertLess(took, 25)
                if installed:
                    with open(os.path.join(self.bin, "k3s")) as f:
                        self.assertEqual(f.read(), OLD_K3S)
                self.assertFalse(os.path.exists(os.path.join(other, "brevinode", "bin")))
                self.assertFalse([n for n in os.listdir(self.ws.dir) if n.startswith(("k3s", "sha256"))])
                self.assertEqual(self.systemctl_calls(), [])

if __name__ == "__main__":
    unittest.main()
