"""export against the seeded simulator's crypto service: the written file
opens with the passphrase to the service's own key set."""

import base64
import os
import stat
import subprocess
import time
import unittest

from maintenance_harness import BREVCTL, Sim, Workspace, skip_reason
from simharness import decrypt_dek_file

PASSPHRASE = "a passphrase of 30 characters!"


@unittest.skipIf(skip_reason(), skip_reason() or "")
class Export(unittest.TestCase):
    def setUp(self):
        self.sim = Sim(seed="appliance", extra_args=["--dek-keys", "3"])
        self.addCleanup(self.sim.stop)
        self.ws = Workspace(self.sim)
        self.addCleanup(self.ws.remove)

    def test_export_replaces_the_file_with_the_services_answer(self):
        target = self.ws.path("keys.pem")
        with open(target, "w") as f:
            f.write("stale key material " * 500)  # longer than any export
        os.chmod(target, 0o644)

        result = self.ws.run("export", "--file", target, "--passphrase", PASSPHRASE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Successfully exported Data Encryption Key set into file " + target,
                      result.stdout + result.stderr)
        with open(target, "rb") as f:
            pem = f.read()
        self.assertTrue(pem.startswith(b"-----BEGIN DATA ENCRYPTION KEY SET-----"), pem[:80])
        self.assertTrue(pem.rstrip().endswith(b"-----END DATA ENCRYPTION KEY SET-----"), pem[-80:])
        self.assertNotIn(b"stale", pem)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)

        plain, _, body = decrypt_dek_file(pem, PASSPHRASE)
        state = self.sim.control("GET", "appliance")
        self.assertEqual(plain, base64.b64decode(state["dekSet"]))
        self.assertEqual(len(body), 12 + 16 + 96 * 3)

        logs = ""
        for root, _, files in os.walk(self.ws.dir):
            for name in files:
                if name.endswith(".log"):
                    with open(os.path.join(root, name), errors="replace") as f:
                        logs += f.read()
        self.assertNotIn(PASSPHRASE, logs + result.stdout + result.stderr)

    def test_passphrase_prompt_with_confirmation(self):
        target = self.ws.path("prompted.pem")
        result = self.ws.run("export", "--file", target, input=PASSPHRASE + "\n" + PASSPHRASE + "\n")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(target, "rb") as f:
            plain, _, _ = decrypt_dek_file(f.read(), PASSPHRASE)
        self.assertEqual(plain, base64.b64decode(self.sim.control("GET", "appliance")["dekSet"]))

    def test_refusals_leave_the_target_untouched(self):
        target = self.ws.path("old.pem")
        with open(target, "w") as f:
            f.write("old export")
        for passphrase in ("13 characters", "x" * 65):
            result = self.ws.run("export", "--file", target, "--passphrase", passphrase)
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("Error: passphrase length should be between 14-64 characters", result.stderr)

        for status in (403, 500):
            fault = self.sim.control("POST", "faults", {"path": "*/proxy/v1/encryptionkeys", "status": status}, expect=201)
            result = self.ws.run("export", "--file", target, "--passphrase", PASSPHRASE)
            self.sim.control("DELETE", "faults/%s" % fault["id"])
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("Error: failed to export DEK", result.stderr)
        with open(target) as f:
            self.assertEqual(f.read(), "old export")
        self.assertFalse([n for n in os.listdir(self.ws.dir) if n.startswith("old.pem.")])

        missing = self.ws.run("export", "--passphrase", PASSPHRASE)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("file", missing.stderr)

    def test_an_answer_that_is_not_a_key_set_replaces_nothing(self):
        target = self.ws.path("keys.pem")
        with open(target, "w") as f:
            f.write("earlier export")
        for body in ("", "<html><body>Sign in to continue</body></html>"):
            fault = self.sim.control("POST", "faults", {"path": "*/proxy/v1/encryptionkeys", "status": 200,
                                                        "body": body, "contentType": "text/html"}, expect=201)
            result = self.ws.run("export", "--file", target, "--passphrase", PASSPHRASE)
            self.sim.control("DELETE", "faults/%s" % fault["id"])
            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
            self.assertIn("Error: the crypto service's answer is not an exported Data Encryption Key set "
                          "(no key-set PEM block); nothing was written", result.stderr)
            with open(target) as f:
                self.assertEqual(f.read(), "earlier export")
        self.assertEqual(sorted(os.listdir(self.ws.dir)), ["config.yaml", "home", "keys.pem", "logs"])

    def test_targets_that_are_not_regular_files_are_refused(self):
        real = self.ws.path("real.pem")
        with open(real, "w") as f:
            f.write("earlier export")
        link = self.ws.path("link.pem")
        os.symlink(real, link)
        fifo = self.ws.path("fifo")
        os.mkfifo(fifo)
        device = self.ws.path("null")
        try:
            os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except OSError:
            device = None  # no device nodes here; the directory and FIFO cases still run
        os.mkdir(self.ws.path("dir"))
        cases = [(link, "is a symbolic link (to %s); name the file itself" % real),
                 (fifo, "is not a regular file"),
                 (self.ws.path("dir"), "is not a regular file"),
                 ("", "Error: --file is empty; name the file to write the exported keys to"),
                 (self.ws.path("missing", "k.pem"), "directory %s does not exist" % self.ws.path("missing"))]
        if device:
            cases.append((device, "is not a regular file"))
        self.sim.control("DELETE", "requests")
        for target, message in cases:
            with self.subTest(target=target):
                result = self.ws.run("export", "--file", target, "--passphrase", PASSPHRASE)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
        self.assertTrue(os.path.islink(link))
        with open(real) as f:
            self.assertEqual(f.read(), "earlier export")
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        if device:
            self.assertTrue(stat.S_ISCHR(os.lstat(device).st_mode))
        # Refused before the keys were asked for.
        counts = self.sim.control("GET", "requests")["counts"]
        self.assertFalse([k for k in counts if "encryptionkeys" in k], counts)

    def test_the_passphrase_leaves_the_process_list_while_export_runs(self):
        self.sim.control("POST", "faults", {"path": "*/proxy/v1/encryptionkeys", "delay": 3}, expect=201)
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
        env["HOME"] = self.ws.home
        proc = subprocess.Popen([BREVCTL, "export", "--file", self.ws.path("k.pem"), "--passphrase", PASSPHRASE],
                                cwd=self.ws.dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        try:
            seen = None
            deadline = time.time() + 30
            while time.time() < deadline and proc.poll() is None:
                if any(r["path"].endswith("/proxy/v1/encryptionkeys")
                       for r in self.sim.control("GET", "requests")["requests"]):
                    with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
                        seen = f.read()
                    break
                time.sleep(0.05)
        finally:
            output = proc.communicate(timeout=60)[0]
        self.assertIsNotNone(seen, output)
        self.assertNotIn(PASSPHRASE.encode(), seen)
        self.assertIn(b"--passphrase\0" + b"x" * len(PASSPHRASE), seen)
        self.assertEqual(proc.returncode, 0, output)

    def test_a_passphrase_that_is_not_utf8_gets_a_clear_error(self):
        target = self.ws.path("k.pem")
        result = subprocess.run([BREVCTL, "export", "--file", target, "--passphrase", b"caf\xe9 au lait passphrase"],
                                cwd=self.ws.dir, capture_output=True, env=dict(os.environ, HOME=self.ws.home),
                                timeout=120)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(b"Error: the passphrase is not valid UTF-8 text", result.stderr)
        self.assertNotIn(b"internal error", result.stderr)
        self.assertFalse(os.path.exists(target))


if __name__ == "__main__":
    unittest.main()
