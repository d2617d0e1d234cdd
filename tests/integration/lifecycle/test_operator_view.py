"""What an operator sees around an installation, inside the host sandbox:
status before and after, the preflight's failed checks by name, the guard
that keeps --force-proceed from installing over an active appliance,
output without cursor movement in a pipe and without colour under
NO_COLOR, a terminal (tmux) that still gets the progress bar, and the
uninstall's log that outlives the installation directory it removes."""

import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

from lifecycle_harness import BREVCTL, Host, output, skip_reason

INSTALL_ROOT = "/opt/brevctl-operator-view"
INSTALL_DIR = INSTALL_ROOT + "/brevinode"
# What moves the cursor or draws in place: the progress bar's and the
# cursor's moves, erasing a line, the spinner's hidden cursor, a carriage
# return that redraws a line.
CURSOR = re.compile(r"\x1b\[[0-9]+[AB]|\x1b\[2?K|\x1b\[\?25[lh]|\r(?!\n)")
NAMED_FAILURE = re.compile(r"^ERRO   failed:  .+ \([a-z0-9-]+\): .+$", re.M)
REINSTALL_REFUSAL = ("Error: Brevinode is installed and its appliance is active: installing over it "
                     "registers the host with the cloud again and replaces the running appliance, "
                     "whose cloud registration and data in the cluster are lost. Remove it in the web "
                     "console and run 'brevctl uninstall' first, or add --reinstall to install over it "
                     "all the same\n")


def tmux_skip_reason():
    return None if shutil.which("tmux") else "tmux is not installed"


