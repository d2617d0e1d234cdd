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

    def test_failed_or_stalled_downloads_change_nothing(self):
        cases = [("missing", None, "error downloading latest Brevinode cluster"),
                 ("stalled", "/release/k3s", "error downloading latest Brevinode cluster")]
        for name, stall, message in cases:
            with self.subTest(name):
                self.serve(hashlib.sha256(NEW_K3S.encode()).hexdigest())
                if name == "missing":
                    del Files.files["/release/k3s"]
                Files.stall = stall
                started = time.monotonic()
                result = self.ws.run("upgrade", "k3s", "--install-dir", self.install, env=self.env, timeout=60)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("Error: " + message, result.stderr)
                self.assertNotIn("checksum", result.stderr)
                self.assertLess(time.monotonic() - started, 25)
                with open(os.path.join(self.bin, "k3s")) as f:
                    self.assertEqual(f.read(), OLD_K3S)
                self.assertFalse([n for n in os.listdir(self.ws.dir) if n.startswith(("k3s", "sha256"))])
                self.assertEqual(self.systemctl_calls(), [])

    def test_an_installation_directory_without_bin_is_refused_before_downloading(self):
        self.serve(hashlib.sha256(NEW_K3S.encode()).hexdigest())
        other = self.ws.path("elsewhere")
        os.makedirs(os.path.join(other, "brevinode"))
        result = self.ws.run("upgrade", "k3s", "--install-dir", other, env=self.env)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertFalse(os.path.exists(os.path.join(other, "brevinode", "bin")))
        self.assertFalse(os.path.exists(self.ws.path("k3s")))
        self.assertEqual(self.systemctl_calls(), [])

    def test_checksum_mismatch_leaves_the_installed_k3s_untouched(self):
        self.serve("f" * 64)
        result = self.ws.run("upgrade", "k3s", "--install-dir", self.install, env=self.env)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Error: downloaded k3s does not match its published checksum", result.stderr)
        with open(os.path.join(self.bin, "k3s")) as f:
            self.assertEqual(f.read(), OLD_K3S)
        self.assertEqual(self.systemctl_calls(), [])
        self.assertFalse(os.path.exists(self.ws.path("k3s")))

    def test_no_installation_downloads_nothing(self):
        self.serve("f" * 64)
        shutil.rmtree(self.bin)
        result = self.ws.run("upgrade", "k3s", "--install-dir", self.install, env=self.env)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Error: Brevinode installation not found", result.stderr)
        self.assertFalse(os.path.exists(self.ws.path("k3s")))


if __name__ == "__main__":
    unittest.main()
