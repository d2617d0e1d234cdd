"""The cluster a shared integration test runs against: kube-sim, or the real
control plane of scripts/real-cluster when BREVCTL_KUBE_TARGET=real.

The real cluster is started once per test run (a CTest fixture) and shared,
so each test resets it to the state it asks for: the appliance's namespaces
and cluster-wide objects are removed and, with seed="appliance", created
again the way an install orders them (the admission webhook last, once its
deployment is ready). The node agent serves the appliance's services on
their pods' addresses (behind the real service proxy), exec and container
logs; its services' state stands in for kube-sim's /_sim/appliance
(RealCluster.control). Tests that need what only the simulator offers (its
fault injection, namespaces held in Terminating, request counts of other
clients) are marked with sim_only and skip on the real cluster; tests that
work on both but are run on the simulator alone to keep CI short are marked
with sim_tier_only.
"""

import json
import os
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from simharness import REPO, Sim  # noqa: E402

sys.path.insert(0, REPO)

from sim.kubesim.seed import appliance_objects  # noqa: E402

SYSTEM_NAMESPACES = {"default", "kube-system", "kube-public", "kube-node-lease"}
UNREADY_ANNOTATION = "fakenode.test/unready"
# The namespace name (never created) of the requests that mark a point in
# the audit log.
AUDIT_BARRIER = "audit-barrier"
CLUSTER_SCOPED = {"Namespace", "ClusterRole", "ClusterRoleBinding", "MutatingWebhookConfiguration",
                  "ValidatingWebhookConfiguration", "CustomResourceDefinition", "Node"}
VERBS = {"get": "GET", "list": "GET", "watch": "GET", "create": "POST", "update": "PUT",
         "patch": "PATCH", "delete": "DELETE", "deletecollection": "DELETE"}


def target_is_real():
    return os.environ.get("BREVCTL_KUBE_TARGET") == "real"


def cluster(seed="appliance", ready_delay=0.1):
    """The cluster for one test: a fresh simulator, or the shared real
    cluster reset to the seed."""
    if target_is_real():
        return RealCluster(seed)
    return Sim(seed=seed, ready_delay=ready_delay)


def sim_only(reason):
    """Marks a test that depends on something only the simulator provides."""
    return unittest.skipIf(target_is_real(), "simulator only: " + reason)


def sim_tier_only(reason):
    """Marks a test that would pass on the real cluster too but runs on the
    simulator alone, to keep the real tier (and CI) short."""
    return unittest.skipIf(target_is_real(), "run on the simulator only: " + reason)


RESTART_ONCE_ANNOTATION = "fakenode.test/restart-once"


def create_restarted_pod(target, namespace, name, container="c"):
    """A running pod whose one container failed once and was restarted, so
    that it has a previous log (two JSON lines, the last saying it "exited
    with an error"): on the real cluster the node agent restarts it
    (RESTART_ONCE_ANNOTATION); kube-sim is given the previous log."""
    real = getattr(target, "real", False)
    metadata = {"name": name}
    if real:
        metadata["annotations"] = {RESTART_ONCE_ANNOTATION: "true"}
    target.json("POST", "/api/v1/namespaces/%s/pods" % namespace, {
        "apiVersion": "v1", "kind": "Pod", "metadata": metadata,
        "spec": {"containers": [{"name": container, "image": "registry.halvex.example/restarts:1"}]}}, expect=201)
    path = "/api/v1/namespaces/%s/pods/%s" % (namespace, name)
    target.wait_for(lambda: target.json("GET", path).get("status", {}).get("phase") == "Running",
                    "pod %s/%s to run" % (namespace, name), timeout=60)
    if not real:
        lines = [json.dumps({"level": "info", "msg": "starting %s" % container}),
                 json.dumps({"level": "error", "msg": "%s exited with an error" % container})]
        target.control("POST", "logs", {"namespace": namespace, "pod": name, "container": container,
                                        "lines": lines, "previous": True})
    return target.json("GET", path)


def resource_path(obj, name=None):
    api = obj["apiVersion"]
    base = "/api/" + api if "/" not in api else "/apis/" + api
    plural = obj["kind"].lower() + "s"
    if obj["kind"] not in CLUSTER_SCOPED:
        base += "/namespaces/" + obj["metadata"]["namespace"]
    path = base + "/" + plural
    return path + "/" + name if name else path


