"""update security with a registries file in a temporary directory and a
fake systemctl on PATH that records its arguments; the machine's own k3s
and systemd are never touched."""

import os
import stat
import unittest

from maintenance_harness import Sim, Workspace, skip_reason


@unittest.skipIf(skip_reason(), skip_reason() or "")
class UpdateSecurity(unittest.TestCase):
    def setUp(self):
        self.sim = Sim(seed="appliance")
        self.addCleanup(self.sim.stop)

    def workspace(self, registry, systemctl_status=0):
        ws = Workspace(self.sim, "brev:\n  privateRegistryURL: '%s'\n" % registry.replace("'", "''"))
        self.addCleanup(ws.remove)
        fakes = ws.path("fakebin")
        os.makedirs(fakes)
        calls = ws.path("systemctl.calls")
        with open(os.path.join(fakes, "systemctl"), "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> '%s'\nexit %d\n" % (calls, systemctl_status))
        os.chmod(os.path.join(fakes, "systemctl"), 0o755)
        env = {"PATH": fakes + os.pathsep + os.environ.get("PATH", "")}
        target = ws.path("registries.yaml")
        with open(target, "w") as f:
            f.write("mirrors: {}  # the earlier file\n")
        return ws, env, target, calls

    def test_address_with_scheme_and_slash_is_normalised_and_the_old_file_kept(self):
        ws, env, target, calls = self.workspace("https://mirror.corp.example:5000/")
        result = ws.run("update", "security", "--registries-file", target, env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(target) as f:
            text = f.read()
        self.assertIn('- "https://mirror.corp.example:5000"\n', text)
        self.assertNotIn("https://https://", text)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
        with open(target + ".previous") as f:
            self.assertEqual(f.read(), "mirrors: {}  # the earlier file\n")
        with open(calls) as f:
            self.assertEqual(f.read().splitlines(), ["stop k3s", "start k3s"])

    def test_an_address_that_would_alter_the_file_is_refused(self):
        ws, env, target, calls = self.workspace('mirror.example"\n  "*":\n    endpoint: ["https://evil.example')
        result = ws.run("update", "security", "--registries-file", target, env=env)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Error: invalid registry address", result.stderr)
        with open(target) as f:
            self.assertEqual(f.read(), "mirrors: {}  # the earlier file\n")
        self.assertFalse(os.path.exists(calls))

    def test_a_failed_restart_names_the_log_file(self):
        ws, env, target, calls = self.workspace("mirror.corp.example", systemctl_status=1)
        result = ws.run("update", "security", "--registries-file", target, env=env)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("see %s for details" % ws.path("logs", "security.log"), result.stderr)
        self.assertIn("the previous registries file is kept as %s.previous" % target, result.stderr)


if __name__ == "__main__":
    unittest.main()
