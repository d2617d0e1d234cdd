"""brevctl status run by the built binary against four clusters: the seeded
appliance, the appliance with a deployment that does not roll out, an API
server that is down (or never answers) and a cluster without the appliance.
The simulator, or the real control plane with BREVCTL_KUBE_TARGET=real.

The working directory's configuration names the cluster's kubeconfig, which
is not this host's k3s: the k3s service is reported as not judged."""

import json
import os
import re
import socket
import time
import unittest

from maintenance_harness import Workspace, cluster, skip_reason

ROW_NAMES = ["installation", "unfinished-installation", "k3s-service", "api-server", "node",
             "deployments", "appliance", "image-verification", "cloud-address"]
LABELS = ["Installation", "Unfinished install", "k3s service", "API server", "Node", "Deployments",
          "Appliance", "Image verification", "Cloud address"]
SEEDED_DEPLOYMENTS = [
    {"namespace": "connaisseur", "ready": 1, "total": 1, "notReady": []},
    {"namespace": "plugins", "ready": 1, "total": 1, "notReady": []},
    {"namespace": "tarnwick", "ready": 3, "total": 3, "notReady": []},
]
CLOUD_ADDRESS = {"websocketURL": "wss://api.eu.brevinode.example/api/system/socket2", "grpcPort": "443"}
NOT_ASKED = "unknown: the API server does not answer"

# What the appliance's status service answers on each target: kube-sim and
# the real control plane's node agent both serve it behind the service proxy.
# (verdict, message pattern, activeState in the document)
APPLIANCE = {
    "sim": ("pass", r"ACTIVE \(namespace tarnwick\)", "ACTIVE"),
    "real": ("pass", r"ACTIVE \(namespace tarnwick\)", "ACTIVE"),
}


def exit_for(world_status, appliance_verdict):
    """A world's exit status once the appliance row has had its say."""
    if world_status == 5 or appliance_verdict != "fail":
        return world_status
    return 3


