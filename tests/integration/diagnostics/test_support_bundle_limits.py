"""support-bundle's limits: secrets redacted by default (and a report of
what went), an unredacted bundle only on request and named so, --since for
container logs and host log lines, and the per-member size cap."""

import datetime
import json
import os
import unittest
import zipfile

from diagharness import Workspace, read_bundle, running_appliance

TOKEN = "s3cr3t-Tok3n-0f-the-appliance-9f2e"
PEM = ["-----BEGIN PRIVATE KEY-----",
       "MC4CAQAwBQYDK2VwBCIEIJ+DYvh6SEqVTm50DFtMDoQikTmiCqirVv9mWG9qfSnF",
       "-----END PRIVATE KEY-----"]


class RedactedBundleFromTheCluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim, running = running_appliance()
        # A pod of one container, whose log member is named by the pod alone.
        single = [p for p in running if len(p["spec"]["containers"]) == 1]
        if not single:
            cls.sim.stop()
            raise AssertionError("the seeded appliance has no single-container pod")
        cls.pod = single[0]["metadata"]["name"]
        container = single[0]["spec"]["containers"][0]["name"]
        cls.sim.control("POST", "logs", {
            "namespace": "tarnwick", "pod": cls.pod, "container": container,
            "lines": ["connecting to 10.43.0.12:8443 with image sha256:"
                      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                      "Authorization: Bearer " + TOKEN] + PEM + ["last line of the pod"]})

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_token_and_private_key_are_gone_and_the_report_counts_them(self):
        ws = Workspace(self.sim.kubeconfig)
        result = ws.run("support-bundle")
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        bundles = ws.bundles()
        self.assertEqual(len(bundles), 1, output)
        self.assertNotIn("UNREDACTED", bundles[0])
        members = read_bundle(bundles[0])
        own_log = os.path.join(ws.work, "logs", "support-bundle.log")
        with open(own_log) as f:
            logged = f.read()
        for secret in (TOKEN, PEM[1]):
            for name, text in members.items():
                self.assertNotIn(secret, text, name)
            self.assertNotIn(secret, output)
            self.assertNotIn(secret, logged)
        # Around the secrets the log is intact: address, digest, order, last line.
        want = ["connecting to 10.43.0.12:8443 with image sha256:"
                "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                "Authorization: Bearer [REDACTED:bearer-token]",
                "[REDACTED:private-key]",
                "last line of the pod"]
        lines = members["container-logs/tarnwick-" + self.pod].splitlines()
        self.assertIn(want[0], lines)
        start = lines.index(want[0])
        self.assertEqual(lines[start:start + len(want)], want)
        report = json.loads(members["redaction-report.json"])
        self.assertEqual(report["members"]["container-logs/tarnwick-" + self.pod],
                         {"bearer-token": 1, "private-key": 1})
        self.assertGreaterEqual(report["total"]["bearer-token"], 1)

    def test_no_redact_keeps_them_and_says_so_in_the_name(self):
        ws = Workspace(self.sim.kubeconfig)
        result = ws.run("support-bundle", "--no-redact")
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        bundles = ws.bundles()
        self.assertEqual(len(bundles), 1, output)
        self.assertRegex(os.path.basename(bundles[0]),
                         r"^Brevinode-supportbundle-\d\d-\d\d-\d{4}_\d\d:\d\d:\d\d-UNREDACTED\.zip$")
        members = read_bundle(bundles[0])
        self.assertIn(TOKEN, members["container-logs/tarnwick-" + self.pod])
        self.assertIn(PEM[1], members["container-logs/tarnwick-" + self.pod])
        self.assertNotIn("redaction-report.json", members)
        self.assertIn("Redaction is off", output)

    def test_since_asks_the_cluster_for_that_window_only(self):
        self.sim.control("DELETE", "requests")
        ws = Workspace(self.sim.kubeconfig)
        result = ws.run("support-bundle", "--since", "2h")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        logs = [r for r in self.sim.control("GET", "requests")["requests"]
                if r["path"].endswith("/log")]
        self.assertTrue(logs)
        for r in logs:
            self.assertIn("sinceSeconds=7200", r["query"])


def local_stamp(when):
    return when.strftime("%Y-%m-%d %H:%M:%S")


class HostLogLimits(unittest.TestCase):
    def test_a_50_mib_log_is_capped_with_its_last_line_kept(self):
        ws = Workspace("/nonexistent/k3s.yaml")
        os.makedirs(os.path.join(ws.work, "logs"))
        path = os.path.join(ws.work, "logs", "big.log")
        line = "x" * 99 + "\n"
        with open(path, "w") as f:
            f.write("first line\n")
            f.write(line * (50 * 1024 * 1024 // len(line)))
            f.write("the very last line\n")
        result = ws.run("support-bundle")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with zipfile.ZipFile(ws.bundles()[0]) as z:
            self.assertLessEqual(z.getinfo("file/logs-big.log").file_size, (10 << 20) + 512)
            text = z.read("file/logs-big.log").decode()
        self.assertTrue(text.startswith("first line\n"))
        self.assertTrue(text.endswith("x\nthe very last line\n"))
        self.assertRegex(text, r"\n\[\.\.\. \d+ bytes \(\d+\.\d MiB\) cut here by brevctl")

        # A smaller cap on request; a bad one is refused before collecting
        # (the refusals' texts are test_cli's table).
        result = ws.run("support-bundle", "--max-log-size", "1MiB")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with zipfile.ZipFile(sorted(ws.bundles(), key=os.path.getmtime)[-1]) as z:
            self.assertLessEqual(z.getinfo("file/logs-big.log").file_size, (1 << 20) + 512)
        before = ws.bundles()
        result = ws.run("support-bundle", "--max-log-size", "lots")
        self.assertEqual(result.returncode, 1)
        self.assertIn('invalid argument "lots" for "--max-log-size" flag', result.stderr)
        self.assertEqual(ws.bundles(), before)

    def test_since_drops_older_time_stamped_lines_of_host_logs(self):
        ws = Workspace("/nonexistent/k3s.yaml")
        os.makedirs(os.path.join(ws.work, "logs"))
        now = datetime.datetime.now()
        with open(os.path.join(ws.work, "logs", "install.log"), "w") as f:
            f.write('time="%s" level=info msg="three hours ago"\n' % local_stamp(now - datetime.timedelta(hours=3)))
            f.write("  a continuation of it\n")
            f.write('time="%s" level=info msg="ten minutes ago"\n' % local_stamp(now - datetime.timedelta(minutes=10)))
        result = ws.run("support-bundle", "--since", "1h")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        text = read_bundle(ws.bundles()[0])["file/logs-install.log"]
        self.assertNotIn("three hours ago", text)
        self.assertNotIn("continuation", text)
        self.assertIn("ten minutes ago", text)


if __name__ == "__main__":
    unittest.main()
