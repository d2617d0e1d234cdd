"""The validation step of install, recover and uninstall, and their help,
against the real binary as root and as another user.

The validation step reads the command line only and runs before the root
check, so its refusals read the same for every user. Input that passes it is
shown by the other user's root refusal: as root it would go on to install,
which these tests never let it do outside the sandbox.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

BREVCTL = os.environ.get("BREVCTL", "")
SETPRIV = shutil.which("setpriv")
NOBODY = ["--reuid=65534", "--regid=65534", "--clear-groups"]
ROOT_REFUSAL = "brevctl must be run with root privileges"
PASSES = None  # the validation step lets the input through


class Workspace:
    """A working directory, HOME and TMPDIR that the other user can use too."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="brevctl-validate-")
        os.chmod(self.dir, 0o755)
        self.cwd = os.path.join(self.dir, "cwd")
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")
        for d in (self.cwd, self.home, self.tmp):
            os.mkdir(d)
            os.chmod(d, 0o777)
        # An HSM client installation with its library and configuration.
        self.hsm = os.path.join(self.dir, "hsm")
        os.makedirs(os.path.join(self.hsm, "lib"))
        for name in ("lib/libhsm.so", "hsm.conf"):
            with open(os.path.join(self.hsm, name), "w") as f:
                f.write("x\n")
        self.dek = os.path.join(self.dir, "dek.pem")
        with open(self.dek, "w") as f:
            f.write("x\n")

    def run(self, args, as_nobody):
        env = {k: v for k, v in os.environ.items() if not k.upper().startswith(("BREV", "SETTING"))}
        env.update(HOME=self.home, TMPDIR=self.tmp, BREVCTL_TEST_LOCK_DIR=self.tmp)
        cmd = [BREVCTL] + args
        if as_nobody:
            cmd = [SETPRIV] + NOBODY + ["--"] + cmd
        return subprocess.run(cmd, cwd=self.cwd, env=env, capture_output=True, text=True, timeout=60)

    def leftovers(self):
        return sorted(os.listdir(self.cwd) + os.listdir(self.home) + os.listdir(self.tmp))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def cases(ws):
    """(name, arguments, refusal or PASSES)."""
    hsm = ["--partition-label", "L", "--hsm-client-path", ws.hsm]
    lib = ["--hsm-lib-path", os.path.join(ws.hsm, "lib/libhsm.so")]
    conf = ["--hsm-config", os.path.join(ws.hsm, "hsm.conf")]
    code = ["--pairing-code", "0b7e39a2"]
    missing = os.path.join(ws.dir, "missing")
    not_found = "stat %s: no such file or directory" % missing
    kubeconfig_refusal = ("the brev-kubeconfig flag needs development mode (--dev): "
                          "without it nothing would be installed")
    return [
        ("install without pairing code", ["install"], "please input pairing_code"),
        ("install in development mode needs no code", ["install", "--dev"], PASSES),
        ("empty distribution", ["install", "--dist", ""] + code, "require distribution value input"),
        ("minikube outside development", ["install", "--dist", "minikube"] + code,
         "other types of kubernetes distribution is not supported"),
        ("minikube in development", ["install", "--dist", "minikube", "--dev"], PASSES),
        ("unknown distribution", ["install", "--dist", "kind", "--dev"],
         "other types of kubernetes distribution is not supported"),
        ("plain-http API address", ["install", "--api-url", "http://api.example.test"] + code,
         "Invalid API URL format, must start with https://"),
        ("bare host API address", ["install", "--api-url", "api.example.test"] + code,
         "Invalid API URL format, must start with https://"),
        ("https API address", ["install", "--api-url", "https://api.example.test"] + code, PASSES),
        ("serial number without label", ["install", "--partition-serial-number", "7"] + code,
         "partition-label is required param to configure Brevinode with HSM encryption"),
        ("PIN without label", ["install", "--pin", "1234"] + code,
         "partition-label is required param to configure Brevinode with HSM encryption"),
        ("label without client path", ["install", "--partition-label", "L"] + code,
         "HSM client path is required to configure Brevinode with HSM encryption"),
        ("missing client path", ["install", "--partition-label", "L", "--hsm-client-path", missing]
         + code, not_found),
        ("no library path", ["install"] + hsm + code,
         "HSM library path is required to configure Brevinode with HSM encryption"),
        ("library outside the client path",
         ["install"] + hsm + ["--hsm-lib-path", ws.dek] + conf + code,
         "HSM library is not inside the provided client path"),
        ("missing library", ["install"] + hsm + ["--hsm-lib-path", ws.hsm + "/lib/none.so"] + code,
         "stat %s/lib/none.so: no such file or directory" % ws.hsm),
        ("no HSM configuration", ["install"] + hsm + lib + code,
         "HSM config file is required to configure Brevinode with HSM encryption"),
        ("missing HSM configuration", ["install"] + hsm + lib + ["--hsm-config", missing] + code,
         not_found),
        ("complete HSM input", ["install"] + hsm + lib + conf + code, PASSES),
        ("development cluster outside development",
         ["install", "--brev-kubeconfig", "/tmp/k.yaml"] + code, kubeconfig_refusal),
        ("recover without recovery code", ["recover"], "please input recoverycode"),
        ("recover with a recovery code", ["recover", "--recovery-code", "r-1"], PASSES),
        ("recover minikube outside development",
         ["recover", "--dist", "minikube", "--recovery-code", "r-1"],
         "other types of kubernetes distribution is not supported"),
        ("recover plain-http API address",
         ["recover", "--api-url", "http://x", "--recovery-code", "r-1"],
         "Invalid API URL format, must start with https://"),
        ("recover development cluster outside development",
         ["recover", "--brev-kubeconfig", "/tmp/k.yaml", "--recovery-code", "r-1"],
         kubeconfig_refusal),
        ("uninstall minikube outside development", ["uninstall", "--dist", "minikube"],
         "other types of kubernetes distribution is not supported"),
    ]