@unittest.skipIf(skip_reason(), skip_reason() or "")
class StatusTest(unittest.TestCase):
    def start(self, seed="appliance", config=None):
        self.sim = cluster(seed=seed)
        self.addCleanup(self.sim.stop)
        self.ws = Workspace(self.sim)
        self.addCleanup(self.ws.remove)
        self.target = "real" if self.sim.real else "sim"
        return self.ws

    def status(self, *args, ws=None):
        """(exit status, text run, document run) of status in text and JSON."""
        ws = ws or self.ws
        text = ws.run("status", *args)
        started = time.monotonic()
        doc = ws.run("status", "--output", "json", *args)
        took = time.monotonic() - started
        self.assertEqual(text.returncode, doc.returncode, text.stdout + doc.stderr)
        try:
            document = json.loads(doc.stdout)
        except ValueError:
            self.fail("not one JSON document on standard output:\n%s\n%s" % (doc.stdout, doc.stderr))
        return text.returncode, text, document, took

    def rows(self, text):
        """{row label's name: (mark, message)} of the text report, in order."""
        found = [line for line in text.stdout.split("\n") if line[:20].rstrip() in LABELS]
        self.assertEqual([line[:20].rstrip() for line in found], LABELS, text.stdout)
        return [(line[:20].strip(), line[20:26].strip(), line[26:]) for line in found]

    def check(self, document, text, rows):
        """`rows`: {name: (verdict, message pattern)}, the rest 'none' or
        unchecked; checks both forms agree row by row."""
        checks = document["checks"]
        self.assertEqual([c["name"] for c in checks], ROW_NAMES)
        shown = self.rows(text)
        marks = {"pass": "ok", "warn": "WARN", "fail": "FAIL", "none": "-"}
        for check, (label, mark, message) in zip(checks, shown):
            with self.subTest(row=check["name"]):
                self.assertEqual(mark, marks[check["verdict"]], text.stdout)
                if check["name"] in rows:
                    verdict, pattern = rows[check["name"]]
                    self.assertEqual(check["verdict"], verdict, check)
                    # Two runs: a failure's words may differ in a timing.
                    for shown_message in (check["message"], message):
                        self.assertRegex(shown_message, "^(?:%s)$" % pattern)
                else:
                    self.assertEqual(message, check["message"])
        summary = document["summary"]
        self.assertEqual(summary["failures"], sum(c["verdict"] == "fail" for c in checks))
        self.assertEqual(summary["warnings"], sum(c["verdict"] == "warn" for c in checks))
        self.assertEqual(summary["passes"], sum(c["verdict"] == "pass" for c in checks))

    def check_common(self, document):
        self.assertRegex(document["version"], r"^[0-9]+\.[0-9]+\.[0-9]+$")
        self.assertEqual(document["installation"], {
            "record": None, "recordedAt": None, "installDir": "", "logDir": "", "layoutVersion": None,
            "unfinished": False, "error": None})
        self.assertEqual(document["k3s"], {"judged": False, "installed": None, "service": None,
                                           "error": None})

    def test_healthy_appliance(self):
        self.start()
        appliance = APPLIANCE[self.target]
        status, text, doc, took = self.status()
        self.assertEqual(status, exit_for(0, appliance[0]), text.stdout + text.stderr)
        self.check_common(doc)
        self.assertEqual(doc["state"], {0: "healthy", 3: "failures"}[status])
        api = doc["apiServer"]
        self.assertEqual((api["kubeconfig"], api["reachable"], api["error"]),
                         (self.sim.kubeconfig, True, None))
        self.assertRegex(api["version"], r"^v1\.[0-9]+\.[0-9]+")
        self.assertEqual(doc["nodes"], [{"name": "tarnwick-node", "ready": True}])
        self.assertEqual(doc["deployments"], SEEDED_DEPLOYMENTS)
        self.assertEqual(doc["appliance"]["namespace"], "tarnwick")
        self.assertEqual(doc["appliance"]["activeState"], appliance[2])
        self.assertEqual(doc["imageVerification"], "enforcing")
        self.assertEqual(doc["cloudAddress"], CLOUD_ADDRESS)
        self.check(doc, text, {
            "installation": ("none", "no installation record"),
            "unfinished-installation": ("pass", "none"),
            "k3s-service": ("none", re.escape("not judged: the cluster is %s, not this host's k3s"
                                              % self.sim.kubeconfig)),
            "api-server": ("pass", r"reachable, version v1\.\S+"),
            "node": ("pass", "tarnwick-node Ready"),
            "deployments": ("pass", "connaisseur 1/1, plugins 1/1, tarnwick 3/3"),
            "appliance": appliance[:2],
            "image-verification": ("none", "enforcing"),
            "cloud-address": ("none", re.escape(CLOUD_ADDRESS["websocketURL"]) + ", gRPC port 443"),
        })
        self.assertTrue(text.stdout.endswith(
            "\nBrevinode is healthy.\n" if status == 0 else " with a warning.\n"), text.stdout)
        # Standard output holds the document and nothing else; the log
        # lines went to standard error.
        self.assertLess(took, 10)

    def test_deployment_that_does_not_roll_out(self):
        self.start()
        self.sim.make_unready("tarnwick", "brev-crypto")
        # A new template rolls the deployment over to pods that never start.
        self.sim.json("PATCH", "/apis/apps/v1/namespaces/tarnwick/deployments/brev-crypto",
                      {"spec": {"template": {"metadata": {"annotations": {"status-test/rollover": "1"}}}}},
                      content_type="application/merge-patch+json")
        self.sim.wait_for(lambda: not self.sim_rolled_out("tarnwick", "brev-crypto"),
                          "brev-crypto to start rolling over", timeout=60)
        appliance = APPLIANCE[self.target]
        status, text, doc, _ = self.status()
        self.assertEqual(status, exit_for(4, appliance[0]), text.stdout + text.stderr)
        self.assertEqual(doc["state"], {4: "warnings", 3: "failures"}[status])
        self.assertEqual(doc["deployments"][2], {"namespace": "tarnwick", "ready": 2, "total": 3,
                                                 "notReady": ["brev-crypto"]})
        self.check(doc, text, {
            "deployments": ("warn", r"connaisseur 1/1, plugins 1/1, tarnwick 2/3 \(not ready: brev-crypto\)"),
            "node": ("pass", "tarnwick-node Ready"),
            "appliance": appliance[:2],
        })
        if status == 4:
            self.assertTrue(text.stdout.endswith("\nBrevinode is running, 1 with a warning.\n"),
                            text.stdout)

    def sim_rolled_out(self, namespace, name):
        d = self.sim.json("GET", "/apis/apps/v1/namespaces/%s/deployments/%s" % (namespace, name))
        st, want = d.get("status", {}), d["spec"].get("replicas", 1)
        return (st.get("observedGeneration", 0) >= d["metadata"]["generation"]
                and st.get("updatedReplicas", 0) == want and st.get("availableReplicas", 0) == want
                and st.get("replicas", 0) == want)

    def test_api_server_down_or_silent(self):
        self.start()
        # Both point the workspace at a port of this machine: one that
        # refuses connections and one that accepts them and never answers.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        self.addCleanup(silent.close)
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        refused_port = closed.getsockname()[1]
        closed.close()
        with open(self.sim.kubeconfig) as f:
            kubeconfig = f.read()
        for name, port in (("refused", refused_port), ("silent", silent.getsockname()[1])):
            with self.subTest(server=name):
                path = self.ws.path("kubeconfig-" + name)
                # YAML (kube-sim) or JSON (the real control plane's).
                moved, count = re.subn(r'("?server"?:\s*"?)https://[^\s"]+',
                                       lambda m: m.group(1) + "https://127.0.0.1:%d" % port, kubeconfig)
                self.assertEqual(count, 1, kubeconfig)
                with open(path, "w") as f:
                    f.write(moved)
                ws = Workspace(self.sim)
                self.addCleanup(ws.remove)
                with open(ws.path("config.yaml"), "w") as f:
                    f.write("setting:\n  kubeconfig: %s\n" % path)
                status, text, doc, took = self.status(ws=ws)
                self.assertEqual(status, 3, text.stdout + text.stderr)
                self.assertEqual(doc["state"], "failures")
                self.assertLess(took, 10, "the answer takes longer than 10 s")
                self.assertFalse(doc["apiServer"]["reachable"])
                self.assertTrue(doc["apiServer"]["error"])
                self.assertEqual((doc["nodes"], doc["deployments"]), ([], []))
                self.assertEqual(doc["appliance"]["namespace"], None)
                self.check(doc, text, {
                    "api-server": ("fail", "not reachable: .+"),
                    "node": ("none", NOT_ASKED),
                    "deployments": ("none", NOT_ASKED),
                    "appliance": ("none", NOT_ASKED),
                    "image-verification": ("none", NOT_ASKED),
                    "cloud-address": ("none", NOT_ASKED),
                })
                self.assertTrue(text.stdout.endswith("\nBrevinode is not healthy: 1 failed, 0 with a "
                                                     "warning.\n"), text.stdout)

    def test_nothing_installed(self):
        self.start(seed=None)
        status, text, doc, _ = self.status()
        self.assertEqual(status, 5, text.stdout + text.stderr)
        self.check_common(doc)
        self.assertEqual(doc["state"], "not-installed")
        self.assertTrue(doc["apiServer"]["reachable"])
        self.assertEqual(doc["deployments"], [])
        self.assertEqual(doc["appliance"], {"namespace": None, "activeState": None, "error": None})
        self.check(doc, text, {
            "api-server": ("pass", r"reachable, version v1\.\S+"),
            "node": ("pass", "tarnwick-node Ready"),
            "appliance": ("fail", 'not found: no active namespace "tarnwick"'),
        })
        self.assertTrue(text.stdout.endswith("\nBrevinode is not installed on this host.\n"),
                        text.stdout)

    def test_bad_output_and_help(self):
        ws = self.start(seed=None)
        bad = ws.run("status", "--output", "yaml")
        self.assertEqual(bad.returncode, 2, bad.stderr)
        self.assertIn('Error: invalid argument "yaml" for "--output" flag: use "text" or "json"',
                      bad.stderr)
        unknown = ws.run("status", "--bogus")
        self.assertEqual(unknown.returncode, 1, unknown.stderr)
        shown = ws.run("status", "--help")
        self.assertEqual(shown.returncode, 0)
        for line in ("    0  healthy\n", "    4  warnings only", "    3  at least one failure",
                     "    5  Brevinode is not installed on this host\n", "    1  the command itself failed\n",
                     "    2  bad input"):
            self.assertIn(line, shown.stdout)


if __name__ == "__main__":
    unittest.main()
