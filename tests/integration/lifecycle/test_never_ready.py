"""An installation whose appliance never becomes ready ends within its
time-out and says why, as an operator would otherwise learn from kubectl
describe: the deployment, its pod's waiting reason and the warnings.

brevctl runs in development mode against a simulated cluster started by the
test (no k3s installation), inside the host sandbox like the other
lifecycle tests."""

import json
import os
import time
import unittest

from lifecycle_harness import Host, output, skip_reason
from simharness import REPO, Sim

FIXTURE = os.path.join(REPO, "sim", "fixtures", "bootstrap_objects.json")
LIMIT = 5
# Far beyond the limit: an install that hangs, as it once did, fails here.
PATIENCE = 150


@unittest.skipIf(skip_reason(), skip_reason() or "")
class NeverReadyTest(unittest.TestCase):
    def setUp(self):
        self.host = Host().start(self)
        with open(FIXTURE) as f:
            objects = json.load(f)
        self.inventory = os.path.join(self.host.cwd, "answer.json")
        with open(self.inventory, "w") as f:
            json.dump({"bootstrapObjects": objects}, f)

    def test_a_workload_that_never_becomes_ready_ends_the_install_with_its_reasons(self):
        cases = (
            ("appliance image cannot be pulled", "tarnwick", "tarnwick", "ImagePullBackOff",
             ["timed out waiting for tarnwick deployment to become ready",
              "deployment tarnwick/tarnwick: 0 of 1 replicas ready", "ImagePullBackOff",
              "Warning Failed pod/tarnwick-"]),
            ("admission controller never ready", "connaisseur", "connaisseur", "ImagePullBackOff",
             ["failed waiting for connaisseur deployment",
              "deployment connaisseur/connaisseur: 0 of 1 replicas ready", "ImagePullBackOff"]),
            ("appliance crashes", "tarnwick", "tarnwick", "CrashLoopBackOff",
             ["deployment tarnwick/tarnwick", "CrashLoopBackOff, restarts: 1",
              "last log line: tarnwick exited with an error", "Warning BackOff pod/tarnwick-"]),
        )
        for what, namespace, name, reason, says in cases:
            with self.subTest(what):
                with Sim(seed=None, ready_delay=0.2) as sim:
                    self.check(sim, namespace, name, reason, says)

    def check(self, sim, namespace, name, reason, says):
        if True:
            if True:
                sim.make_unready(namespace, name, reason)
                started = time.monotonic()
                result = self.host.brevctl(
                    "install", "--dev", "--brev-kubeconfig", sim.kubeconfig, "--inventory-file",
                    self.inventory, "--timeout-seconds", str(LIMIT), timeout=PATIENCE)
                took = time.monotonic() - started
                self.assertEqual(result.returncode, 1, output(result))
                self.assertGreaterEqual(took, LIMIT, "the wait gave the workload its time")
                for text in says:
                    self.assertIn(text, result.stderr)
                # The reasons are in the log too, for whoever reads it later.
                self.assertIn(reason, result.stdout)
                self.assertFalse(os.path.exists(self.host.lock_file()))
                if namespace == "connaisseur":
                    webhooks = sim.json("GET", "/apis/admissionregistration.k8s.io/v1/"
                                               "mutatingwebhookconfigurations")
                    self.assertEqual(webhooks["items"], [], "the webhook waits for its controller")


if __name__ == "__main__":
    unittest.main()
