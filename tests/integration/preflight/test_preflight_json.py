"""preflight --output json: one document on standard output that agrees
with the plain-text report of the same run, and exit statuses that tell
the outcome."""

import json
import os
import re
import unittest

from preflight_harness import SETPRIV, PreflightCase

ICONS = {"pass": "\u2714    ", "warn": "\u2015    ", "fail": "\u2718    "}
ANSI = re.compile(r"\x1b\[[0-9;]*m")


class PreflightJSON(PreflightCase):
    @unittest.skipUnless(os.geteuid() == 0, "the preflight needs root")
    def test_document_matches_the_plain_text_report_of_the_same_run(self):
        port = self.start_api_server()
        # A typo in the configuration file shows that its warning, like every
        # other log line, stays off standard output.
        with open(os.path.join(self.work, "config.yaml"), "w") as f:
            f.write("setting:\n  timeoutsecond: 60\n")
        result = self.run_brevctl("preflight", "--output", "json", "--text",
                                  "--api-url", "https://127.0.0.1:%d" % port)
        doc = json.loads(result.stdout)  # the whole of standard output, nothing else
        text = ANSI.sub("", result.stderr)
        self.assertIn("did you mean setting.timeoutseconds?", text)
        self.assertNotIn("\x1b", result.stdout)

        checks = doc["checks"]
        self.assertIn(len(checks), (15, 16))
        self.assertEqual(len({c["name"] for c in checks}), len(checks))
        report_lines = [line for line in text.splitlines() if "\t:\t" in line]
        self.assertEqual(len(report_lines), len(checks), text)
        for check in checks:
            with self.subTest(check=check["name"]):
                # A log line drops one line feed that ends its message.
                message = check["message"][:-1] if check["message"].endswith("\n") else check["message"]
                line = "%s %-40s\t:\t%s" % (ICONS[check["verdict"]], check["title"], message)
                self.assertIn(line, text)
                self.assertGreaterEqual(check["durationSeconds"], 0)
        summary = re.search(r"\((\d+) - error, (\d+) - warning, (\d+) - success\)", text)
        self.assertIsNotNone(summary, text)
        counts = [int(n) for n in summary.groups()]
        self.assertEqual(counts, [doc["summary"]["failures"], doc["summary"]["warnings"],
                                  doc["summary"]["passes"]])
        self.assertEqual(sum(counts), doc["summary"]["total"])
        want_status = 3 if counts[0] else 4 if counts[1] else 0
        self.assertEqual(result.returncode, want_status, result.stderr)
        self.assertTrue(doc["version"])
        self.assertIn("distribution", doc["host"])
        self.assertEqual(doc["host"]["cloudAPIBaseURL"], "https://127.0.0.1:%d" % port)

    def test_bad_input_ends_with_two_and_an_empty_standard_output(self):
        cases = [
            ("unknown format", ["--output", "yaml"]),
            ("plain-http API address", ["--output=json", "--api-url", "http://api.example.test"]),
            ("unknown flag", ["--output", "json", "--no-such-flag"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                result = self.run_brevctl("preflight", *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith("Error: "), result.stderr)
        # Without the flag a refusal keeps the status it always had.
        result = self.run_brevctl("preflight", "--api-url", "http://api.example.test")
        self.assertEqual(result.returncode, 1)

    @unittest.skipUnless(SETPRIV and os.geteuid() == 0, "needs setpriv and root to drop privileges")
    def test_a_command_that_cannot_run_ends_with_one(self):
        os.chmod(self.dir, 0o777)
        os.chmod(self.work, 0o777)
        result = self.run_brevctl("preflight", "--output", "json", user=65534, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "Error: brevctl must be run with root privileges\n")


if __name__ == "__main__":
    unittest.main()
