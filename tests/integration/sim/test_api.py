"""kube-sim over plain HTTPS: API semantics, the appliance services behind the
service proxy, exec over WebSocket, the /_sim/ control interface and the
process life cycle."""

import concurrent.futures
import json
import os
import signal
import socket
import time
import unittest

from simharness import ExecSession, Sim, decrypt_dek_file, quote

NS_PATH = "/api/v1/namespaces"


def deployment(name, replicas=1, image="registry.example/app:1"):
    return {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": name},
            "spec": {"replicas": replicas, "selector": {"matchLabels": {"app": name}},
                     "template": {"metadata": {"labels": {"app": name}},
                                  "spec": {"containers": [{"name": "main", "image": image}]}}}}


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim(seed="appliance")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop_checked()

    def tearDown(self):
        self.sim.control("DELETE", "faults")

    def create_ns(self, name):
        self.sim.json("POST", NS_PATH, {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": name}},
                      expect=201)
        return name

    def ready_deployment(self, ns, name, replicas=1):
        self.sim.json("POST", "/apis/apps/v1/namespaces/%s/deployments" % ns, deployment(name, replicas), expect=201)
        return self.sim.wait_for(
            lambda: (lambda d: d if d["status"].get("readyReplicas") == replicas else None)(
                self.sim.json("GET", "/apis/apps/v1/namespaces/%s/deployments/%s" % (ns, name))),
            "deployment %s/%s ready" % (ns, name))

    # -- authentication and discovery

    def test_requests_without_client_certificate_get_401_status(self):
        for path in ("/version", "/api/v1/namespaces", "/_sim/requests"):
            with self.subTest(path=path):
                r = self.sim.request("GET", path, with_cert=False)
                self.assertEqual(401, r.status)
                self.assertEqual({"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                                  "message": "Unauthorized", "reason": "Unauthorized", "code": 401}, r.json())

    def test_discovery_lists_the_resources_and_subresources_clients_use(self):
        core = {r["name"]: r for r in self.sim.json("GET", "/api/v1")["resources"]}
        for name in ("namespaces", "nodes", "pods", "pods/log", "pods/exec", "services", "services/proxy",
                     "configmaps", "secrets", "serviceaccounts", "serviceaccounts/token", "events",
                     "persistentvolumes", "persistentvolumeclaims"):
            self.assertIn(name, core)
        self.assertFalse(core["nodes"]["namespaced"])
        self.assertEqual(("authentication.k8s.io", "v1", "TokenRequest"),
                         tuple(core["serviceaccounts/token"][k] for k in ("group", "version", "kind")))
        groups = {g["name"] for g in self.sim.json("GET", "/apis")["groups"]}
        for g in ("apps", "batch", "rbac.authorization.k8s.io", "storage.k8s.io",
                  "admissionregistration.k8s.io", "apiextensions.k8s.io"):
            self.assertIn(g, groups)
        apps = {r["name"]: r for r in self.sim.json("GET", "/apis/apps/v1")["resources"]}
        self.assertEqual("Scale", apps["deployments/scale"]["kind"])
        self.assertEqual("v1.30.5+k3s1", self.sim.json("GET", "/version")["gitVersion"])

    # -- API semantics

    def test_errors_carry_the_real_status_reason_and_message(self):
        self.create_ns("errs")
        cm = {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "c"}, "data": {"k": "v"}}
        self.sim.json("POST", NS_PATH + "/errs/configmaps", cm, expect=201)
        cases = [
            ("GET", NS_PATH + "/support", None, 404, "NotFound", 'namespaces "support" not found'),
            ("POST", NS_PATH + "/support/configmaps", cm, 404, "NotFound", 'namespaces "support" not found'),
            ("POST", NS_PATH + "/errs/configmaps", cm, 409, "AlreadyExists", 'configmaps "c" already exists'),
            ("GET", "/apis/apps/v1/namespaces/errs/deployments/nope", None, 404, "NotFound",
             'deployments.apps "nope" not found'),
            ("POST", "/apis/example.com/v1/namespaces/errs/widgets", {"kind": "Widget"}, 404, "NotFound",
             "the server could not find the requested resource"),
            ("POST", NS_PATH + "/errs/configmaps", {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {}},
             422, "Invalid", 'ConfigMap "" is invalid: metadata.name: Required value: name or generateName is required'),
            ("POST", NS_PATH + "/errs/configmaps", dict(cm, metadata={"name": "Bad_Name"}), 422, "Invalid",
             'ConfigMap "Bad_Name" is invalid: metadata.name: Invalid value: "Bad_Name"'),
            ("POST", NS_PATH + "/errs/configmaps", dict(cm, metadata={"name": "n"}, data={"k": 1}), 400,
             "BadRequest", "cannot unmarshal number into Go struct field ConfigMap.data of type string"),
            ("POST", NS_PATH + "/errs/configmaps", dict(cm, metadata={"name": "rv", "resourceVersion": "5"}), 400,
             "BadRequest", "resourceVersion should not be set on objects to be created"),
            ("DELETE", NS_PATH + "/kube-system", None, 403, "Forbidden",
             'namespaces "kube-system" is forbidden: this namespace may not be deleted'),
            ("PUT", NS_PATH + "/errs/configmaps/c", dict(cm, metadata={"name": "c", "resourceVersion": "1"}), 409,
             "Conflict", 'Operation cannot be fulfilled on configmaps "c": the object has been modified'),
        ]
        for method, path, body, code, reason, message in cases:
            with self.subTest(method=method, path=path, code=code):
                r = self.sim.request(method, path, body)
                self.assertEqual(code, r.status, r.text)
                s = r.json()
                self.assertEqual(("Status", "Failure", reason, code), (s["kind"], s["status"], s["reason"], s["code"]))
                self.assertIn(message, s["message"])

    def test_containers_without_an_image_are_refused(self):
        self.create_ns("noimage")
        pod_spec = {"containers": [{"name": "a", "image": "x/a:1"}, {"name": "b", "image": ""}]}
        template = {"metadata": {"labels": {"app": "n"}}, "spec": pod_spec}
        cases = [
            ("/apis/apps/v1/namespaces/noimage/deployments",
             {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
              "spec": {"selector": {"matchLabels": {"app": "n"}}, "template": template}},
             'Deployment.apps "d" is invalid: spec.template.spec.containers[1].image: Required value'),
            ("/apis/batch/v1/namespaces/noimage/jobs",
             {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "j"}, "spec": {"template": template}},
             'Job.batch "j" is invalid: spec.template.spec.containers[1].image: Required value'),
            (NS_PATH + "/noimage/pods", {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p"}, "spec": pod_spec},
             'Pod "p" is invalid: spec.containers[1].image: Required value'),
        ]
        for path, body, message in cases:
            with self.subTest(kind=body["kind"]):
                r = self.sim.request("POST", path, body)
                self.assertEqual(422, r.status, r.text)
                self.assertEqual((r.json()["reason"], r.json()["message"]), ("Invalid", message))
        # Server-side apply is held to the same rule.
        apply = dict(cases[0][1], spec=dict(cases[0][1]["spec"]))
        r = self.sim.request("PATCH", "/apis/apps/v1/namespaces/noimage/deployments/d?fieldManager=t",
                             apply, content_type="application/apply-patch+yaml")
        self.assertEqual(422, r.status, r.text)

    def test_pods_need_their_service_account(self):
        ns = self.create_ns("noaccount")
        pod = {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p"},
               "spec": {"serviceAccountName": "runner", "containers": [{"name": "a", "image": "x/a:1"}]}}
        r = self.sim.request("POST", NS_PATH + "/noaccount/pods", pod)
        self.assertEqual(403, r.status, r.text)
        self.assertEqual(r.json()["message"], 'pods "p" is forbidden: error looking up service account '
                                              'noaccount/runner: serviceaccount "runner" not found')
        # A deployment's pods wait for the account and start once it exists.
        d = deployment("web")
        d["spec"]["template"]["spec"]["serviceAccountName"] = "runner"
        self.sim.json("POST", "/apis/apps/v1/namespaces/%s/deployments" % ns, d, expect=201)
        time.sleep(0.5)
        self.assertEqual([], self.sim.json("GET", NS_PATH + "/noaccount/pods")["items"])
        self.sim.json("POST", NS_PATH + "/noaccount/serviceaccounts",
                      {"apiVersion": "v1", "kind": "ServiceAccount", "metadata": {"name": "runner"}}, expect=201)
        self.sim.wait_for(lambda: self.sim.json("GET", "/apis/apps/v1/namespaces/noaccount/deployments/web")
                          ["status"].get("readyReplicas") == 1, "the deployment to become ready")

    def test_log_of_a_pod_with_several_containers_needs_a_container_name(self):
        self.create_ns("twologs")
        pod = {"apiVersion": "v1", "kind": "Pod",
               "metadata": {"name": "p", "annotations": {"kubectl.kubernetes.io/default-container": "a"}},
               "spec": {"containers": [{"name": "a", "image": "x/a:1"}, {"name": "b", "image": "x/b:1"}]}}
        self.sim.json("POST", NS_PATH + "/twologs/pods", pod, expect=201)
        self.sim.wait_for(lambda: self.sim.json("GET", NS_PATH + "/twologs/pods/p")["status"].get("phase") == "Running",
                          "pod p running")
        r = self.sim.request("GET", NS_PATH + "/twologs/pods/p/log")
        self.assertEqual(400, r.status, r.text)
        self.assertEqual(r.json()["message"], "a container name must be specified for pod p, choose one of: [a b]")
        self.assertEqual(200, self.sim.request("GET", NS_PATH + "/twologs/pods/p/log?container=b").status)

    def test_generate_name_resource_version_and_list_paging(self):
        self.create_ns("paging")
        names, versions = [], []
        for _ in range(7):
            o = self.sim.json("POST", NS_PATH + "/paging/secrets",
                              {"apiVersion": "v1", "kind": "Secret", "metadata": {"generateName": "crypto-secret-"},
                               "stringData": {"id": "x"}}, expect=201)
            self.assertRegex(o["metadata"]["name"], r"^crypto-secret-[a-z0-9]{5}$")
            self.assertEqual({"id": "eA=="}, o["data"])
            names.append(o["metadata"]["name"])
            versions.append(int(o["metadata"]["resourceVersion"]))
        self.assertEqual(sorted(versions), versions)
        self.assertEqual(len(set(versions)), len(versions))
        seen, cont = [], ""
        for _ in range(10):
            page = self.sim.json("GET", NS_PATH + "/paging/secrets?limit=3" + ("&continue=" + quote(cont) if cont else ""))
            self.assertLessEqual(len(page["items"]), 3)
            seen += [i["metadata"]["name"] for i in page["items"]]
            cont = page["metadata"].get("continue")
            if not cont:
                break
        self.assertEqual(sorted(names), [n for n in seen if n.startswith("crypto-secret-")])

    def test_patch_types(self):
        self.create_ns("patching")
        base = "/apis/apps/v1/namespaces/patching/deployments/"
        d = deployment("p")
        d["spec"]["template"]["spec"]["containers"].append({"name": "side", "image": "side:1"})
        self.sim.json("POST", "/apis/apps/v1/namespaces/patching/deployments", d, expect=201)

        smp = {"spec": {"template": {"spec": {"containers": [{"name": "side", "image": "side:2"}]}}}}
        out = self.sim.json("PATCH", base + "p", json.dumps(smp),
                            headers={"Content-Type": "application/strategic-merge-patch+json"})
        images = {c["name"]: c["image"] for c in out["spec"]["template"]["spec"]["containers"]}
        self.assertEqual({"main": "registry.example/app:1", "side": "side:2"}, images)
        self.assertEqual(2, out["metadata"]["generation"])

        drop = {"spec": {"template": {"spec": {"containers": [{"name": "side", "$patch": "delete"}]}}}}
        out = self.sim.json("PATCH", base + "p", json.dumps(drop),
                            headers={"Content-Type": "application/strategic-merge-patch+json"})
        self.assertEqual(["main"], [c["name"] for c in out["spec"]["template"]["spec"]["containers"]])

        merge = {"metadata": {"labels": {"a": "1"}}, "spec": {"template": {"spec": {"containers": [
            {"name": "only", "image": "only:1"}]}}}}
        out = self.sim.json("PATCH", base + "p", json.dumps(merge),
                            headers={"Content-Type": "application/merge-patch+json"})
        self.assertEqual(["only"], [c["name"] for c in out["spec"]["template"]["spec"]["containers"]])
        out = self.sim.json("PATCH", base + "p", json.dumps({"metadata": {"labels": {"a": None}}}),
                            headers={"Content-Type": "application/merge-patch+json"})
        self.assertNotIn("a", out["metadata"].get("labels") or {})

        jp = [{"op": "replace", "path": "/spec/replicas", "value": 4}]
        out = self.sim.json("PATCH", base + "p", json.dumps(jp), headers={"Content-Type": "application/json-patch+json"})
        self.assertEqual(4, out["spec"]["replicas"])

        missing = self.sim.request("PATCH", base + "nope", json.dumps(smp),
                                   headers={"Content-Type": "application/strategic-merge-patch+json"})
        self.assertEqual(404, missing.status)

    def test_server_side_apply_create_merge_and_conflict(self):
        self.create_ns("ssa")
        path = "/apis/apps/v1/namespaces/ssa/deployments/diag?fieldManager=kubectl-rollout"
        headers = {"Content-Type": "application/apply-patch+yaml"}
        d = deployment("diag", replicas=0)
        created = self.sim.request("PATCH", path, json.dumps(d), headers=headers)
        self.assertEqual(201, created.status, created.text)
        again = self.sim.request("PATCH", path, json.dumps(d), headers=headers)
        self.assertEqual(200, again.status)
        self.assertEqual(created.json()["metadata"]["uid"], again.json()["metadata"]["uid"])

        scale = self.sim.json("PATCH", "/apis/apps/v1/namespaces/ssa/deployments/diag/scale?fieldManager=kubectl-rollout",
                              json.dumps({"spec": {"replicas": 1}}),
                              headers={"Content-Type": "application/merge-patch+json"})
        self.assertEqual(1, scale["spec"]["replicas"])
        self.assertEqual("autoscaling/v1", scale["apiVersion"])

        other = self.sim.request("PATCH", path.replace("kubectl-rollout", "someone-else"),
                                 json.dumps(deployment("diag", replicas=5)), headers=headers)
        self.assertEqual(409, other.status)
        self.assertIn("Apply failed with", other.json()["message"])
        self.assertIn(".spec.replicas", other.json()["message"])
        forced = self.sim.request("PATCH", path.replace("kubectl-rollout", "someone-else") + "&force=true",
                                  json.dumps(deployment("diag", replicas=5)), headers=headers)
        self.assertEqual(200, forced.status)
        self.assertEqual(5, forced.json()["spec"]["replicas"])

        no_manager = self.sim.request("PATCH", "/apis/apps/v1/namespaces/ssa/deployments/diag",
                                      json.dumps(d), headers=headers)
        self.assertEqual(422, no_manager.status)

    def test_yaml_bodies(self):
        self.create_ns("yaml")
        body = ("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: y\n  labels:\n    app: tarnwick\n"
                "data:\n  application.yaml: |\n    grpc:\n        cloud:\n            serverPort: 443\n")
        r = self.sim.request("PATCH", NS_PATH + "/yaml/configmaps/y?fieldManager=t", body,
                             headers={"Content-Type": "application/apply-patch+yaml"})
        self.assertEqual(201, r.status, r.text)
        self.assertEqual("grpc:\n    cloud:\n        serverPort: 443\n", r.json()["data"]["application.yaml"])
        created = self.sim.request("POST", NS_PATH + "/yaml/configmaps",
                                   "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: z\ndata:\n  port: '443'\n",
                                   content_type="application/yaml")
        self.assertEqual(201, created.status, created.text)
        self.assertEqual({"port": "443"}, created.json()["data"])

    def test_watch_streams_changes_after_a_resource_version(self):
        self.create_ns("watched")
        start = self.sim.json("GET", NS_PATH + "/watched/configmaps")["metadata"]["resourceVersion"]
        for n in ("w1", "w2"):
            self.sim.json("POST", NS_PATH + "/watched/configmaps",
                          {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": n}}, expect=201)
        self.sim.json("DELETE", NS_PATH + "/watched/configmaps/w1")
        r = self.sim.request("GET", NS_PATH + "/watched/configmaps?watch=true&timeoutSeconds=1&resourceVersion=" + start)
        events = [(e["type"], e["object"]["metadata"]["name"]) for e in map(json.loads, r.text.splitlines())]
        self.assertEqual([("ADDED", "w1"), ("ADDED", "w2"), ("DELETED", "w1")],
                         [e for e in events if e[1] in ("w1", "w2")])

    def test_crd_makes_its_kind_servable_and_removal_unserves_it(self):
        crd = {"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
               "metadata": {"name": "services.serving.knative.dev"},
               "spec": {"group": "serving.knative.dev", "scope": "Namespaced",
                        "names": {"plural": "services", "singular": "service", "kind": "Service", "shortNames": ["ksvc"]},
                        "versions": [{"name": "v1", "served": True, "storage": True,
                                      "schema": {"openAPIV3Schema": {"type": "object"}}}]}}
        path = "/apis/serving.knative.dev/v1/namespaces/tarnwick/services"
        ksvc = {"apiVersion": "serving.knative.dev/v1", "kind": "Service", "metadata": {"name": "hello"},
                "spec": {"template": {}}}
        self.assertEqual(404, self.sim.request("POST", path, ksvc).status)
        out = self.sim.json("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd, expect=201)
        self.assertIn({"type": "Established", "status": "True"},
                      [{k: c[k] for k in ("type", "status")} for c in out["status"]["conditions"]])
        self.sim.json("POST", path, ksvc, expect=201)
        smp = self.sim.request("PATCH", path + "/hello", "{}",
                               headers={"Content-Type": "application/strategic-merge-patch+json"})
        self.assertEqual(415, smp.status)
        self.sim.json("DELETE", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/services.serving.knative.dev")
        self.assertEqual(404, self.sim.request("GET", path + "/hello").status)

    # -- controller

    def test_deployment_gets_pods_status_and_events(self):
        self.create_ns("ctl")
        d = self.ready_deployment("ctl", "app", replicas=2)
        st = d["status"]
        self.assertEqual((2, 2, 2, 2), (st["replicas"], st["readyReplicas"], st["availableReplicas"], st["updatedReplicas"]))
        self.assertEqual(d["metadata"]["generation"], st["observedGeneration"])
        self.assertEqual({"Available": "True", "Progressing": "True"},
                         {c["type"]: c["status"] for c in st["conditions"]})
        pods = self.sim.json("GET", NS_PATH + "/ctl/pods?labelSelector=app%3Dapp")["items"]
        self.assertEqual(2, len(pods))
        pod = pods[0]["metadata"]["name"]
        events = self.sim.json("GET", NS_PATH + "/ctl/events?fieldSelector=involvedObject.name%3D" + pod)["items"]
        self.assertEqual(["Scheduled", "Pulled", "Created", "Started"], [e["reason"] for e in events])
        # The scheduler's events come from the newer events API: eventTime, no first/last time.
        scheduled, kubelet = events[0], events[1]
        self.assertEqual((None, None), (scheduled["firstTimestamp"], scheduled["lastTimestamp"]))
        self.assertRegex(scheduled["eventTime"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        self.assertIsNotNone(kubelet["firstTimestamp"])

    def test_job_runs_a_pod_to_completion(self):
        self.create_ns("jobs")
        job = {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": "once"},
               "spec": {"template": {"spec": {"containers": [{"name": "c", "image": "busybox:1"}]}}}}
        self.sim.json("POST", "/apis/batch/v1/namespaces/jobs/jobs", job, expect=201)
        done = self.sim.wait_for(
            lambda: (lambda j: j if j["status"].get("succeeded") == 1 else None)(
                self.sim.json("GET", "/apis/batch/v1/namespaces/jobs/jobs/once")), "job completion")
        self.assertIn("Complete", [c["type"] for c in done["status"]["conditions"]])
        pods = self.sim.json("GET", NS_PATH + "/jobs/pods?labelSelector=job-name%3Donce")["items"]
        self.assertEqual(["Succeeded"], [p["status"]["phase"] for p in pods])

    def test_unready_faults_keep_a_deployment_from_becoming_ready(self):
        def stalled_pod(ns):
            return next((p for p in self.sim.json("GET", NS_PATH + "/%s/pods" % ns)["items"]
                         if "BackOff" in json.dumps(p["status"].get("containerStatuses"))), None)

        for reason, current_log, previous_log in (
                ("ImagePullBackOff", 400, 400),
                ("CrashLoopBackOff", 200, 200)):
            with self.subTest(reason=reason):
                ns = self.create_ns("stall-" + reason.lower())
                self.sim.control("POST", "unready", {"namespace": ns, "name": "slow", "reason": reason})
                try:
                    self.sim.json("POST", "/apis/apps/v1/namespaces/%s/deployments" % ns, deployment("slow"),
                                  expect=201)
                    pod = self.sim.wait_for(lambda: stalled_pod(ns), "a pod in " + reason)
                    name = pod["metadata"]["name"]
                    waiting = pod["status"]["containerStatuses"][0]["state"]["waiting"]["reason"]
                    self.assertEqual(reason, waiting)
                    logs = self.sim.request("GET", NS_PATH + "/%s/pods/%s/log" % (ns, name))
                    self.assertEqual(current_log, logs.status, logs.text)
                    previous = self.sim.request("GET", NS_PATH + "/%s/pods/%s/log?previous=true" % (ns, name))
                    self.assertEqual(previous_log, previous.status, previous.text)
                    if current_log == 400:
                        self.assertEqual('container "main" in pod "%s" is waiting to start: %s' % (name, reason),
                                         logs.json()["message"])
                    else:
                        self.assertIn("exited with an error", previous.text)
                    events = self.sim.json("GET", NS_PATH + "/%s/events?fieldSelector=involvedObject.name%%3D%s"
                                           % (ns, name))["items"]
                    self.assertIn("Warning", [e["type"] for e in events])
                    d = self.sim.json("GET", "/apis/apps/v1/namespaces/%s/deployments/slow" % ns)
                    self.assertNotIn("readyReplicas", d["status"])
                finally:
                    self.sim.control("DELETE", "unready")
                self.sim.wait_for(lambda: self.sim.json("GET", "/apis/apps/v1/namespaces/%s/deployments/slow" % ns)
                                  ["status"].get("readyReplicas") == 1, "readiness once the fault is cleared")

    def test_namespace_passes_through_terminating_and_can_be_held_there(self):
        self.create_ns("held")
        self.sim.json("POST", NS_PATH + "/held/configmaps",
                      {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "x"}}, expect=201)
        self.sim.json("POST", NS_PATH + "/held/serviceaccounts",
                      {"apiVersion": "v1", "kind": "ServiceAccount", "metadata": {"name": "sa"}}, expect=201)
        self.sim.control("POST", "stuck-namespaces", {"name": "held"})
        deleted = self.sim.json("DELETE", NS_PATH + "/held")
        self.assertEqual("Terminating", deleted["status"]["phase"])
        time.sleep(0.5)  # several controller passes; the namespace must still be there
        self.assertEqual("Terminating", self.sim.json("GET", NS_PATH + "/held")["status"]["phase"])
        refused = self.sim.request("POST", NS_PATH + "/held/configmaps",
                                   {"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "y"}})
        self.assertEqual(403, refused.status)
        self.assertEqual('configmaps "y" is forbidden: unable to create new content in namespace held because '
                         'it is being terminated', refused.json()["message"])
        token = self.sim.request("POST", NS_PATH + "/held/serviceaccounts/sa/token",
                                 {"kind": "TokenRequest", "spec": {"audiences": ["brevctl-caller"]}})
        self.assertEqual(403, token.status)
        self.assertEqual('serviceaccounts "sa" is forbidden: unable to create new content in namespace held '
                         'because it is being terminated', token.json()["message"])
        self.sim.control("DELETE", "stuck-namespaces/held")
        self.sim.wait_for(lambda: self.sim.request("GET", NS_PATH + "/held").status == 404, "namespace removal")
        self.assertEqual(404, self.sim.request("GET", NS_PATH + "/held/configmaps/x").status)

    # -- tokens and the appliance services

    def test_token_request(self):
        r = self.sim.json("POST", NS_PATH + "/tarnwick/serviceaccounts/tarnwick/token",
                          {"apiVersion": "authentication.k8s.io/v1", "kind": "TokenRequest",
                           "spec": {"audiences": ["brevctl-caller"], "expirationSeconds": 600}}, expect=201)
        self.assertEqual(["brevctl-caller"], r["spec"]["audiences"])
        self.assertEqual(600, r["spec"]["expirationSeconds"])
        self.assertTrue(r["status"]["expirationTimestamp"].endswith("Z"))
        short = self.sim.request("POST", NS_PATH + "/tarnwick/serviceaccounts/tarnwick/token",
                                 {"kind": "TokenRequest", "spec": {"expirationSeconds": 599}})
        self.assertEqual(422, short.status)
        self.assertIn("may not specify a duration less than 10 minutes", short.json()["message"])
        missing = self.sim.request("POST", NS_PATH + "/tarnwick/serviceaccounts/nobody/token", {"kind": "TokenRequest"})
        self.assertEqual(404, missing.status)
        self.assertEqual('serviceaccounts "nobody" not found', missing.json()["message"])

    def test_crypto_service_checks_the_token(self):
        path = NS_PATH + "/tarnwick/services/https:tarnwick:http/proxy/v1/encryptionkeys"
        body = {"passphrase": "correct horse battery"}
        cases = [
            ("no header", None, 403, "missing brev-auth-header"),
            ("garbage", "abc.def.ghi", 403, "invalid bearer token"),
            ("wrong audience", self.sim.token(audiences=("someone-else",)), 403, "audience"),
            ("wrong account", self.sim.token(account="default"), 403, "subject"),
            ("valid", self.sim.token(), 200, "BEGIN DATA ENCRYPTION KEY SET"),
        ]
        for name, token, code, text in cases:
            with self.subTest(name):
                headers = {"brev-auth-header": token} if token else {}
                r = self.sim.request("GET", path, body, headers=headers)
                self.assertEqual(code, r.status, r.text)
                self.assertIn(text, r.text)

    def test_exported_dek_set_opens_with_the_passphrase(self):
        passphrase = "  an exported passphrase "
        r = self.sim.request("GET", NS_PATH + "/tarnwick/services/https:brev-crypto-svc:http/proxy/v1/encryptionkeys",
                             {"passphrase": passphrase}, headers={"brev-auth-header": self.sim.token()})
        self.assertEqual(200, r.status, r.text)
        plain, salt, body = decrypt_dek_file(r.body, passphrase)
        import base64
        self.assertEqual(base64.b64decode(self.sim.control("GET", "appliance")["dekSet"]), plain)
        self.assertEqual(2 * 96, len(plain))
        self.assertEqual(12 + 16 + len(plain), len(body))
        self.assertTrue(salt)
        with self.assertRaises(Exception):
            decrypt_dek_file(r.body, passphrase.strip())
        for bad in ("short", "x" * 65):
            with self.subTest(passphrase=bad):
                refused = self.sim.request(
                    "GET", NS_PATH + "/tarnwick/services/https:tarnwick:http/proxy/v1/encryptionkeys",
                    {"passphrase": bad}, headers={"brev-auth-header": self.sim.token()})
                self.assertEqual(400, refused.status)

    def test_status_and_log_configuration_services(self):
        self.sim.control("POST", "appliance", {"activeState": "TERMINATED"})
        try:
            for svc in ("https:tarnwick:http", "http:brev-status-svc:service-port"):
                r = self.sim.request("GET", NS_PATH + "/tarnwick/services/%s/proxy/activestate" % svc)
                self.assertEqual((200, "TERMINATED"), (r.status, r.text), svc)
        finally:
            self.sim.control("POST", "appliance", {"activeState": "ACTIVE"})
        path = NS_PATH + "/tarnwick/services/https:tarnwick:http/proxy/v1/logconfig"
        token = {"brev-auth-header": self.sim.token()}
        for body, code in (({"logLevel": "debug", "useTimestamps": False}, 200),
                           ({"logLevel": "de", "useTimestamps": False}, 400),
                           ({"logLevel": "info"}, 400)):
            with self.subTest(body=body):
                self.assertEqual(code, self.sim.request("POST", path, body, headers=token).status)
        self.assertEqual({"logLevel": "debug", "useTimestamps": False}, self.sim.control("GET", "appliance")["logConfig"])

    def test_service_proxy_failures(self):
        cases = [
            (NS_PATH + "/tarnwick/services/https:nosuch:http/proxy/activestate", 404, 'services "nosuch" not found'),
            (NS_PATH + "/tarnwick/services/https:tarnwick:other/proxy/activestate", 503,
             'no endpoints available for service "https:tarnwick:other"'),
            ("/api/v1/services/https:tarnwick:http/proxy/activestate", 404,
             "the server could not find the requested resource"),
            (NS_PATH + "/kube-system/services/https:metrics-server:https/proxy/activestate", 503,
             "connection refused"),
            # As the real server words them.
            (NS_PATH + "/tarnwick/services/ftp:tarnwick:http/proxy/activestate", 400,
             'invalid service request "ftp:tarnwick:http"'),
            # Without a port only an unnamed one is taken, also for a
            # service with a single named port.
            (NS_PATH + "/tarnwick/services/tarnwick/proxy/activestate", 503,
             'no endpoints available for service "tarnwick"'),
        ]
        for path, code, message in cases:
            with self.subTest(path=path):
                r = self.sim.request("GET", path)
                self.assertEqual(code, r.status, r.text)
                self.assertIn(message, r.json()["message"])

    def test_service_proxy_dials_a_pod_and_names_the_service_without_endpoints(self):
        r = self.sim.request("GET", NS_PATH + "/kube-system/services/https:metrics-server:https/proxy/x")
        pods = self.sim.json("GET", NS_PATH + "/kube-system/pods?labelSelector=k8s-app%3Dmetrics-server")["items"]
        self.assertIn("dial tcp %s:" % pods[0]["status"]["podIP"], r.json()["message"])
        self.sim.json("PATCH", "/apis/apps/v1/namespaces/tarnwick/deployments/brev-status", {"spec": {"replicas": 0}},
                      content_type="application/merge-patch+json")
        try:
            self.sim.wait_for(lambda: not self.sim.json(
                "GET", NS_PATH + "/tarnwick/pods?labelSelector=component%3Dstatus")["items"], "the status pod to go")
            r = self.sim.request("GET", NS_PATH + "/tarnwick/services/http:brev-status-svc:service-port/proxy/activestate")
            self.assertEqual((503, 'no endpoints available for service "brev-status-svc"'),
                             (r.status, r.json()["message"]))
        finally:
            self.sim.json("PATCH", "/apis/apps/v1/namespaces/tarnwick/deployments/brev-status",
                          {"spec": {"replicas": 1}}, content_type="application/merge-patch+json")
            self.sim.wait_for(lambda: self.sim.json("GET", "/apis/apps/v1/namespaces/tarnwick/deployments/brev-status")
                              .get("status", {}).get("readyReplicas") == 1, "the status service to be back")

    def test_service_proxy_scheme_is_how_the_backend_is_dialled(self):
        # A second status service whose "http" port is served in plain HTTP,
        # next to the seeded ones whose "http" port speaks TLS.
        self.sim.json("POST", NS_PATH + "/tarnwick/services", {
            "apiVersion": "v1", "kind": "Service",
            "metadata": {"name": "plain-status", "annotations": {"kube-sim/backend": "status",
                                                                 "kube-sim/tls-ports": ""}},
            "spec": {"selector": {"app": "tarnwick", "component": "status"},
                     "ports": [{"name": "http", "port": 80, "targetPort": 8080, "protocol": "TCP"}]}},
            expect=201)
        try:
            self.sim.wait_for(lambda: all(d.get("status", {}).get("readyReplicas") == 1 for d in self.sim.json(
                "GET", "/apis/apps/v1/namespaces/tarnwick/deployments")["items"]), "the appliance to run")
            self.sim.control("POST", "appliance", {"reset": True})
            cases = [
                ("https:tarnwick:http", 200, "ACTIVE"),
                ("http:brev-status-svc:service-port", 200, "ACTIVE"),
                ("http:plain-status:http", 200, "ACTIVE"),
                ("https:plain-status:http", 503,
                 "error trying to reach service: tls: first record does not look like a TLS handshake"),
                ("http:tarnwick:http", 400, "Client sent an HTTP request to an HTTPS server.\n"),
                ("tarnwick:http", 400, "Client sent an HTTP request to an HTTPS server.\n"),
                ("https:brev-status-svc:service-port", 503, "tls: first record does not look like a TLS"),
            ]
            for svc, code, text in cases:
                with self.subTest(svc=svc):
                    r = self.sim.request("GET", NS_PATH + "/tarnwick/services/%s/proxy/activestate" % svc)
                    self.assertEqual(code, r.status, r.text)
                    if code == 503:
                        self.assertEqual("ServiceUnavailable", r.json()["reason"])
                        self.assertIn(text, r.json()["message"])
                    else:
                        self.assertEqual(text, r.text)
            # A failed dial never reaches the service; a wrong-protocol
            # request reaches the TLS server but not its handler.
            calls = self.sim.control("GET", "appliance")["calls"]
            self.assertEqual(3, len(calls), calls)
        finally:
            self.sim.request("DELETE", NS_PATH + "/tarnwick/services/plain-status")

    # -- exec

    def exec_path(self, ns, pod, command, **flags):
        q = "&".join("command=" + quote(c) for c in command)
        q += "".join("&%s=%s" % (k, "true" if v else "false") for k, v in flags.items())
        return NS_PATH + "/%s/pods/%s/exec?%s" % (ns, pod, q)

    def crypto_pod(self):
        return self.sim.json("GET", NS_PATH + "/tarnwick/pods?labelSelector=component%3Dcrypto")["items"][0]["metadata"]["name"]

    def test_exec_protocols(self):
        pod = self.crypto_pod()
        for proto in ("v5.channel.k8s.io", "v4.channel.k8s.io"):
            with self.subTest(proto=proto):
                s = ExecSession(self.sim, self.exec_path("tarnwick", pod,
                                                         ["sh", "-c", "read x; echo out-$x; echo err >&2; exit 7"],
                                                         stdin=True, stdout=True, stderr=True),
                                ["v9.channel.k8s.io", proto])
                self.assertEqual(101, s.status)
                self.assertEqual(proto, s.headers["sec-websocket-protocol"])
                s.ping()  # answered before the input below ends the command
                s.send(0, b"in\n")
                out, err, status, close, pongs = s.collect()
                self.assertEqual((b"out-in\n", b"err\n"), (out, err))
                self.assertEqual("Failure", status["status"])
                self.assertEqual("NonZeroExitCode", status["reason"])
                self.assertEqual([{"reason": "ExitCode", "message": "7"}], status["details"]["causes"])
                self.assertEqual(1000, close)
                self.assertEqual(1, pongs)

    def test_exec_stdin_close_and_tty_resize(self):
        pod = self.crypto_pod()
        s = ExecSession(self.sim, self.exec_path("tarnwick", pod, ["wc", "-c"], stdin=True, stdout=True, stderr=True),
                        ["v5.channel.k8s.io"])
        s.send(0, b"12345")
        s.send(255, b"\x00")  # close stdin
        out, _, status, _, _ = s.collect()
        self.assertEqual(b"5", out.strip())
        self.assertEqual({"metadata": {}, "status": "Success"}, status)

        s = ExecSession(self.sim, self.exec_path("tarnwick", pod, ["sh", "-c", "read x; stty size"],
                                                 stdin=True, stdout=True, tty=True), ["v5.channel.k8s.io"])
        s.send(4, json.dumps({"Width": 123, "Height": 45}).encode())
        s.send(0, b"go\n")
        out, _, status, _, _ = s.collect()
        self.assertIn(b"45 123", out)
        self.assertEqual("Success", status["status"])

    def test_exec_refusals(self):
        pod = self.crypto_pod()
        unknown = ExecSession(self.sim, self.exec_path("tarnwick", pod, ["no-such-program-here"], stdout=True),
                              ["v5.channel.k8s.io"])
        _, _, status, _, _ = unknown.collect()
        self.assertEqual("Failure", status["status"])
        self.assertIn('exec: "no-such-program-here": executable file not found in $PATH', status["message"])
        s = ExecSession(self.sim, self.exec_path("tarnwick", pod, ["true"], stdout=True) + "&container=nope",
                        ["v5.channel.k8s.io"])
        s.sock.close()
        self.assertEqual(400, s.status)
        self.assertIn("container nope is not valid for pod " + pod, s.body.decode())

    # -- control interface

    def test_faults_status_delay_count_and_request_log(self):
        self.sim.control("DELETE", "requests")
        self.sim.control("POST", "faults", {"method": "GET", "path": NS_PATH + "/tarnwick/configmaps/*",
                                            "status": 503, "times": 2}, expect=201)
        codes = [self.sim.request("GET", NS_PATH + "/tarnwick/configmaps/tarnwick").status for _ in range(3)]
        self.assertEqual([503, 503, 200], codes)
        first = self.sim.request("GET", NS_PATH + "/tarnwick/configmaps/tarnwick")
        self.assertEqual(200, first.status)
        self.sim.control("POST", "faults", {"path": "/api/v1/namespaces/tarnwick/services/*/proxy/activestate",
                                            "status": 500, "body": "boom\n"}, expect=201)
        r = self.sim.request("GET", NS_PATH + "/tarnwick/services/https:tarnwick:http/proxy/activestate")
        self.assertEqual((500, "boom\n"), (r.status, r.text))
        self.sim.control("POST", "faults", {"method": "GET", "path": "/version", "delay": 0.2}, expect=201)
        self.assertEqual(200, self.sim.request("GET", "/version").status)
        faults = self.sim.control("GET", "faults")["faults"]
        self.assertEqual([2, 1, 1], [f["hits"] for f in faults])
        log = self.sim.control("GET", "requests")
        self.assertEqual(4, log["counts"]["GET %s/tarnwick/configmaps/tarnwick" % NS_PATH])
        self.assertEqual([503, 503, 200, 200], [e["code"] for e in log["requests"]
                                                if e["path"] == NS_PATH + "/tarnwick/configmaps/tarnwick"])

    def test_bulk_pods_and_concurrent_clients(self):
        self.create_ns("load")
        created = self.sim.control("POST", "pods", {"namespace": "load", "count": 300}, expect=201)
        self.assertEqual(300, len(set(created["pods"])))

        def list_all(_):
            names, cont = [], ""
            for _ in range(100):
                page = self.sim.json("GET", NS_PATH + "/load/pods?limit=50" + ("&continue=" + quote(cont) if cont else ""))
                names += [p["metadata"]["name"] for p in page["items"] if p["status"]["phase"] == "Running"]
                cont = page["metadata"].get("continue")
                if not cont:
                    return names
            return names

        with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
            results = list(pool.map(list_all, range(24)))
        for names in results:
            self.assertEqual(sorted(created["pods"]), sorted(names))


class LifecycleTest(unittest.TestCase):
    def test_kubeconfig_ready_file_and_clean_shutdown(self):
        sim = Sim(seed=None)
        try:
            with open(sim.kubeconfig) as f:
                text = f.read()
            for needle in ("certificate-authority-data: ", "client-certificate-data: ", "client-key-data: ",
                           "server: https://127.0.0.1:%d\n" % sim.port, "current-context: default"):
                self.assertIn(needle, text)
            self.assertEqual(0o600, os.stat(sim.kubeconfig).st_mode & 0o777)
            names = {n["metadata"]["name"] for n in sim.json("GET", NS_PATH)["items"]}
            self.assertEqual({"default", "kube-system", "kube-public", "kube-node-lease"}, names)
            # A watch left open must not hold up the shutdown.
            ctx = sim.ctx
            raw = socket.create_connection(("127.0.0.1", sim.port))
            watch = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
            watch.sendall(b"GET /api/v1/namespaces?watch=true HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b"200", watch.recv(100))
            ready = os.path.join(sim.dir, "ready")
            sim.proc.send_signal(signal.SIGTERM)
            self.assertEqual(0, sim.proc.wait(15))
            self.assertFalse(os.path.exists(ready))
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", sim.port), timeout=2).close()
            watch.close()
        finally:
            sim.stop()

    def test_port_flag_and_sigint(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        sim = Sim(seed=None, extra_args=["--port", str(port)])
        try:
            self.assertEqual(port, sim.port)
            self.assertEqual(200, sim.request("GET", "/version").status)
            sim.proc.send_signal(signal.SIGINT)
            self.assertEqual(0, sim.proc.wait(15))
        finally:
            sim.stop()


if __name__ == "__main__":
    unittest.main()
