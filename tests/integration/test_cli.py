"""The command tree and entry point of the real binary, as root and as another user.

Environment: BREVCTL is the binary under test, BREVCTL_SOURCE_DIR the source tree.
Every run gets an empty temporary working directory and HOME, so a stray
file written by the tool shows up.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

SOURCE_DIR = os.environ.get(
    "BREVCTL_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
)
BREVCTL = os.path.abspath(os.environ.get("BREVCTL", os.path.join(SOURCE_DIR, "build", "brevctl")))
SETPRIV = shutil.which("setpriv")
NOBODY = ["--reuid=65534", "--regid=65534", "--clear-groups"]

ROOT_REFUSAL = "Error: brevctl must be run with root privileges\n"

# Every command of the tree in registration order: path, first line of its
# help, whether its usage text follows an error, and the arguments that take
# it to its handler.
COMMANDS = [
    ("install", "Install a single node Brevinode cluster", False, ["--pairing-code", "x"]),
    ("preflight", "Run prerequisite checks for installing Brevinode", False, []),
    ("uninstall", "Uninstall a single node Brevinode cluster", False, []),
    ("export", "Export Data Encryption Keys", True, ["--file", "dek.pem"]),
    ("update", "Update one of [proxy-config, config]", True, None),
    ("update proxy-config", "Update existing Brevinode proxy config", True, []),
    ("update config", "Update existing Brevinode config", True, []),
    ("update security", "Security update", True, []),
    ("upgrade", "Upgrade one of [k3s]", True, None),
    ("upgrade k3s", "Upgrade existing k3s version", True, []),
    ("restart", "Restart Brevinode Services", True, []),
    ("recover", "Recover a single node Brevinode cluster", False, ["--recovery-code", "x"]),
    ("support-bundle", "Collect Brevinode logs for diagnosis", True, []),
    ("diag", "Troubleshoot your Brevinode", True, None),
    ("diag exec", "Execute a command in a diagnostic container", True, []),
    ("version", "Print the version", True, None),
    ("logging", "Configure Brevinode Logging", True, ["--level", "debug"]),
    ("img-verify", "Enable or disable container image signature verification", True, ["true"]),
    ("status", "Show whether the Brevinode on this host is healthy", True, []),
]

# The root help lists these, in this order: `logging` and the completion
# command are hidden, the parser's help command comes last.
LISTED = [
    "install", "preflight", "uninstall", "export", "update", "upgrade", "restart",
    "recover", "support-bundle", "diag", "version", "img-verify", "status", "help",
]


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(brevctl VERSION ([0-9.]+)", f.read()).group(1)


def listed_commands(help_text):
    """Names in the 'Available Commands:' block of a help text."""
    block = help_text.split("Available Commands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in block.splitlines()]


class Run:
    """One finished run: exit status, output and what it left behind."""

    def __init__(self, proc, leftovers):
        self.status = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.leftovers = leftovers


def run(args, as_nobody=False):
    with tempfile.TemporaryDirectory() as tmp:
        cwd, home = os.path.join(tmp, "cwd"), os.path.join(tmp, "home")
        for d in (cwd, home):
            os.mkdir(d)
            os.chmod(d, 0o777)  # writable for the other user too, so a stray write would land
        os.chmod(tmp, 0o755)
        env = dict(os.environ, HOME=home)
        cmd = [BREVCTL] + args
        if as_nobody:
            cmd = [SETPRIV] + NOBODY + ["--"] + cmd
        proc = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
        leftovers = sorted(os.listdir(cwd)) + sorted(os.listdir(home))
        return Run(proc, leftovers)


def needs_other_user(test):
    if os.geteuid() != 0:
        return unittest.skip("needs root to switch to another user")(test)
    if SETPRIV is None:
        return unittest.skip("setpriv (util-linux) is not installed")(test)
    return test


class VersionTest(unittest.TestCase):
    def check_version(self, as_nobody):
        r = run(["version"], as_nobody)
        self.assertEqual(r.status, 0, r.err)
        self.assertEqual(r.err, "")
        self.assertRegex(r.out, r"\AVersion: [0-9]+\.[0-9]+\.[0-9]+\nRevision: [0-9a-f]{40}\n\Z")
        self.assertTrue(r.out.startswith(f"Version: {project_version()}\n"), r.out)
        self.assertEqual(r.leftovers, [])

    def test_version_as_root(self):
        if os.geteuid() != 0:
            self.skipTest("not running as root")
        self.check_version(as_nobody=False)

    @needs_other_user
    def test_version_as_other_user(self):
        self.check_version(as_nobody=True)


def loaded_libraries(args, cwd, home):
    """Runs brevctl with the dynamic loader reporting every library it maps;
    the run's status, output and the loader's report."""
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
    env.update(HOME=home, TMPDIR=home, BREVCTL_TEST_LOCK_DIR=home, LD_DEBUG="files")
    proc = subprocess.run([BREVCTL] + args, cwd=cwd, env=env, capture_output=True, text=True, timeout=120)
    return proc, proc.stderr


class StartupLibrariesTest(unittest.TestCase):
    """libcurl and what it pulls in are loaded by the first HTTP request,
    not by every command at start-up."""

    CURL = re.compile(r"file=libcurl\.so")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brevctl-startup-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.cwd, self.home = os.path.join(self.tmp, "cwd"), os.path.join(self.tmp, "home")
        for d in (self.cwd, self.home):
            os.mkdir(d)

    def test_commands_without_requests_do_not_load_libcurl(self):
        for args in (["version"], ["--help"], ["restart", "--help"]):
            with self.subTest(args=args):
                proc, report = loaded_libraries(args, self.cwd, self.home)
                self.assertEqual(proc.returncode, 0, report[-2000:])
                self.assertIn("file=libc.so.6", report, "the loader's report is missing")
                self.assertIsNone(self.CURL.search(report), "libcurl loaded without a request")

    def test_a_request_loads_libcurl(self):
        if os.geteuid() != 0:
            self.skipTest("brevctl restart needs root")
        # An API server that takes the connection and hangs up: enough for
        # the command to have tried its first request.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.settimeout(60)
        connections = []

        def accept():
            try:
                while True:
                    conn, _ = listener.accept()
                    connections.append(conn)
                    conn.close()
            except OSError:
                pass

        server = threading.Thread(target=accept, daemon=True)
        server.start()
        kubeconfig = os.path.join(self.tmp, "kubeconfig")
        with open(kubeconfig, "w") as f:
            f.write("apiVersion: v1\nkind: Config\n"
                    "clusters:\n- name: c\n  cluster: {server: 'http://127.0.0.1:%d'}\n"
                    "contexts:\n- name: c\n  context: {cluster: c, user: u}\n"
                    "current-context: c\nusers:\n- name: u\n  user: {token: not-a-secret}\n"
                    % listener.getsockname()[1])
        with open(os.path.join(self.cwd, "config.yaml"), "w") as f:
            f.write("setting:\n  kubeconfig: %s\n" % kubeconfig)
        proc, report = loaded_libraries(["restart"], self.cwd, self.home)
        self.assertEqual(proc.returncode, 1, proc.stdout + report[-2000:])
        self.assertTrue(connections, "the command made no request")
        self.assertIsNotNone(self.CURL.search(report), "libcurl was not loaded for the request")


class RootRequiredTest(unittest.TestCase):
    @needs_other_user
    def test_every_command_but_version_refuses_other_users(self):
        for path, _, usage_after_error, args in COMMANDS:
            if args is None:  # version, and the groups that never reach a handler of their own
                continue
            with self.subTest(command=path):
                r = run(path.split() + args, as_nobody=True)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.out, "", "nothing, not even the banner, before the root check")
                self.assertTrue(r.err.startswith(ROOT_REFUSAL), r.err)
                if usage_after_error:
                    self.assertIn(f"\nUsage:\n  brevctl {path} ", r.err)
                else:
                    self.assertEqual(r.err, ROOT_REFUSAL)
                self.assertEqual(r.leftovers, [])


class EntryTest(unittest.TestCase):
    """The parser's behaviour: help, groups, unknown words, exit status."""

    def setUp(self):
        if not os.access(BREVCTL, os.X_OK):
            self.fail(f"no brevctl binary at {BREVCTL}")

    def test_no_arguments_prints_banner_then_root_help(self):
        r = run([])
        self.assertEqual((r.status, r.err), (0, ""))
        banner, sep, rest = r.out.partition("\n\nbrevctl installs")
        self.assertTrue(sep, r.out)
        self.assertTrue(banner.startswith("\n") and len(banner.strip().splitlines()) == 4, banner)
        self.assertIn("\nUsage:\n  brevctl [flags]\n  brevctl [command]\n", rest)
        self.assertEqual(listed_commands(r.out), LISTED)

    def test_root_help_lists_commands_in_registration_order(self):
        for args in (["--help"], ["-h"], ["help"]):
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual((r.status, r.err), (0, ""))
                self.assertTrue(r.out.startswith("brevctl installs"), "no banner with help")
                self.assertEqual(listed_commands(r.out), LISTED)
                self.assertIn("\n  help            Help about any command\n", r.out)

    def test_every_command_has_help(self):
        for path, first_line, _, _ in COMMANDS:
            with self.subTest(command=path):
                runs = [run(path.split() + ["-h"]), run(path.split() + ["--help"]),
                        run(["help"] + path.split())]
                for r in runs:
                    self.assertEqual((r.status, r.err), (0, ""))
                    self.assertEqual(r.out, runs[0].out)
                out = runs[0].out
                self.assertEqual(out.splitlines()[0], first_line)
                self.assertIn(f"\nUsage:\n  brevctl {path}", out)
                self.assertRegex(out, rf"\n  -h, --help +help for {path.split()[-1]}\n")

    def test_failures(self):
        # Every command-line refusal of the parser and of the flags' values:
        # the commands' own tests keep only what their refusal adds (a
        # status of 2 in JSON mode, no bundle written).
        # args, the error line, the first line of the usage text after it
        cases = [
            (["update"], "Error: Subcommand is required", "brevctl update [flags]"),
            (["upgrade"], "Error: Subcommand is required", "brevctl upgrade [flags]"),
            (["update", "bogus"], "Error: The following argument was not expected: bogus",
             "brevctl update [flags]"),
            (["bogus"], "Error: The following argument was not expected: bogus",
             "brevctl [flags]"),
            (["bogus", "words", "here"],
             "Error: The following arguments were not expected: bogus words here",
             "brevctl [flags]"),
            (["--bogus"], "Error: The following argument was not expected: --bogus",
             "brevctl [flags]"),
            (["version", "--bogus"], "Error: The following argument was not expected: --bogus",
             "brevctl version [flags]"),
            (["version", "install"], "Error: The following argument was not expected: install",
             "brevctl version [flags]"),
            (["diag", "exec", "--bogus=1"],
             "Error: The following argument was not expected: --bogus=1",
             "brevctl diag exec [flags]"),
            (["help", "no", "such"], 'Error: unknown help topic "no such"', "brevctl help [command] [flags]"),
            (["upgrade", "extra"], "Error: The following argument was not expected: extra",
             "brevctl upgrade [flags]"),
            # Flag values each command checks itself, before it writes anything
            # (install shows no usage text on errors).
            (["install", "--pairing-code", "p", "--region", "asia"],
             'Error: invalid argument "asia" for "--region" flag: invalid region specified, '
             'valid values are "us" or "eu" only', None),
            (["support-bundle", "--since", "yesterday"],
             'Error: invalid argument "yesterday" for "--since" flag: give a positive duration '
             'such as 30m or 2h', "brevctl support-bundle [flags]"),
            (["support-bundle", "--max-log-size", "lots"],
             'Error: invalid argument "lots" for "--max-log-size" flag: give a size such as '
             '512KiB or 10MiB, or 0 for no limit', "brevctl support-bundle [flags]"),
        ]
        for args, first_line, usage in cases:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.status, 1)
                self.assertEqual(r.out, "")
                lines = r.err.splitlines()
                self.assertEqual(lines[0], first_line)
                if usage:
                    self.assertEqual(lines[1:3], ["Usage:", f"  {usage}"])
                else:
                    self.assertEqual(len(lines), 1, r.err)
                self.assertEqual(r.err.count("Error:"), 1)
                self.assertEqual(r.leftovers, [])

    def test_group_without_handler_prints_its_help(self):
        r = run(["diag"])
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertTrue(r.out.startswith("Troubleshoot your Brevinode\n\nUsage:\n  brevctl diag [command]\n"))
        self.assertEqual(listed_commands(r.out), ["exec"])

    def test_hidden_logging_has_help_but_is_not_listed(self):
        r = run(["logging", "--help"])
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertIn("Usage:\n  brevctl logging [flags]\n", r.out)
        self.assertIn("sudo ./brevctl logging --level debug", r.out)
        self.assertNotIn("logging", listed_commands(run(["--help"]).out))

    def test_bash_completion_follows_the_tree(self):
        r = run(["completion", "bash"])
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertNotIn("completion", listed_commands(run([]).out))
        bash = shutil.which("bash")
        if bash is None:
            self.skipTest("bash is not installed")
        # words on the line, last one being completed -> offers
        cases = [
            (["up"], ["update", "upgrade"]),
            ([""], LISTED),
            (["update", ""], ["proxy-config", "config", "security"]),
            (["diag", "exec", "--h"], ["--help"]),
            (["lo"], []),  # hidden commands are not offered
            (["logging", "--"], ["--help", "--level", "--timestamps"]),  # but complete once typed
            (["version", ""], []),
        ]
        for words, offers in cases:
            with self.subTest(words=words):
                script = ('source /dev/stdin; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                          '_brevctl; printf "%s\\n" "${COMPREPLY[@]}"')
                proc = subprocess.run([bash, "-c", script, "brevctl", "brevctl"] + words,
                                      input=r.out, capture_output=True, text=True, timeout=30)
                self.assertEqual(proc.stderr, "")
                self.assertEqual([w for w in proc.stdout.splitlines() if w], offers)


if __name__ == "__main__":
    unittest.main()
