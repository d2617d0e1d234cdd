"""diag exec under a pseudo-terminal against the simulated cluster: a shell
in the diagnostic pod, its exit status, the terminal restored and the
"support" namespace removed on every way out."""

import os
import pty
import select
import signal
import subprocess
import termios
import time
import unittest

from diagharness import BREVCTL, Sim, Workspace

IN_USE = "diagnostic tools are currently in use and being accessed in another session"


class Session:
    """brevctl diag exec on the child side of a new pseudo-terminal."""

    def __init__(self, ws, *args):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(ws.work)
            os.execve(BREVCTL, [BREVCTL, "diag", "exec"] + list(args), ws.env(TERM="dumb"))
        self.output = b""
        self.status = None

    def read_until(self, text, timeout=90):
        deadline = time.monotonic() + timeout
        needle = text.encode()
        while needle not in self.output:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%r did not appear; output so far:\n%s" % (text, self.text()))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError("the terminal closed before %r appeared:\n%s" % (text, self.text()))
                self.output += chunk

    def type(self, keys):
        os.write(self.fd, keys.encode())

    def wait(self, timeout=120):
        """Reads everything until the process ends; returns its exit status."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError("brevctl did not end:\n" + self.text())
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                try:
                    self.output += os.read(self.fd, 65536)
                except OSError:
                    pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
        return self.status

    def terminal_flags(self):
        return termios.tcgetattr(self.fd)[3]

    def close(self):
        try:
            os.close(self.fd)
        except OSError:
            pass

    def text(self):
        return self.output.decode(errors="replace")


class DiagExec(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim(seed="appliance")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.ws = Workspace(self.sim.kubeconfig, settings={"timeoutSeconds": 60})

    def tearDown(self):
        # Leave the cluster as found for the next test.
        if self.sim.request("GET", "/api/v1/namespaces/support").status == 200:
            self.sim.request("DELETE", "/api/v1/namespaces/support")
            self.wait_namespace_gone()

    def namespace_status(self):
        return self.sim.request("GET", "/api/v1/namespaces/support").status

    def wait_namespace_gone(self, timeout=30):
        deadline = time.monotonic() + timeout
        while self.namespace_status() != 404:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.2)
        return True

    def open_shell(self, *args):
        session = Session(self.ws, *args)
        self.addCleanup(session.close)
        session.read_until("retrieving a shell to the running container..")
        session.type("echo marker-$((6*7))\r")
        session.read_until("marker-42")
        return session

    def test_shell_runs_commands_and_its_exit_status_ends_the_command(self):
        session = self.open_shell()
        self.assertEqual(self.namespace_status(), 200)
        session.type("exit 3\r")
        status = session.wait()
        text = session.text()
        self.assertEqual(status, 1, text)
        self.assertIn("Error: ", text)
        self.assertIn("stopping brev-diagnostic-tools", text)
        self.assertIn("successfully stopped brev-diagnostic-tools!", text)
        # Cooked mode again: the terminal was restored.
        flags = session.terminal_flags()
        self.assertTrue(flags & termios.ICANON and flags & termios.ECHO, text)
        self.assertEqual(self.namespace_status(), 404, text)
        # The terminal went back before the namespace was removed.
        self.assertLess(text.index("marker-42"), text.index("stopping brev-diagnostic-tools"))

    def test_second_exec_while_one_is_open_is_refused(self):
        session = self.open_shell()
        second = subprocess.run([BREVCTL, "diag", "exec"], cwd=self.ws.work, env=self.ws.env(),
                                capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 1, second.stdout + second.stderr)
        self.assertIn("Error: " + IN_USE, second.stderr)
        # The refused run did not touch the open session's namespace.
        session.type("echo still-$((2+3))\r")
        session.read_until("still-5")
        session.type("exit\r")
        self.assertEqual(session.wait(), 0, session.text())
        self.assertEqual(self.namespace_status(), 404)

    def test_signal_ends_the_shell_restores_the_terminal_and_removes_the_namespace(self):
        session = self.open_shell()
        os.kill(session.pid, signal.SIGTERM)
        status = session.wait()
        # Cleaned up, yet not a success: whoever sent the signal can tell.
        self.assertEqual(status, 1, session.text())
        self.assertIn("Error: the shell session was ended by signal 15", session.text())
        flags = session.terminal_flags()
        self.assertTrue(flags & termios.ICANON and flags & termios.ECHO, session.text())
        self.assertIn("stopping brev-diagnostic-tools", session.text())
        self.assertEqual(self.namespace_status(), 404, session.text())

    def test_terminal_closed_under_the_shell_still_removes_the_namespace(self):
        session = self.open_shell()
        session.close()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            pid, _ = os.waitpid(session.pid, os.WNOHANG)
            if pid == session.pid:
                break
            time.sleep(0.2)
        else:
            os.kill(session.pid, signal.SIGKILL)
            self.fail("brevctl did not end after its terminal closed")
        self.assertTrue(self.wait_namespace_gone(timeout=5))

    def test_image_that_never_starts_fails_without_raw_mode_left_behind(self):
        self.ws = Workspace(self.sim.kubeconfig, settings={"timeoutSeconds": 3})
        self.sim.control("POST", "unready", {"namespace": "support", "name": "brev-diagnostic-tools"})
        self.addCleanup(self.sim.control, "DELETE", "unready")
        session = Session(self.ws)
        self.addCleanup(session.close)
        status = session.wait()
        self.assertEqual(status, 1, session.text())
        # The cluster's own reason, not the WebSocket library's words.
        self.assertIn('Error: container not found ("brev-diagnostic-tools")', session.text())
        flags = session.terminal_flags()
        self.assertTrue(flags & termios.ICANON and flags & termios.ECHO, session.text())
        self.assertEqual(self.namespace_status(), 404, session.text())

    def test_without_image_flag_the_configured_default_image_is_used(self):
        session = self.open_shell()
        deployment = self.sim.json("GET", "/apis/apps/v1/namespaces/support/deployments/brev-diagnostic-tools")
        image = deployment["spec"]["template"]["spec"]["containers"][0]["image"]
        self.assertTrue(image.endswith("/brev-diagnostic-tools:latest"), image)
        session.type("exit\r")
        self.assertEqual(session.wait(), 0, session.text())

    def test_no_pod_in_time_still_removes_the_namespace(self):
        # The pod listing fails, so no pod is ever found for the shell.
        fault = self.sim.control("POST", "faults", {"method": "GET", "status": 500,
                                                    "path": "/api/v1/namespaces/support/pods"}, expect=201)
        self.addCleanup(self.sim.control, "DELETE", "faults/%s" % fault["id"])
        self.ws = Workspace(self.sim.kubeconfig, settings={"timeoutSeconds": 3})
        session = Session(self.ws)
        self.addCleanup(session.close)
        self.assertEqual(session.wait(), 1, session.text())
        self.assertEqual(self.namespace_status(), 404, session.text())
        # So the next run is not told the tools are in use.
        self.sim.control("DELETE", "faults/%s" % fault["id"])
        session = self.open_shell()
        session.type("exit\r")
        self.assertEqual(session.wait(), 0, session.text())

    def test_log_lines_while_raw_do_not_staircase(self):
        session = self.open_shell()
        # The failed shell is logged as the session ends, while the terminal
        # may still be raw; every line must still start at the left edge,
        # which on a terminal means each line feed comes with its return.
        session.type("exit 4\r")
        self.assertEqual(session.wait(), 1, session.text())
        after = session.output[session.output.index(b"marker-42"):]
        self.assertIn(b"unexpected error while accessing pod", after)
        bare = [i for i in range(len(after)) if after[i:i + 1] == b"\n" and after[i - 1:i] != b"\r"]
        self.assertEqual(bare, [], repr(after))


if __name__ == "__main__":
    unittest.main()
