"""The portable release made by `make release` (scripts/make-release): one
file whose only run-time requirement is the C library.

Checked on the archive itself: its checksum, the licence texts of what is
linked in, the binary's dynamic section (only glibc's own objects, no
search paths), the glibc symbol versions it needs (none newer than 2.28,
nothing of libstdc++ or libgcc_s), that it is the build of this checkout,
and that it works inside a chroot that holds nothing but the binary, the
loader and the C library's files copied from this machine."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "integration", "sim"))
import simharness  # noqa: E402

REPO = simharness.REPO
DIST = os.path.join(REPO, "dist")
# glibc's own shared objects: what a program built for it may name.
GLIBC_OBJECTS = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                 "libutil.so.1", "libresolv.so.2", "ld-linux-x86-64.so.2"}
INTERPRETER = "/lib64/ld-linux-x86-64.so.2"
NEWEST_GLIBC = (2, 28)


def project_version():
    with open(os.path.join(REPO, "CMakeLists.txt")) as f:
        return re.search(r"project\(brevctl VERSION ([0-9.]+)", f.read()).group(1)


def pinned_names():
    """The libraries release-pins lists: every one must bring its licence."""
    with open(os.path.join(REPO, "scripts", "release-pins")) as f:
        text = f.read()
    names = []
    for block in re.findall(r"RELEASE_(?:SOURCES|HEADER_PACKAGES)=\((.*?)\n\)", text, re.S):
        names += [line.split()[0].strip('"') for line in block.strip().splitlines()]
    return names


def readelf(*args):
    return subprocess.run(["readelf", "--wide"] + list(args), capture_output=True, text=True,
                          check=True).stdout


class PortableRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.name = "brevctl-%s-linux-amd64" % project_version()
        cls.archive = os.path.join(DIST, cls.name + ".tar.gz")
        if not os.path.exists(cls.archive):
            raise AssertionError("%s is missing: `make release` builds it (`make test` does too)"
                                 % cls.archive)
        cls.dir = tempfile.mkdtemp(prefix="brevctl-release-")
        # Removed also when the rest of a class's set-up fails.
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        with tarfile.open(cls.archive) as t:
            t.extractall(cls.dir)  # our own archive, just built
        cls.binary = os.path.join(cls.dir, cls.name, "brevctl")

    def test_archive_matches_its_checksum_and_carries_every_licence(self):
        with open(self.archive + ".sha256") as f:
            expected = f.read().split()
        self.assertEqual(os.path.basename(self.archive), expected[1])
        actual = subprocess.run(["sha256sum", self.archive], capture_output=True, text=True,
                                check=True).stdout.split()[0]
        self.assertEqual(expected[0], actual)
        self.assertTrue(os.path.exists(os.path.join(DIST, self.name + ".debug")), "debug information kept")
        licences = os.path.join(self.dir, self.name, "LICENSES")
        for name in pinned_names() + ["zig-libcxx", "zig-libcxxabi", "zig-libunwind"]:
            with self.subTest(name):
                files = glob.glob(os.path.join(licences, name, "*"))
                self.assertTrue(files and all(os.path.getsize(f) > 0 for f in files), name)
        self.assertNotIn(".debug_info", readelf("-S", self.binary), "stripped")

    def test_needs_nothing_but_glibc_2_28(self):
        dynamic = readelf("-d", self.binary)
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
        self.assertTrue(needed, "a dynamic executable names libc")
        self.assertLessEqual(needed, GLIBC_OBJECTS)
        self.assertNotIn("(RPATH)", dynamic)
        self.assertNotIn("(RUNPATH)", dynamic)
        self.assertIn("[Requesting program interpreter: %s]" % INTERPRETER, readelf("-l", self.binary))

        versions = readelf("-V", self.binary)
        glibc = {tuple(int(p) for p in v.split(".")[:2])
                 for v in re.findall(r"Name: GLIBC_([0-9.]+)", versions)}
        self.assertTrue(glibc, "versioned glibc symbols are listed")
        self.assertLessEqual(max(glibc), NEWEST_GLIBC)
        self.assertNotRegex(versions, r"Name: (GLIBCXX|CXXABI|GCC)_")

    def test_is_the_build_of_this_checkout(self):
        revision = subprocess.run(["git", "-C", REPO, "rev-parse", "HEAD"], capture_output=True,
                                  text=True, check=True).stdout.strip()
        out = subprocess.run([self.binary, "version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(0, out.returncode, out.stderr)
        self.assertIn(project_version(), out.stdout)
        self.assertIn("Revision: " + revision, out.stdout,
                      "dist/ holds an older build: run `make release` again")


@unittest.skipUnless(os.geteuid() == 0, "a chroot needs root")
class InsideAnEmptyChroot(unittest.TestCase):
    """Only the binary, the loader and glibc's files from this machine,
    /etc/os-release, and for the support bundle a kubeconfig and the
    simulator's CA."""

    @classmethod
    def setUpClass(cls):
        PortableRelease.setUpClass.__func__(cls)
        cls.root = os.path.join(cls.dir, "root")
        os.makedirs(os.path.join(cls.root, "root"))
        os.makedirs(os.path.join(cls.root, "work"))
        shutil.copy2(cls.binary, os.path.join(cls.root, "brevctl"))
        # Every supported host names its distribution there, and the
        # configuration needs it; no library comes from /etc.
        os.makedirs(os.path.join(cls.root, "etc"))
        shutil.copy(os.path.realpath("/etc/os-release"), os.path.join(cls.root, "etc", "os-release"))
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", cls.binary))
        for library in needed + [os.path.basename(INTERPRETER)]:
            source = os.path.realpath(os.path.join("/lib/x86_64-linux-gnu", library))
            for place in ("/lib/x86_64-linux-gnu/" + library, "/lib64/" + library):
                target = cls.root + place
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy2(source, target)

    def run_inside(self, *args, env=None, timeout=180):
        base = {"PATH": "/", "HOME": "/root"}
        base.update(env or {})
        return subprocess.run(["/usr/sbin/chroot", self.root, "/brevctl"] + list(args), env=base,
                              capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def test_version_help_and_preflight_run(self):
        version = self.run_inside("version")
        self.assertEqual(0, version.returncode, version.stderr)
        self.assertIn(project_version(), version.stdout)
        helped = self.run_inside("--help")
        self.assertEqual(0, helped.returncode, helped.stderr)
        self.assertIn("preflight", helped.stdout)
        # Nothing to probe in an empty root: the checks fail or warn, and
        # the document still comes out whole.
        preflight = self.run_inside("preflight", "--output", "json")
        self.assertIn(preflight.returncode, (0, 3, 4), preflight.stderr)
        document = json.loads(preflight.stdout)
        self.assertTrue(document, preflight.stdout)

    def test_support_bundle_against_the_simulator(self):
        sim = simharness.Sim(seed="appliance")
        self.addCleanup(sim.stop)
        inside = os.path.join(self.root, "sim")
        shutil.copytree(sim.dir, inside, ignore=shutil.ignore_patterns("*.log", "*.sock"))
        kubeconfig = open(sim.kubeconfig).read().replace(sim.dir, "/sim")
        with open(os.path.join(inside, "kubeconfig"), "w") as f:
            f.write(kubeconfig)
        # chroot(1) starts the command in the new root, which is therefore
        # the working directory that holds config.yaml and gets the bundle.
        with open(os.path.join(self.root, "config.yaml"), "w") as f:
            f.write("setting:\n  kubeconfig: /sim/kubeconfig\n")
        self.addCleanup(os.remove, os.path.join(self.root, "config.yaml"))
        bundle = self.run_inside("support-bundle", timeout=240,
                                 env={"KUBECONFIG": "/sim/kubeconfig", "SSL_CERT_FILE": "/sim/server-ca.crt"})
        self.assertEqual(0, bundle.returncode, bundle.stdout + bundle.stderr)
        made = glob.glob(os.path.join(self.root, "Brevinode-supportbundle-*.zip"))
        self.assertEqual(1, len(made), bundle.stdout + bundle.stderr)
        with zipfile.ZipFile(made[0]) as z:
            names = z.namelist()
        # The cluster was reached: its objects are in the bundle.
        self.assertTrue(any("tarnwick" in n for n in names), names)


if __name__ == "__main__":
    unittest.main()