def skip_reason():
    if not BREVCTL or not os.access(BREVCTL, os.X_OK):
        return "BREVCTL does not name the built binary"
    return None


class ValidationTest(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        self.ws = Workspace()
        self.addCleanup(self.ws.remove)

    def check(self, as_nobody):
        for name, args, refusal in cases(self.ws):
            if refusal is PASSES and not as_nobody:
                continue  # as root it would install on this host
            with self.subTest(case=name):
                r = self.ws.run(args, as_nobody)
                self.assertEqual(r.returncode, 1)
                expected = ROOT_REFUSAL if refusal is PASSES else refusal
                self.assertEqual(r.stderr, "Error: %s\n" % expected)
                self.assertEqual(r.stdout, "", "nothing before validation and the root check")
                self.assertEqual(self.ws.leftovers(), [])

    def test_as_root(self):
        if os.geteuid() != 0:
            self.skipTest("not running as root")
        self.check(as_nobody=False)

    def test_as_other_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to switch to another user")
        if SETPRIV is None:
            self.skipTest("setpriv (util-linux) is not installed")
        self.check(as_nobody=True)

    def test_the_configuration_file_does_not_satisfy_the_command_line_checks(self):
        with open(os.path.join(self.ws.cwd, "config.yaml"), "w") as f:
            f.write("brev:\n  pairingcode: from-file\n  recoverycode: from-file\n")
        for command, refusal in (("install", "please input pairing_code"),
                                 ("recover", "please input recoverycode")):
            with self.subTest(command=command):
                r = self.ws.run([command], as_nobody=False)
                self.assertEqual((r.returncode, r.stderr), (1, "Error: %s\n" % refusal))

    def test_key_file_arguments_are_checked_before_anything_is_changed(self):
        if os.geteuid() != 0:
            self.skipTest("the key-file check follows the root check")
        missing = os.path.join(self.ws.dir, "missing.pem")
        for args, refusal in (
                (["install", "--pairing-code", "p", "--passphrase", "secret-passphrase"],
                 "dek file is not provided"),
                (["recover", "--recovery-code", "r", "--passphrase", "secret-passphrase"],
                 "dek file is not provided"),
                (["install", "--pairing-code", "p", "--dek", missing],
                 "stat %s: no such file or directory" % missing)):
            with self.subTest(args=args):
                r = self.ws.run(args, as_nobody=False)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", "Error: %s\n" % refusal))
                self.assertEqual(self.ws.leftovers(), [])


def shown_flags(help_text):
    """The flag names of the Flags: block, in order."""
    block = help_text.split("\nFlags:\n", 1)[1]
    return [line.split()[0].rstrip(",") if not line.strip().startswith("-h") else "--help"
            for line in block.splitlines() if line.strip().startswith("-")]


class HelpTest(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        self.ws = Workspace()
        self.addCleanup(self.ws.remove)

    def test_shown_flags_in_order(self):
        expected = {
            "install": ["--pairing-code", "--silent", "--timeout-seconds", "--loglevel",
                        "--install-dir", "--api-url", "--region", "--partition-label",
                        "--partition-serial-number", "--hsm-client-path", "--hsm-lib-path",
                        "--hsm-config", "--skip-img-verify", "--reinstall"],
            "recover": ["--recovery-code", "--dek", "--passphrase", "--timeout-seconds",
                        "--loglevel", "--install-dir", "--api-url", "--region",
                        "--skip-img-verify"],
            "uninstall": ["--install-dir", "--silent", "--force", "--loglevel"],
        }
        for command, flags in expected.items():
            with self.subTest(command=command):
                r = self.ws.run([command, "--help"], as_nobody=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                shown = [f for f in shown_flags(r.stdout) if f != "--help"]
                self.assertEqual(shown, flags)

    def test_deprecated_recover_flags_say_so(self):
        r = self.ws.run(["recover", "--silent"], as_nobody=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr,
                         "Flag --silent has been deprecated, This flag is deprecated and will be "
                         "removed in the future.\nError: please input recoverycode\n")


if __name__ == "__main__":
    unittest.main()
