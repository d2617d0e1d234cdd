"""Key-set files both ways between this project's reader and writer and an
independent implementation (Python's cryptography package), the simulator's
crypto service export, and the self-test's sealed box against PyNaCl."""

import base64
import os
import subprocess
import sys
import tempfile
import unittest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives import serialization
from nacl.public import PrivateKey, SealedBox

sys.path.insert(0, os.path.join(os.environ["BREVCTL_SOURCE_DIR"], "sim"))
from kubesim import appliance  # noqa: E402

TOOL = os.environ["BREVCTL_DEK_TOOL"]
PASSPHRASE = "a passphrase of twenty"
BLOCK = "DATA ENCRYPTION KEY SET"


def new_dek_set(count):
    out = b""
    for _ in range(count):
        key = X25519PrivateKey.generate()
        private = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                    serialization.NoEncryption())
        public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                               serialization.PublicFormat.Raw)
        out += os.urandom(32) + private + public
    return out


def seal(dek_set, passphrase, salt):
    key = Scrypt(salt=salt, length=32, n=32768, r=8, p=1).derive(passphrase.encode())
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, dek_set, None)


def pem(body, headers, block=BLOCK, width=64, newline="\n"):
    encoded = base64.b64encode(body).decode()
    lines = ["-----BEGIN %s-----" % block]
    lines += ["%s: %s" % h for h in headers]
    if headers:
        lines.append("")
    lines += [encoded[i:i + width] for i in range(0, len(encoded), width)]
    lines.append("-----END %s-----" % block)
    return (newline.join(lines) + newline).encode()


def key_set_file(dek_set, passphrase=PASSPHRASE, salt=None, **kwargs):
    salt = os.urandom(16) if salt is None else salt
    return pem(seal(dek_set, passphrase, salt),
               [("Proc-Type", "4,ENCRYPTED"),
                ("DEK-Info", "AES-256-GCM," + base64.b64encode(salt).decode())], **kwargs)


def python_open(text, passphrase):
    lines = text.decode().splitlines()
    begin = lines.index("-----BEGIN %s-----" % BLOCK)
    end = lines.index("-----END %s-----" % BLOCK)
    headers = dict(l.split(": ", 1) for l in lines[begin + 1:end] if ": " in l)
    body = base64.b64decode("".join(l for l in lines[begin + 1:end] if l and ": " not in l))
    assert headers["Proc-Type"] == "4,ENCRYPTED"
    salt = base64.b64decode(headers["DEK-Info"].split(",", 1)[1])
    key = Scrypt(salt=salt, length=32, n=32768, r=8, p=1).derive(passphrase.encode())
    return AESGCM(key).decrypt(body[:12], body[12:], None)


class DekInterop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="dek-interop-")
        self.addCleanup(self.dir.cleanup)

    def tool(self, *args, passphrase=PASSPHRASE):
        return subprocess.run([TOOL, *args], input=passphrase + "\n", capture_output=True,
                              text=True, timeout=120)

    def open_file(self, content, passphrase=PASSPHRASE):
        path = os.path.join(self.dir.name, "keys.pem")
        with open(path, "wb") as f:
            f.write(content)
        return self.tool("open", path, passphrase=passphrase)

    def test_files_of_an_independent_writer_open(self):
        cases = [
            ("one key", new_dek_set(1), os.urandom(16), {}),
            ("three keys, 5-byte salt", new_dek_set(3), os.urandom(5), {}),
            ("three keys, 40-byte salt, long lines, CRLF", new_dek_set(3), os.urandom(40),
             {"width": 76, "newline": "\r\n"}),
        ]
        for name, dek_set, salt, layout in cases:
            with self.subTest(name):
                run = self.open_file(key_set_file(dek_set, salt=salt, **layout))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(bytes.fromhex(run.stdout.strip()), dek_set)

    def test_simulator_export_opens(self):
        dek_set = appliance.new_dek_set(3)
        run = self.open_file(appliance.export_dek_set(dek_set, PASSPHRASE))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(bytes.fromhex(run.stdout.strip()), dek_set)

    def test_file_of_this_projects_writer_opens_in_python(self):
        dek_set = new_dek_set(3)
        path = os.path.join(self.dir.name, "written.pem")
        run = self.tool("write", path, dek_set.hex())
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(path, "rb") as f:
            self.assertEqual(python_open(f.read(), PASSPHRASE), dek_set)

    def test_broken_files_give_their_message(self):
        dek_set = new_dek_set(2)
        salt = os.urandom(16)
        body = seal(dek_set, PASSPHRASE, salt)
        good = [("Proc-Type", "4,ENCRYPTED"),
                ("DEK-Info", "AES-256-GCM," + base64.b64encode(salt).decode())]
        whole = pem(body, good)
        cases = [
            ("wrong passphrase", whole, "other passphrase!",
             "message authentication failed, check if passphrase is correct"),
            ("body cut short", pem(body[:-5], good), PASSPHRASE,
             "invalid length for an exported DEK set %d" % (len(body) - 5)),
            ("body missing a whole record", pem(body[:-96], good), PASSPHRASE,
             "message authentication failed, check if passphrase is correct"),
            ("file cut short", whole[:len(whole) // 2], PASSPHRASE,
             "failed to decode PEM block for private key"),
            ("wrong block type", pem(body, good, block="ENCRYPTED PRIVATE KEY"), PASSPHRASE,
             "invalid PEM block type for an exported DEK set [ENCRYPTED PRIVATE KEY]"),
            ("no headers", pem(body, []), PASSPHRASE,
             "invalid PEM ProcType header for an exported DEK set []"),
            ("no DEK-Info", pem(body, good[:1]), PASSPHRASE,
             "export DEK set should have a DEKInfo header"),
            ("other cipher", pem(body, [good[0], ("DEK-Info", "AES-128-GCM,c2FsdA==")]),
             PASSPHRASE,
             "invalid PEM DEKInfo header for an exported DEK set [AES-128-GCM,c2FsdA==]"),
        ]
        for name, content, passphrase, message in cases:
            with self.subTest(name):
                run = self.open_file(content, passphrase)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr.strip(), message)
                self.assertEqual(run.stdout, "")

    def test_self_test_of_a_python_written_file(self):
        dek_set = new_dek_set(2)
        path = os.path.join(self.dir.name, "keys.pem")
        with open(path, "wb") as f:
            f.write(key_set_file(dek_set))
        run = self.tool("selftest", path)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.strip(), base64.urlsafe_b64encode(dek_set[:32]).decode())

    def test_sealed_box_opens_in_pynacl(self):
        recipient = PrivateKey.generate()
        text = "dek round-trip test"
        run = self.tool("seal", bytes(recipient.public_key).hex(), text)
        self.assertEqual(run.returncode, 0, run.stderr)
        sealed = bytes.fromhex(run.stdout.strip())
        self.assertEqual(len(sealed), len(text) + 48)
        self.assertEqual(SealedBox(recipient).decrypt(sealed), text.encode())
        other = PrivateKey.generate()
        with self.assertRaises(Exception):
            SealedBox(other).decrypt(sealed)


if __name__ == "__main__":
    unittest.main()
