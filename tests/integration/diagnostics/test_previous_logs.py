"""A container that restarted keeps the log of its previous run: the
cluster serves it as the kubelet does (pods/log with previous=true), and
support-bundle collects it beside the current log. On both targets: on the
real control plane the node agent restarts the container once; kube-sim is
given the previous log."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim"))

from clustertarget import cluster, create_restarted_pod  # noqa: E402
from diagharness import BREVCTL, Workspace, read_bundle  # noqa: E402


def skip_reason():
    if not os.path.exists(BREVCTL):
        return "BREVCTL does not name the built binary"
    if os.geteuid() != 0:
        return "support-bundle needs root"
    return None


@unittest.skipIf(skip_reason(), skip_reason() or "")
class PreviousLogs(unittest.TestCase):
    def setUp(self):
        self.cluster = cluster(seed=None)
        self.addCleanup(self.cluster.stop)

    def test_the_previous_log_is_served_and_bundled(self):
        c = self.cluster
        pod = create_restarted_pod(c, "default", "restarted")
        status = pod["status"]["containerStatuses"][0]
        self.assertEqual(status["restartCount"], 1, status)
        self.assertTrue(status["ready"], status)

        previous = c.request("GET", "/api/v1/namespaces/default/pods/restarted/log?previous=true")
        self.assertEqual(previous.status, 200, previous.text)
        self.assertIn("c exited with an error", previous.text.splitlines()[-1])
        current = c.request("GET", "/api/v1/namespaces/default/pods/restarted/log")
        self.assertEqual(current.status, 200, current.text)
        self.assertNotIn("exited with an error", current.text)

        # A container that never restarted has none, in the kubelet's words.
        c.json("POST", "/api/v1/namespaces/default/pods", {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "steady"},
            "spec": {"containers": [{"name": "c", "image": "registry.halvex.example/steady:1"}]}}, expect=201)
        c.wait_for(lambda: c.json("GET", "/api/v1/namespaces/default/pods/steady")["status"].get("phase")
                   == "Running", "pod steady to run", timeout=60)
        none = c.request("GET", "/api/v1/namespaces/default/pods/steady/log?previous=true")
        self.assertEqual(none.status, 400, none.text)
        self.assertEqual(none.json()["message"], 'previous terminated container "c" in pod "steady" not found')

        ws = Workspace(c.kubeconfig)
        result = ws.run("support-bundle")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        members = read_bundle(ws.bundles()[0])
        self.assertIn("c exited with an error", members["container-logs/default-restarted-previous"])
        self.assertIn("starting c", members["container-logs/default-restarted"])
        self.assertNotIn("container-logs/default-steady-previous", members)


if __name__ == "__main__":
    unittest.main()
