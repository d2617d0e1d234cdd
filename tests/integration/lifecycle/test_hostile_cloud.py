"""What an install does with a cloud service that misbehaves, a key file that
is no key file, and another run of its own: each ends within its limit with
exit status 1 and a clear message, spends at the cloud no more than the one
request it must, shows nothing raw on the terminal, keeps the code out of
the log, and leaves the single-instance lock free.

brevctl runs in the host sandbox (see lifecycle_harness); the service is
hostile_cloud.HostileCloud on 127.0.0.1. The cloud exchange's limits are
shortened through BREVCTL_TEST_CLOUD_LIMITS so the table runs in seconds."""

import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "sandbox"))

from hostile_cloud import CONTROL_MESSAGE, HostileCloud  # noqa: E402
from lifecycle_harness import BREVCTL, skip_reason  # noqa: E402
from sandbox import Sandbox  # noqa: E402

CODE = "PAIR-7d1e-hostile"
LIMITS = "connect=2000,tls=1000,lowspeed=1000,total=4000,body=1048576"


@unittest.skipIf(skip_reason(), skip_reason() or "")
class HostileCloudTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="brevctl-hostile-cloud-")
        cls.cloud = HostileCloud(cls.dir)
        cls.box = Sandbox()
        cls.box.start()
        cls.bundle = os.path.join(cls.dir, "bundle.pem")
        with open(cls.bundle, "w") as out:
            for path in (cls.box.ca_bundle, cls.cloud.ca_file):
                with open(path) as f:
                    out.write(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.box.stop()
        cls.cloud.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="run-", dir=self.dir)
        self.addCleanup(shutil.rmtree, self.work, True)
        self.cwd, self.home, self.tmp = (os.path.join(self.work, d) for d in ("cwd", "home", "tmp"))
        for d in (self.cwd, self.home, self.tmp):
            os.makedirs(d)
        # The k3s files come before the cloud is asked: from the sandbox's
        # download site.
        with open(os.path.join(self.cwd, "config.yaml"), "w") as f:
            f.write("kubernetes:\n  k3sinstallurl: %s\n" % self.box.site_url)

    def env(self, **extra):
        env = {"HOME": self.home, "TMPDIR": self.tmp, "BREVCTL_TEST_LOCK_DIR": self.tmp,
               "SSL_CERT_FILE": self.bundle, "CURL_CA_BUNDLE": self.bundle,
               "BREVCTL_TEST_CLOUD_LIMITS": LIMITS}
        env.update(extra)
        return env

    def install(self, *extra, env=None):
        return self.box.run([BREVCTL, "install", "--pairing-code", CODE, "--api-url", self.cloud.url,
                             "--force-proceed"] + list(extra), cwd=self.cwd, env=env or self.env(),
                            timeout=120)

    def assert_lock_free(self):
        lock = os.path.join(self.tmp, "brevctl.lock")
        if not os.path.exists(lock):
            return
        with open(lock) as f:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises while someone holds it

    def log_text(self):
        path = os.path.join(self.cwd, "logs", "install.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def test_hostile_answers(self):
        post = 'Error: Post "%s/v1/edgeinstances/registration": ' % self.cloud.url
        cases = [
            ("error body nested 20,000 deep", "deep-error",
             "Error: failed to register with the cloud, status: 400\n"),
            ("objects nested 100,000 deep", "deep-objects",
             "Error: the cloud's answer is not usable: JSON nested deeper than 512 levels\n"),
            ("an answer that never ends", "endless",
             post + "the answer is larger than 1048576 bytes\n"),
            ("no answer", "no-answer",
             post + "the exchange stalled: less than 1 byte per second over 1s\n"),
            ("a trickle", "trickle", post + "no complete answer within 4s (request time limit)\n"),
            ("a body shorter than promised", "short",
             post + "transfer closed with 989 bytes remaining to read\n"),
            ("TCP without TLS", "tls-silence", post + "net/http: TLS handshake timeout\n"),
            ("control characters in the message", "control",
             "Error: failed to register with the cloud, status: 400 message: "
             "\\x1b]0;owned\\a\\x1b[2K\\rinstall succeeded\n"),
            ("the code echoed", "echo",
             "Error: failed to register with the cloud, status: 400 message: code *** refused\n"),
        ]
        for name, mode, error in cases:
            with self.subTest(name):
                self.setUp()
                self.cloud.reset(mode)
                started = time.monotonic()
                result = self.install()
                took = time.monotonic() - started
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                # The cause, then what to do next.
                self.assertIn(error, result.stderr)
                # One registration at most, and none without TLS.
                self.assertEqual(len(self.cloud.registrations()), 0 if mode == "tls-silence" else 1)
                self.assertNotIn("\x1b", result.stderr)
                self.assertNotIn("\r", result.stderr)
                self.assertNotIn(CODE, result.stdout + result.stderr)
                self.assertNotIn(CODE, self.log_text())
                self.assertNotIn(CONTROL_MESSAGE, self.log_text())
                self.assert_lock_free()
                # Far below the product's own limits (30 s, 10 s, 5 min).
                self.assertLess(took, 60, name)

    def test_key_files_that_are_no_key_files(self):
        dev_zero_link = os.path.join(self.cwd, "zero.pem")
        os.symlink("/dev/zero", dev_zero_link)
        fifo = os.path.join(self.cwd, "keys.fifo")
        os.mkfifo(fifo, 0o600)
        begins = os.path.join(self.cwd, "begins.pem")
        with open(begins, "w") as f:
            f.write("-----BEGIN DATA ENCRYPTION KEY SET-----\n" * 25000)
        self.cloud.reset("echo")
        cases = [
            ("a FIFO", fifo, "Error: read %s: not a regular file\n" % fifo),
            ("/dev/zero", "/dev/zero", "Error: read /dev/zero: not a regular file\n"),
            ("a link to /dev/zero", dev_zero_link, "Error: read %s: not a regular file\n" % dev_zero_link),
            ("a file of BEGIN lines", begins, "Error: failed to decode PEM block for private key\n"),
        ]
        for name, path, error in cases:
            with self.subTest(name):
                result = self.install("--dek", path, "--passphrase", "pass phrase")
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(error, result.stderr)
                self.assertEqual(self.cloud.registrations(), [], "nothing is spent for a bad key file")
                self.assert_lock_free()

    def test_two_runs_with_different_temporary_directories_share_one_lock(self):
        self.cloud.reset("no-answer")
        # Neither run moves the lock: both use the fixed place (the
        # sandbox's own /run), whatever TMPDIR says.
        slow = self.env(BREVCTL_TEST_CLOUD_LIMITS="lowspeed=20000,total=30000")
        del slow["BREVCTL_TEST_LOCK_DIR"]
        first = subprocess.Popen(
            self.box.command([BREVCTL, "install", "--pairing-code", CODE, "--api-url", self.cloud.url,
                              "--force-proceed"], cwd=self.cwd),
            env=self.box.env(slow), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL, text=True, start_new_session=True)
        self.addCleanup(self._end, first)
        deadline = time.monotonic() + 120
        while not self.cloud.registrations() and time.monotonic() < deadline and first.poll() is None:
            time.sleep(0.1)
        self.assertEqual(len(self.cloud.registrations()), 1, "the first run reached the cloud")
        other_tmp = os.path.join(self.work, "other-tmp")
        os.makedirs(other_tmp)
        other = self.env(TMPDIR=other_tmp)
        del other["BREVCTL_TEST_LOCK_DIR"]
        second = self.install(env=other)
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertIn("Error: detected there is another instance of brevctl running currently, exiting\n",
                      second.stderr)
        self.assertEqual(len(self.cloud.registrations()), 1, "the second run spent nothing")

    def _end(self, proc):
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
        proc.communicate()


if __name__ == "__main__":
    unittest.main()
