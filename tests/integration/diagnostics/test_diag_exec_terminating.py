"""diag exec when the "support" namespace of an earlier session is still
terminating: it waits for the namespace to go, then opens the shell. On
both targets; the namespace is held in Terminating as on a real cluster, by
an object of it whose finalizer is removed a moment later, and the shell's
exit code comes back through the cluster's exec channel."""

import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim"))

from clustertarget import cluster  # noqa: E402
from diagharness import BREVCTL, Workspace  # noqa: E402
from test_diag_exec import Session  # noqa: E402

HOLD = "brevctl.test/hold"
SUPPORT = "/api/v1/namespaces/support"


def skip_reason():
    if not os.path.exists(BREVCTL):
        return "BREVCTL does not name the built binary"
    if os.geteuid() != 0:
        return "diag exec needs root"
    return None


@unittest.skipIf(skip_reason(), skip_reason() or "")
class TerminatingSupportNamespace(unittest.TestCase):
    def setUp(self):
        self.cluster = cluster(seed="appliance")
        self.addCleanup(self.cluster.stop)

    def release(self):
        self.cluster.request("PATCH", SUPPORT + "/configmaps/hold", {"metadata": {"finalizers": None}},
                             content_type="application/merge-patch+json")

    def test_exec_waits_for_the_earlier_namespace_then_opens_the_shell(self):
        c = self.cluster
        c.json("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                              "metadata": {"name": "support"}}, expect=201)
        c.json("POST", SUPPORT + "/configmaps", {"apiVersion": "v1", "kind": "ConfigMap",
                                                 "metadata": {"name": "hold", "finalizers": [HOLD]}}, expect=201)
        self.addCleanup(self.release)
        c.json("DELETE", SUPPORT)
        c.wait_for(lambda: c.json("GET", SUPPORT)["status"].get("phase") == "Terminating", "support to terminate")
        # Held: the namespace controller has marked the config map and waits.
        c.wait_for(lambda: c.json("GET", SUPPORT + "/configmaps/hold")["metadata"].get("deletionTimestamp"),
                   "the held config map to be marked for deletion", timeout=30)
        self.assertEqual(c.json("GET", SUPPORT)["status"]["phase"], "Terminating")

        ws = Workspace(c.kubeconfig, settings={"timeoutSeconds": 90})
        session = Session(ws)
        self.addCleanup(session.close)
        session.read_until("is terminating. Waiting for termination")
        # Let it go a moment after brevctl started waiting.
        releaser = threading.Timer(1.0, self.release)
        releaser.start()
        self.addCleanup(releaser.cancel)
        session.read_until("namespace support has been destroyed")
        session.read_until("retrieving a shell to the running container..")
        session.type("echo marker-$((6*7))\r")
        session.read_until("marker-42")
        session.type("exit 3\r")
        status = session.wait()
        self.assertEqual(status, 1, session.text())
        self.assertIn("successfully stopped brev-diagnostic-tools!", session.text())
        c.wait_for(lambda: c.request("GET", SUPPORT).status == 404, "support to go", timeout=60)


if __name__ == "__main__":
    unittest.main()
