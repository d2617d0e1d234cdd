"""scripts/check-tidy's verdict cache, in a throw-away tree of two source
files with a compile database, a Ninja build that records their includes,
and a stand-in clang-tidy that logs what it was asked to check."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                      "scripts", "check-tidy")
NINJA = shutil.which("ninja")
CXX = shutil.which("g++")

# Reports every line holding FINDING in the file or anything it includes;
# at a line holding CRASH it dies of a signal, at EXIT1 it fails without a
# word, as clang-tidy does on a broken command.
FAKE_TIDY = r'''#!/usr/bin/python3
import os, re, resource, signal, sys
if "--version" in sys.argv:
    print(os.environ["FAKE_TIDY_VERSION"])
    sys.exit(0)
source = sys.argv[-1]
with open(os.environ["FAKE_TIDY_LOG"], "a") as log:
    log.write(source + "\n")
files = []
def visit(path):
    if path in files:
        return
    files.append(path)
    with open(path) as f:
        for line in f:
            m = re.match(r'#include "(.+)"', line)
            if m:
                visit(os.path.join(os.path.dirname(path), m.group(1)))
visit(source)
for path in files:
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if "FINDING" in line:
                print("%s:%d:1: warning: marked line [fake-check]" % (path, number), flush=True)
            if "CRASH" in line:
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                os.kill(os.getpid(), signal.SIGSEGV)
            if "EXIT1" in line:
                sys.exit(1)
'''


@unittest.skipUnless(NINJA and CXX, "ninja and g++ are needed to record the includes")
class TidyCache(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="check-tidy-test-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.build = os.path.join(self.root, "build")
        for d in ("scripts", "src", "build", "bin"):
            os.makedirs(os.path.join(self.root, d))
        # The script finds the tree it checks from its own place.
        shutil.copy(SCRIPT, os.path.join(self.root, "scripts", "check-tidy"))
        self.tidy = self.write("bin/fake-clang-tidy", FAKE_TIDY)
        os.chmod(self.tidy, 0o755)
        self.log = os.path.join(self.root, "tidy.log")
        self.version = "fake clang-tidy version 14.0.0"
        self.write(".clang-tidy", "Checks: '-*,fake-check'\n")
        self.write("src/common.h", "#define COMMON 1\n")
        self.write("src/a.h", '#include "common.h"\n#define A COMMON\n')
        self.write("src/a.cpp", '#include "a.h"\nint a() { return A; }\n')
        self.write("src/b.cpp", '#include "common.h"\nint b() { return COMMON; }\n')
        self.flags = {"a": "-O0", "b": "-O0"}
        self.write_compile_database()
        self.write("build/build.ninja", textwrap.dedent("""\
            rule cxx
              command = %s $flags -MD -MF $out.d -c $in -o $out
              depfile = $out.d
              deps = gcc
            build a.o: cxx ../src/a.cpp
              flags = -O0
            build b.o: cxx ../src/b.cpp
              flags = -O0
            """ % CXX))
        self.make()

    def write(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def write_compile_database(self):
        self.write("build/compile_commands.json", json.dumps([
            {"directory": self.build, "file": os.path.join(self.root, "src", name + ".cpp"),
             "command": "%s %s -c ../src/%s.cpp -o %s.o" % (CXX, flags, name, name)}
            for name, flags in self.flags.items()]))

    def make(self):
        subprocess.run([NINJA, "-C", self.build], check=True, capture_output=True)

    def gate(self):
        """Runs the gate; returns its exit status, its output and the names
        of the files the stand-in was asked to check."""
        if os.path.exists(self.log):
            os.unlink(self.log)
        env = dict(os.environ, CLANG_TIDY=self.tidy, FAKE_TIDY_LOG=self.log,
                   FAKE_TIDY_VERSION=self.version)
        done = subprocess.run([sys.executable, os.path.join(self.root, "scripts", "check-tidy"),
                               self.build, "-j", "2"], env=env, capture_output=True, text=True,
                              timeout=120)
        checked = set()
        if os.path.exists(self.log):
            with open(self.log) as f:
                checked = {os.path.basename(line.strip()) for line in f if line.strip()}
        return done.returncode, done.stdout + done.stderr, checked

    def test_a_rerun_checks_only_what_an_edit_can_change(self):
        def edit_flags():
            self.flags["b"] = "-O2"
            self.write_compile_database()

        def edit_version():
            self.version = "fake clang-tidy version 14.0.6"

        cases = [
            ("nothing", lambda: None, set()),
            ("a source file", lambda: self.write("src/a.cpp", '#include "a.h"\nint a() { return A + 1; }\n'),
             {"a.cpp"}),
            ("a header of one file", lambda: self.write("src/a.h", '#include "common.h"\n#define A 2\n'),
             {"a.cpp"}),
            ("a header of both, one of them through another",
             lambda: self.write("src/common.h", "#define COMMON 2\n"), {"a.cpp", "b.cpp"}),
            ("one file's compile command", edit_flags, {"b.cpp"}),
            ("the check set", lambda: self.write(".clang-tidy", "Checks: '-*,other-check'\n"),
             {"a.cpp", "b.cpp"}),
            ("the clang-tidy version", edit_version, {"a.cpp", "b.cpp"}),
        ]
        status, output, checked = self.gate()
        self.assertEqual((status, checked), (0, {"a.cpp", "b.cpp"}), output)
        for name, edit, rechecked in cases:
            with self.subTest(name):
                edit()
                status, output, checked = self.gate()
                self.assertEqual(status, 0, output)
                self.assertEqual(checked, rechecked, output)
                # What was just checked is cached in its turn.
                self.assertEqual(self.gate()[2], set())

    def test_an_include_added_since_the_last_build_counts(self):
        self.assertEqual(self.gate()[0], 0)
        self.write("src/extra.h", "#define EXTRA 1\n")
        self.write("src/a.h", '#include "common.h"\n#include "extra.h"\n#define A EXTRA\n')
        status, output, checked = self.gate()
        self.assertEqual((status, checked), (0, {"a.cpp"}), output)
        # The build's record of a.cpp's includes does not know extra.h yet.
        self.write("src/extra.h", "#define EXTRA 1 // FINDING\n")
        status, output, checked = self.gate()
        self.assertEqual(status, 1, output)
        self.assertEqual(checked, {"a.cpp"})
        self.assertIn(os.path.join(self.root, "src", "extra.h") + ":1:1: warning: marked line", output)

    def test_a_cached_finding_still_fails_the_gate(self):
        self.write("src/common.h", "#define COMMON 1 // FINDING\n")
        finding = os.path.join(self.root, "src", "common.h") + ":1:1: warning: marked line [fake-check]"
        for run in ("checked", "from the cache"):
            with self.subTest(run):
                status, output, checked = self.gate()
                self.assertEqual(status, 1, output)
                self.assertEqual(output.count(finding), 1, output)  # once, though both include it
                self.assertEqual(checked, {"a.cpp", "b.cpp"} if run == "checked" else set())
        self.write("src/common.h", "#define COMMON 1\n")
        status, output, checked = self.gate()
        self.assertEqual((status, checked), (0, {"a.cpp", "b.cpp"}), output)

    def test_a_failed_clang_tidy_run_is_not_cached(self):
        cases = [
            ("a crash before any output", "int b() { return COMMON; } // CRASH\n"),
            ("a crash after a finding", "int b() { return COMMON; } // FINDING\n// CRASH\n"),
            ("a failure without a finding", "int b() { return COMMON; } // EXIT1\n"),
        ]
        for name, body in cases:
            with self.subTest(name):
                self.write("src/b.cpp", '#include "common.h"\n' + body)
                for _ in range(2):
                    status, output, checked = self.gate()
                    self.assertEqual(status, 1, output)
                    self.assertIn(os.path.join(self.root, "src", "b.cpp") + ": clang-tidy failed (", output)
                    self.assertIn("b.cpp", checked)  # asked again: the failure was not kept


if __name__ == "__main__":
    unittest.main()