class RealCluster(Sim):
    """The shared control plane of scripts/real-cluster; the same request
    helpers as Sim, no control interface."""

    real = True

    def __init__(self, seed="appliance"):  # noqa: super().__init__ starts a simulator
        self.dir = os.environ.get("BREVCTL_REAL_CLUSTER", "")
        unavailable = os.path.join(self.dir, "unavailable")
        if os.path.exists(unavailable):
            with open(unavailable) as f:
                raise unittest.SkipTest(f.read().strip())
        ready = os.path.join(self.dir, "ready")
        if not self.dir or not os.path.exists(ready):
            raise RuntimeError("the real cluster is not running (BREVCTL_REAL_CLUSTER=%r; "
                               "start it with scripts/real-cluster start DIR)" % self.dir)
        with open(ready) as f:
            self.port = int(f.read().strip())
        self.kubeconfig = os.path.join(self.dir, "kubeconfig")
        self.ctx = self.tls_context(with_cert=True)
        self.audit = os.path.join(self.dir, "logs", "audit.log")
        self.audit_mark = 0
        self.appliance_dir = os.path.join(self.dir, "appliance")
        self.reset(seed)

    def stop(self, *_):
        return 0

    def stop_checked(self):
        pass

    def output(self):
        return ""

    # ---- state between tests -------------------------------------------

    def reset(self, seed):
        # The appliance's services answer ACTIVE again and forget their calls.
        self._write_control({"reset": uuid.uuid4().hex})
        # The webhook goes first: once its endpoint is gone every create it
        # covers would be refused, the namespace's own clean-up included.
        for kind in ("mutatingwebhookconfigurations", "validatingwebhookconfigurations"):
            path = "/apis/admissionregistration.k8s.io/v1/" + kind
            for item in self.json("GET", path)["items"]:
                self.request("DELETE", path + "/" + item["metadata"]["name"])
        for kind in ("clusterroles", "clusterrolebindings"):
            path = "/apis/rbac.authorization.k8s.io/v1/" + kind
            for item in self.json("GET", path + "?labelSelector=app%3Dtarnwick")["items"]:
                self.request("DELETE", path + "/" + item["metadata"]["name"])
            self.request("DELETE", path + "/tarnwick")
        crds = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions"
        for item in self.json("GET", crds)["items"]:
            self.request("DELETE", crds + "/" + item["metadata"]["name"])
        doomed = [ns["metadata"]["name"] for ns in self.json("GET", "/api/v1/namespaces")["items"]
                  if ns["metadata"]["name"] not in SYSTEM_NAMESPACES]
        for name in doomed:
            self.request("DELETE", "/api/v1/namespaces/" + name)
        self.wait_for(lambda: not [ns for ns in self.json("GET", "/api/v1/namespaces")["items"]
                                   if ns["metadata"]["name"] not in SYSTEM_NAMESPACES],
                      "namespaces %s to go" % doomed, timeout=120)
        if seed == "appliance":
            self.seed_appliance()
        elif seed:
            raise ValueError("unknown seed %r" % seed)

    def create(self, obj):
        r = self.request("POST", resource_path(obj), obj)
        if r.status != 201:
            raise AssertionError("creating %s %s: %d %s" % (obj["kind"], obj["metadata"]["name"],
                                                            r.status, r.text))

    def seed_appliance(self):
        objects = appliance_objects()
        webhooks = [o for o in objects if o["kind"] == "MutatingWebhookConfiguration"]
        for obj in objects:
            if obj not in webhooks:
                self.create(obj)
        self.wait_rolled_out("connaisseur")
        for obj in webhooks:
            self.create(obj)
        for ns in ("tarnwick", "plugins"):
            self.wait_rolled_out(ns)

    def rolled_out(self, namespace):
        for d in self.json("GET", "/apis/apps/v1/namespaces/%s/deployments" % namespace)["items"]:
            st, want = d.get("status", {}), d["spec"].get("replicas", 1)
            if not (st.get("observedGeneration", 0) >= d["metadata"]["generation"]
                    and st.get("updatedReplicas", 0) == want and st.get("availableReplicas", 0) == want
                    and st.get("replicas", 0) == want):
                return False
        return True

    def wait_rolled_out(self, namespace, timeout=90):
        self.wait_for(lambda: self.rolled_out(namespace), "deployments of %s to roll out" % namespace,
                      timeout=timeout)

    # ---- what the simulator's control interface does for the tests ------

    def _write_control(self, control):
        os.makedirs(self.appliance_dir, exist_ok=True)
        path = os.path.join(self.appliance_dir, "control.json")
        with open(path + ".tmp", "w") as f:
            json.dump(control, f)
        os.rename(path + ".tmp", path)

    def _read_control(self):
        try:
            with open(os.path.join(self.appliance_dir, "control.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def control(self, method, path, body=None, expect=None):
        """The part of kube-sim's control interface the node agent offers:
        GET and POST appliance (the services' state, read from and given to
        the agent through files in DIR/appliance). Anything else makes the
        test skip, as it needs the simulator."""
        if path == "appliance" and method == "GET":
            # The agent writes its state after every answer and applies a
            # new control.json within 50 ms; the state is read once it
            # reflects the last one written.
            wanted = self._read_control()

            def state():
                try:
                    with open(os.path.join(self.appliance_dir, "appliance.json")) as f:
                        found = json.load(f)
                except (OSError, ValueError):
                    return None
                return found if (found.get("control") or {}) == wanted else None
            return self.wait_for(state, "the node agent to apply %s" % wanted, timeout=10)
        if path == "appliance" and method == "POST":
            control = self._read_control()
            if "activeState" in body:
                control["activeState"] = str(body["activeState"])
            if "keys" in body:
                control["keys"] = int(body["keys"])
            if body.get("reset"):
                control["reset"] = uuid.uuid4().hex
            self._write_control(control)
            return self.control("GET", "appliance")
        raise unittest.SkipTest("simulator only: its control interface /_sim/" + path)

    def make_unready(self, namespace, name, reason="ImagePullBackOff"):
        """The node agent keeps pods carrying the annotation from starting;
        the changed template rolls the deployment over to such pods."""
        patch = {"spec": {"template": {"metadata": {"annotations": {UNREADY_ANNOTATION: reason}}}}}
        self.json("PATCH", "/apis/apps/v1/namespaces/%s/deployments/%s" % (namespace, name), patch,
                  content_type="application/merge-patch+json")

    def clear_requests(self):
        self.audit_mark = self._audit_barrier()

    def _audit_barrier(self, patience=30):
        """Waits until the audit log holds the event of a request made now
        and returns the log's size up to and including it. The server
        writes an event once its answer has gone out, so by then the events
        of the requests answered before this one are in the log as well."""
        # Unique across the run (the log outlives every test), and matched
        # with the closing quote so that "-1" never finds "-10".
        name = ("%s-%s" % (AUDIT_BARRIER, uuid.uuid4().hex)).encode()
        self.request("GET", "/api/v1/namespaces/" + name.decode())  # a 404, audited all the same
        deadline = time.monotonic() + patience
        while True:
            if os.path.exists(self.audit):
                with open(self.audit, "rb") as f:
                    data = f.read()
                at = data.find(name + b'"')
                if at >= 0:
                    end = data.find(b"\n", at)
                    return len(data) if end < 0 else end + 1
            if time.monotonic() > deadline:
                raise AssertionError("the audit log never recorded %s" % name.decode())
            time.sleep(0.05)

    def request_counts(self):
        """brevctl's requests since clear_requests(), read from the API
        server's audit log."""
        counts = {}
        for event in self.audit_events():
            if not event.get("userAgent", "").startswith("brevctl"):
                continue
            key = "%s %s" % (VERBS.get(event["verb"], event["verb"].upper()),
                             event["requestURI"].split("?", 1)[0])
            counts[key] = counts.get(key, 0) + 1
        return counts

    def audit_events(self):
        end = self._audit_barrier()
        with open(self.audit, "rb") as f:
            f.seek(self.audit_mark)
            lines = f.read(max(0, end - self.audit_mark)).splitlines()
        return [e for e in (json.loads(line) for line in lines if line.strip())
                if AUDIT_BARRIER not in e.get("requestURI", "")]

    def webhook_calls(self):
        """(verb, path) of the requests since clear_requests() for which the
        API server called the appliance's mutating webhook, anyone's."""
        calls = []
        for event in self.audit_events():
            for key, value in event.get("annotations", {}).items():
                if key.startswith("mutation.webhook.admission.k8s.io/") and "connaisseur-webhook" in value:
                    calls.append((event["verb"], event["requestURI"].split("?", 1)[0]))
        return calls


if __name__ == "__main__":
    # For the C++ tests: clustertarget.py reset appliance|none
    if len(sys.argv) != 3 or sys.argv[1] != "reset":
        sys.exit("usage: clustertarget.py reset appliance|none")
    RealCluster(None if sys.argv[2] == "none" else sys.argv[2])
