"""The preflight command on this host: the plain-text report, its refusals,
and the interactive report driven in tmux."""

import os
import re
import shutil
import subprocess
import time
import unittest

from preflight_harness import BREVCTL, SETPRIV, NotFoundHandler, PreflightCase

TMUX = shutil.which("tmux")

TITLE = " " * 33 + "Brevinode Preflight Checks" + " " * 32


class PreflightCommand(PreflightCase):
    @unittest.skipUnless(os.geteuid() == 0, "the preflight needs root")
    def test_plain_text_report_lists_every_check_and_exits_zero(self):
        port = self.start_api_server()
        NotFoundHandler.requests.clear()
        result = self.run_brevctl("preflight", "--text", "--api-url", f"https://127.0.0.1:{port}")
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        self.assertIn(TITLE, output)
        summary = re.search(r"\((\d+) - error, (\d+) - warning, (\d+) - success\)", output)
        self.assertIsNotNone(summary, output)
        counts = [int(n) for n in summary.groups()]
        lines = [line for line in output.splitlines() if "\t:\t" in line]
        self.assertIn(len(lines), (15, 16), output)
        self.assertEqual(sum(counts), len(lines))
        # Failures first, then warnings, then passes.
        icons = [line.split("\t:\t")[0] for line in lines]
        order = [0 if "\u2718" in i else 1 if "\u2015" in i else 2 for i in icons]
        self.assertEqual(order, sorted(order), output)
        self.assertEqual(order.count(0), counts[0])
        # A 404 from the API's socket path still counts as a connection.
        self.assertTrue(any("SaaS API URL Connection" in line and
                            f"The connection to https://127.0.0.1:{port}/system/socket2 was successfully established"
                            in line for line in lines), output)
        self.assertIn("/system/socket2", NotFoundHandler.requests)

    @unittest.skipUnless(SETPRIV and os.geteuid() == 0, "needs setpriv and root to drop privileges")
    def test_other_users_are_refused_before_any_check(self):
        os.chmod(self.dir, 0o777)
        os.chmod(self.work, 0o777)
        result = self.run_brevctl("preflight", "--text", user=65534)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: brevctl must be run with root privileges\n")
        self.assertNotIn("Running preflight checks", result.stdout)
        self.assertEqual(os.listdir(self.work), [])

    def test_plain_http_api_url_is_refused(self):
        result = self.run_brevctl("preflight", "--text", "--api-url", "http://api.example.test")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "Error: Invalid API URL format, must start with https://\n")

    @unittest.skipUnless(TMUX, "tmux is not installed")
    @unittest.skipUnless(os.geteuid() == 0, "the preflight needs root")
    def test_interactive_report_in_tmux(self):
        session = f"preflight-it-{os.getpid()}"
        status_file = os.path.join(self.dir, "status")
        command = f"cd {self.work} && HOME={self.home} {os.path.abspath(BREVCTL)} preflight; echo $? > {status_file}"
        subprocess.run([TMUX, "new-session", "-d", "-s", session, "-x", "120", "-y", "40", command], check=True)
        self.addCleanup(subprocess.run, [TMUX, "kill-session", "-t", session], capture_output=True)

        def screen():
            return subprocess.run([TMUX, "capture-pane", "-p", "-t", session], capture_output=True,
                                  text=True).stdout

        def wait_for(predicate, timeout=60):
            deadline = time.time() + timeout
            while time.time() < deadline:
                text = screen()
                if predicate(text):
                    return text
                time.sleep(0.2)
            self.fail("screen never showed what was expected:\n" + screen())

        first = wait_for(lambda s: "CHECKS" in s and "DETAILS" in s)
        self.assertIn("Brevinode Preflight Checks", first)
        self.assertIn("(q) quit", first)
        self.assertIn("(a)", first)
        self.assertIn("Quit", first)
        second_item = re.search(r"\(b\)\s+\S+\s+(.+?)\s*(\u2502|$)", first, re.M)
        self.assertIsNotNone(second_item, first)
        subprocess.run([TMUX, "send-keys", "-t", session, "b"], check=True)
        title = second_item.group(1).strip()
        wait_for(lambda s: s.count(title) >= 2)
        subprocess.run([TMUX, "send-keys", "-t", session, "q"], check=True)
        deadline = time.time() + 20
        while not os.path.exists(status_file) and time.time() < deadline:
            time.sleep(0.1)
        with open(status_file) as f:
            self.assertEqual(f.read().strip(), "0")


if __name__ == "__main__":
    unittest.main()
