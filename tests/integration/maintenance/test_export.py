"""export against the seeded simulator's crypto service: the written file
opens with the passphrase to the service's own key set."""

import base64
import os
import stat
import unittest

from maintenance_harness import Sim, Workspace, skip_reason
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
        if result.returncode != 0 and "terminal" in (result.stdout + result.stderr).lower():
            self.skipTest("the passphrase prompt needs a terminal: " + result.stderr.strip())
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


if __name__ == "__main__":
    unittest.main()
