"""Inputs a careless operator or another local user can put in the tool's way:
the real binary must refuse them with a clear error, quickly, and touch no
file it was steered to.

Environment: BREVCTL is the binary under test. Every run gets its own
temporary working directory, HOME and TMPDIR.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

BREVCTL = os.path.abspath(os.environ.get("BREVCTL", "build/brevctl"))
VICTIM_TEXT = "belongs to someone else\n"


@unittest.skipUnless(os.geteuid() == 0, "brevctl runs only as root")
class HostileInputsTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="brevctl-hostile-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.work = os.path.join(self.top, "work")
        self.home = os.path.join(self.top, "home")
        self.tmp = os.path.join(self.top, "tmp")
        for d in (self.work, self.home, self.tmp):
            os.mkdir(d)
        self.victim = os.path.join(self.top, "victim")
        with open(self.victim, "w") as f:
            f.write(VICTIM_TEXT)
        os.chmod(self.victim, 0o600)

    def write(self, path, text, mode=0o644):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def run_restart(self):
        env = dict(os.environ, HOME=self.home, TMPDIR=self.tmp, BREVCTL_TEST_LOCK_DIR=self.tmp)
        env.pop("SUDO_UID", None)
        return subprocess.run([BREVCTL, "restart"], cwd=self.work, env=env, capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)

    def test_refusals(self):
        # The configuration refusals are the configuration store's unit
        # tests (every case); one row here shows the binary's part: status
        # 1, the "Error: " line, nothing written.
        config = os.path.join(self.work, "config.yaml")
        log = os.path.join(self.work, "logs", "restart.log")
        record = os.path.join(self.home, ".brevinode")

        def config_others_may_write():
            self.write(config, "log:\n  directory: /etc\n", 0o666)

        def link_at_log():
            os.mkdir(os.path.dirname(log))
            os.symlink(self.victim, log)

        def fifo_as_record():
            os.mkfifo(record, 0o600)

        cases = [
            ("config others may write", config_others_may_write,
             f"Error: refusing to read {config}: other users can write to it (mode 0666); "
             f"remove their write access with chmod go-w {config}\n"),
            ("link at the log file", link_at_log,
             f"Error: failed to init logger: refusing to write the log file {log}: it is a "
             "symbolic link; remove it and run the command again\n"),
            ("FIFO as the installation record", fifo_as_record,
             f"Error: unable to read .brevinode file: read {record}: not a regular file\n"),
        ]
        for name, plant, error in cases:
            with self.subTest(name):
                for path in (config, record):
                    if os.path.lexists(path):
                        os.remove(path)
                shutil.rmtree(os.path.join(self.work, "logs"), ignore_errors=True)
                plant()
                result = self.run_restart()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith(error), result.stderr)
                with open(self.victim) as f:
                    self.assertEqual(f.read(), VICTIM_TEXT)
                self.assertEqual(os.stat(self.victim).st_mode & 0o777, 0o600)

    def test_record_with_empty_values_creates_no_null_directory(self):
        self.write(os.path.join(self.home, ".brevinode"), "logdir:\ninstalldir:\n", 0o600)
        self.run_restart()
        self.assertFalse(os.path.exists(os.path.join(self.work, "null")))
        self.assertTrue(os.path.exists(os.path.join(self.work, "logs", "restart.log")))


if __name__ == "__main__":
    unittest.main()