class Tmux:
    """A private tmux server whose one pane runs a command on a terminal of
    120 columns; every byte the command writes to it is kept."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="brevctl-tmux-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.socket = os.path.join(self.dir, "socket")
        test.addCleanup(self.tmux, "kill-server")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), capture_output=True,
                              text=True, timeout=30)

    def run(self, argv, env, timeout=300):
        """(exit status, bytes written to the terminal)"""
        script = os.path.join(self.dir, "run.sh")
        status = os.path.join(self.dir, "status")
        raw = os.path.join(self.dir, "raw")
        assignments = " ".join(shlex.quote("%s=%s" % kv) for kv in sorted(env.items()))
        with open(script, "w") as f:
            # The pane waits for a key until its output is being kept.
            f.write("read go\nenv -i %s %s\necho $? > %s\n"
                    % (assignments, " ".join(shlex.quote(a) for a in argv), shlex.quote(status)))
        started = self.tmux("new-session", "-d", "-s", "op", "-x", "120", "-y", "40", "sh " + script)
        if started.returncode != 0:
            raise AssertionError("tmux did not start: " + started.stderr)
        self.tmux("pipe-pane", "-t", "op", "-o", "cat > " + shlex.quote(raw))
        time.sleep(0.3)
        self.tmux("send-keys", "-t", "op", "Enter")
        deadline = time.monotonic() + timeout
        while not self._read(status):
            if time.monotonic() > deadline:
                raise AssertionError("the command in tmux did not finish")
            time.sleep(0.2)
        time.sleep(0.3)  # the last bytes through the pipe
        with open(raw, "rb") as f:
            shown = f.read().decode(errors="replace")
        return int(self._read(status)), shown

    @staticmethod
    def _read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except FileNotFoundError:
            return ""


def cloud_code_used(cloud, code):
    status, body = cloud.request("GET", "/_sim/codes")
    assert status == 200, (status, body)
    return any(c["code"] == code and c.get("used") for c in json.loads(body)["codes"])


@unittest.skipIf(skip_reason(), skip_reason() or "")
class OperatorViewTest(unittest.TestCase):
    def start(self, install_dirs=()):
        self.host = Host().start(self, install_dirs=install_dirs)
        return self.host

    def status(self):
        result = self.host.brevctl("status", "--output", "json")
        try:
            return result.returncode, json.loads(result.stdout)
        except ValueError:
            self.fail("no JSON document: " + output(result))

    def checks(self, document):
        return {c["name"]: c["verdict"] for c in document["checks"]}

    def test_piped_install_into_a_directory_then_uninstall_keeping_its_log(self):
        host = self.start(install_dirs=[INSTALL_ROOT])

        # Nothing installed: this host's k3s is judged and absent.
        status, doc = self.status()
        self.assertEqual(status, 5, doc)
        self.assertEqual(doc["state"], "not-installed")
        self.assertEqual(doc["k3s"], {"judged": True, "installed": False, "service": None, "error": None})
        self.assertFalse(doc["apiServer"]["reachable"])

        # A piped install without colours: the failed preflight checks are
        # named after the summary, and not one escape sequence is written.
        installed = host.brevctl("install", "--pairing-code", "pair-key", "--api-url", host.cloud.url,
                                 "--force-proceed", "--install-dir", INSTALL_ROOT, env={"NO_COLOR": "1"})
        self.assertEqual(installed.returncode, 0, output(installed) + host.box.output())
        out = installed.stdout
        self.assertNotIn("\x1b", out)
        self.assertIsNone(CURSOR.search(out), repr(out[:2000]))
        sentence = out.index("ERRO There is at least one failure in the preflight checks")
        named = [m.start() for m in NAMED_FAILURE.finditer(out)]
        self.assertTrue(named, out)
        self.assertTrue(all(sentence < at < out.index("Do you wish to continue") for at in named), out)
        self.assertIn("INFO Brevinode installation has been completed successfully!", out)

        # Installed and healthy, as this host sees it.
        status, doc = self.status()
        self.assertEqual(status, 0, doc)
        self.assertEqual(doc["state"], "healthy")
        self.assertEqual(doc["k3s"], {"judged": True, "installed": True, "service": "active", "error": None})
        self.assertEqual(doc["installation"]["installDir"], INSTALL_DIR)
        self.assertFalse(doc["installation"]["unfinished"])
        self.assertEqual(doc["appliance"]["activeState"], "ACTIVE")
        self.assertEqual(set(self.checks(doc).values()), {"pass", "none"}, doc["checks"])

        # A piped run keeps its colours but moves nothing; the uninstall's
        # log survives the installation directory it removes.
        removed = host.brevctl("uninstall", "--force", "--install-dir", INSTALL_ROOT)
        self.assertEqual(removed.returncode, 0, output(removed))
        self.assertIn("\x1b[36mINFO\x1b[0m ", removed.stdout)
        self.assertIsNone(CURSOR.search(removed.stdout), repr(removed.stdout[:2000]))
        kept = os.path.join(host.cwd, "logs", "uninstall.log")
        self.assertIn("The log of this uninstallation is %s: the installation directory %s is removed "
                      "with the Brevinode" % (kept, INSTALL_DIR), removed.stdout)
        self.assertFalse(host.box.exists(INSTALL_DIR))
        with open(kept) as f:
            self.assertIn("Brevinode uninstallation has been completed successfully!", f.read())

        status, doc = self.status()
        self.assertEqual(status, 5, doc)

    def test_force_proceed_over_an_active_appliance_needs_reinstall(self):
        host = self.start()
        installed = host.install()
        self.assertEqual(installed.returncode, 0, output(installed) + host.box.output())

        # --force-proceed over the active appliance is refused before the
        # cloud is asked; the code stays unused.
        refused = host.brevctl("install", "--pairing-code", "pair-cert", "--api-url", host.cloud.url,
                               "--force-proceed")
        self.assertEqual(refused.returncode, 1, output(refused))
        self.assertTrue(refused.stderr.startswith(REINSTALL_REFUSAL), refused.stderr)
        self.assertIn("Nothing was sent to the cloud: the pairing code has not been used.", refused.stderr)
        self.assertFalse(cloud_code_used(host.cloud, "pair-cert"))

        # With --reinstall it goes on; on a terminal the bar and the
        # colours are drawn as they always were.
        args = ["install", "--pairing-code", "pair-cert", "--api-url", host.cloud.url,
                "--force-proceed", "--reinstall"]
        if tmux_skip_reason():
            reinstalled = host.brevctl(*args)
            self.assertEqual(reinstalled.returncode, 0, output(reinstalled))
        else:
            argv = host.box.command([BREVCTL] + args, cwd=host.cwd)
            code, shown = Tmux(self).run(argv, host.box.env(host.env()))
            self.assertEqual(code, 0, shown[-3000:])
            for drawn in ("\x1b[36mINFO\x1b[0m Brevinode installation has been completed successfully!",
                          "\x1b[31mERRO\x1b[0m   failed:  ", "\x1b[1B", "\x1b[1A\x1b[2K\r",
                          "\x1b[?25l", "\x1b[3B"):
                self.assertIn(drawn, shown)
            self.assertRegex(shown, "\r100% \\|\u2588+\\| \\(\\d+/\\d+\\)")
        self.assertTrue(cloud_code_used(host.cloud, "pair-cert"))

        # k3s stopped: its service and the API server fail.
        host.box.run(["systemctl", "stop", "k3s"])
        status, doc = self.status()
        self.assertEqual(status, 3, doc)
        checks = self.checks(doc)
        self.assertEqual((checks["k3s-service"], checks["api-server"]), ("fail", "fail"), doc["checks"])
        self.assertEqual(doc["k3s"]["service"], "inactive")
        if tmux_skip_reason():
            self.skipTest(tmux_skip_reason() + ": the terminal run was not checked")


if __name__ == "__main__":
    unittest.main()
