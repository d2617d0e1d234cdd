"""Why the install creates the image-verification webhook only once its
deployment is ready: with failurePolicy Fail, the API server refuses every
create the webhook covers while nothing answers behind its service. Shown
against the real API server, which calls the webhook (the node agent answers
for the admission controller's pods); the simulator does not call webhooks.

A demonstration of the API server's behaviour, not a test of brevctl (it
never runs brevctl, so no fault of ours can fail it): it is not part of the
suite. brevctl's own order is tested by BootstrapSimTest.WebhookIsCreated*,
which runs against the real cluster too. Run it by hand with the real
cluster started (scripts/real-cluster start DIR):

    BREVCTL_KUBE_TARGET=real BREVCTL_REAL_CLUSTER=DIR python3 -m unittest -v admission_order_demo
"""

import copy
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim"))

from clustertarget import UNREADY_ANNOTATION, cluster, resource_path, target_is_real  # noqa: E402
from simharness import REPO  # noqa: E402

WEBHOOK_PATH = "/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations"


def fixture():
    with open(os.path.join(REPO, "sim", "fixtures", "bootstrap_objects.json")) as f:
        objects = json.load(f)

    def find(kind, name):
        return next(o for o in objects if o["kind"] == kind and o["metadata"]["name"] == name)
    return {
        # With the account the appliance's pods run as: the API server
        # refuses pods whose service account does not exist.
        "namespaces": [find("Namespace", "connaisseur"), find("Namespace", "tarnwick"),
                       find("ServiceAccount", "tarnwick")],
        "admission": [find("ConfigMap", "connaisseur-env"), find("Deployment", "connaisseur"),
                      find("Service", "connaisseur-svc")],
        "webhook": find("MutatingWebhookConfiguration", "connaisseur-webhook"),
        "later": find("Deployment", "tarnwick"),
    }


@unittest.skipUnless(target_is_real(), "needs the real API server: the simulator does not call webhooks")
class AdmissionOrder(unittest.TestCase):
    def setUp(self):
        self.cluster = cluster(seed=None)
        self.objects = fixture()
        for obj in self.objects["namespaces"]:
            self.cluster.create(obj)
        # Leaves no webhook behind to block the next test's clean-up.
        self.addCleanup(self.cluster.request, "DELETE", WEBHOOK_PATH + "/connaisseur-webhook")

    def create(self, obj):
        return self.cluster.request("POST", resource_path(obj), obj)

    def wait_webhook_in_force(self):
        """The API server loads webhook configurations through a watch, so
        a new one takes effect a moment after its creation; dry runs of the
        later create show when (webhooks without side effects see them)."""
        later = self.objects["later"]

        def in_force():
            self.cluster.clear_requests()
            r = self.cluster.request("POST", resource_path(later) + "?dryRun=All", later)
            return (r.status == 500 and "failed calling webhook" in r.text) or bool(self.cluster.webhook_calls())
        self.cluster.wait_for(in_force, "the webhook to take effect", timeout=30)

    def deployment_ready(self, ns, name):
        d = self.cluster.json("GET", "/apis/apps/v1/namespaces/%s/deployments/%s" % (ns, name))
        return d.get("status", {}).get("availableReplicas", 0) >= 1

    def test_webhook_before_its_deployment_is_ready_refuses_later_creates(self):
        for obj in self.objects["admission"]:
            if obj["kind"] == "Deployment":
                obj = copy.deepcopy(obj)
                obj["spec"]["template"]["metadata"].setdefault("annotations", {})[UNREADY_ANNOTATION] = \
                    "ImagePullBackOff"
            self.assertEqual(self.create(obj).status, 201)
        self.assertEqual(self.create(self.objects["webhook"]).status, 201)
        self.wait_webhook_in_force()

        refused = self.create(self.objects["later"])
        self.assertEqual(refused.status, 500, refused.text)
        status = refused.json()
        self.assertIn('failed calling webhook "connaisseur-svc.connaisseur.svc"', status["message"])
        self.assertIn('no endpoints available for service "connaisseur-svc"', status["message"])
        # The admission controller cannot even be repaired while its own
        # webhook stands: an update of its deployment is refused the same way.
        repair = self.cluster.request(
            "PATCH", "/apis/apps/v1/namespaces/connaisseur/deployments/connaisseur",
            {"spec": {"template": {"metadata": {"annotations": {UNREADY_ANNOTATION: None}}}}},
            content_type="application/merge-patch+json")
        self.assertEqual(repair.status, 500, repair.text)
        self.assertIn("failed calling webhook", repair.json()["message"])

    def test_webhook_after_its_deployment_is_ready_admits_through_the_service(self):
        for obj in self.objects["admission"]:
            self.assertEqual(self.create(obj).status, 201)
        self.cluster.wait_for(lambda: self.deployment_ready("connaisseur", "connaisseur"),
                              "the admission controller to be ready", timeout=60)
        self.assertEqual(self.create(self.objects["webhook"]).status, 201)
        self.wait_webhook_in_force()
        self.cluster.clear_requests()

        created = self.create(self.objects["later"])
        self.assertEqual(created.status, 201, created.text)
        # The API server did call the webhook for it, and was allowed.
        self.cluster.wait_for(lambda: self.deployment_ready("tarnwick", "tarnwick"),
                              "the deployment the webhook admitted to roll out", timeout=60)
        calls = self.cluster.webhook_calls()
        self.assertIn(("create", "/apis/apps/v1/namespaces/tarnwick/deployments"), calls)
        self.assertTrue(any(path.startswith("/api/v1/namespaces/tarnwick/pods") for _, path in calls), calls)


if __name__ == "__main__":
    unittest.main()
