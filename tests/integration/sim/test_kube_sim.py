"""kube-sim driven by kubectl itself: what kubectl needs from a real API
server, the simulator must provide."""

import json
import threading
import time
import unittest

from simharness import KUBECTL, Sim

LIST = """apiVersion: v1
kind: List
items:
- apiVersion: v1
  kind: Namespace
  metadata:
    name: %(ns)s
- apiVersion: v1
  kind: ConfigMap
  metadata:
    name: settings
    namespace: %(ns)s
  data:
    mode: "%(mode)s"
- apiVersion: apps/v1
  kind: Deployment
  metadata:
    name: web
    namespace: %(ns)s
  spec:
    replicas: 1
    selector:
      matchLabels: {app: web}
    template:
      metadata:
        labels: {app: web, tier: front}
      spec:
        containers:
        - name: web
          image: registry.example/web:1.0
"""


class KubectlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A missing tool is a failure, not a skip that CTest counts as passed.
        if KUBECTL is None:
            raise AssertionError("kubectl is not installed: run scripts/install-deps")
        cls.sim = Sim(seed="appliance")

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop_checked()

    def kubectl(self, *args, ok=True, **kw):
        r = self.sim.kubectl(*args, **kw)
        if ok and r.returncode != 0:
            self.fail("kubectl %s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r

    def kjson(self, *args):
        return json.loads(self.kubectl(*args, "-o", "json").stdout)

    def make_namespace(self, ns, mode="a"):
        self.kubectl("create", "-f", "-", input=LIST % {"ns": ns, "mode": mode})
        self.kubectl("rollout", "status", "-n", ns, "deployment/web", "--timeout=30s")

    def web_pods(self, ns):
        return [p for p in self.kjson("get", "pods", "-n", ns, "-l", "app=web")["items"]
                if not p["metadata"].get("deletionTimestamp")]

    def test_get_shows_the_seeded_appliance(self):
        nodes = self.kjson("get", "nodes")["items"]
        self.assertEqual(["tarnwick-node"], [n["metadata"]["name"] for n in nodes])
        ready = {c["type"]: c["status"] for c in nodes[0]["status"]["conditions"]}["Ready"]
        self.assertEqual("True", ready)
        namespaces = {n["metadata"]["name"]: n["status"]["phase"] for n in self.kjson("get", "ns")["items"]}
        for ns in ("tarnwick", "plugins", "connaisseur", "kube-system"):
            self.assertEqual("Active", namespaces.get(ns), ns)
        appliance = self.kjson("get", "deployments", "-A", "-l", "app=tarnwick")["items"]
        self.assertIn("tarnwick", [d["metadata"]["name"] for d in appliance])
        app_yaml = self.kjson("get", "configmap", "tarnwick", "-n", "tarnwick")["data"]["application.yaml"]
        self.assertIn("websocketURL:", app_yaml)
        self.assertIn("serverPort:", app_yaml)
        role = self.kjson("get", "clusterrole", "tarnwick")
        self.assertTrue(any("serving.knative.dev" in r.get("apiGroups", []) and "services" in r.get("resources", [])
                            for r in role["rules"]))
        table = self.kubectl("get", "deployments", "-n", "kube-system").stdout
        self.assertRegex(table, r"coredns\s+1/1\s+1\s+1")

    def test_create_list_conflicts_with_a_later_server_side_apply(self):
        self.make_namespace("create-demo", mode="a")
        r = self.kubectl("apply", "--server-side", "-f", "-", ok=False,
                         input=LIST % {"ns": "create-demo", "mode": "b"})
        self.assertNotEqual(0, r.returncode)
        self.assertIn('conflict with "kubectl-create" using v1: .data.mode', r.stderr)

    def test_server_side_apply_creates_updates_and_guards_ownership(self):
        r = self.kubectl("apply", "--server-side", "-f", "-", input=LIST % {"ns": "apply-demo", "mode": "a"})
        self.assertIn("deployment.apps/web serverside-applied", r.stdout)
        self.kubectl("rollout", "status", "-n", "apply-demo", "deployment/web", "--timeout=30s")
        r = self.kubectl("apply", "--server-side", "-f", "-", input=LIST % {"ns": "apply-demo", "mode": "b"})
        self.assertIn("configmap/settings serverside-applied", r.stdout)
        cm = self.kjson("get", "cm", "settings", "-n", "apply-demo", "--show-managed-fields")
        self.assertEqual("b", cm["data"]["mode"])
        managers = {(m["manager"], m["operation"]) for m in cm["metadata"]["managedFields"]}
        self.assertIn(("kubectl", "Apply"), managers)
        # A second field manager may not silently take over a field someone else applied.
        conflict = self.kubectl("apply", "--server-side", "--field-manager=other", "-f", "-", ok=False,
                                input=LIST % {"ns": "apply-demo", "mode": "c"})
        self.assertNotEqual(0, conflict.returncode)
        self.assertIn("conflict", conflict.stderr)
        forced = self.kubectl("apply", "--server-side", "--field-manager=other", "--force-conflicts",
                              "-f", "-", input=LIST % {"ns": "apply-demo", "mode": "c"})
        self.assertIn("serverside-applied", forced.stdout)
        self.assertEqual("c", self.kjson("get", "cm", "settings", "-n", "apply-demo")["data"]["mode"])

    def test_scale_and_rollout_restart_replace_pods(self):
        self.make_namespace("rollout-demo")
        self.kubectl("scale", "-n", "rollout-demo", "deployment/web", "--replicas=3")
        self.kubectl("rollout", "status", "-n", "rollout-demo", "deployment/web", "--timeout=30s")
        pods = self.web_pods("rollout-demo")
        self.assertEqual(3, len(pods))
        for p in pods:
            self.assertEqual("front", p["metadata"]["labels"]["tier"])
            self.assertEqual("Running", p["status"]["phase"])
        before = {p["metadata"]["name"] for p in pods}

        self.kubectl("rollout", "restart", "-n", "rollout-demo", "deployment/web")
        self.kubectl("rollout", "status", "-n", "rollout-demo", "deployment/web", "--timeout=30s")
        d = self.kjson("get", "deployment", "web", "-n", "rollout-demo")
        self.assertIn("kubectl.kubernetes.io/restartedAt", d["spec"]["template"]["metadata"]["annotations"])
        self.assertEqual(d["metadata"]["generation"], d["status"]["observedGeneration"])
        self.assertEqual(3, d["status"]["availableReplicas"])
        after = self.sim.wait_for(
            lambda: (lambda ps: {p["metadata"]["name"] for p in ps} if len(ps) == 3 else None)(
                self.web_pods("rollout-demo")), "three restarted pods")
        self.assertFalse(before & after, "a restart must replace every pod")

        self.kubectl("scale", "-n", "rollout-demo", "deployment/web", "--replicas=0")
        self.sim.wait_for(lambda: not self.web_pods("rollout-demo"), "scale to zero")

    def test_logs_and_follow(self):
        pod = self.kjson("get", "pods", "-n", "tarnwick", "-l", "component=status")["items"][0]["metadata"]["name"]
        plain = self.kubectl("logs", "-n", "tarnwick", pod).stdout
        self.assertIn('"msg": "starting brev-status"', plain)
        self.sim.control("POST", "logs", {"namespace": "tarnwick", "pod": pod,
                                          "lines": ['{"msg":"one"}', "not json"]})
        self.assertEqual('{"msg":"one"}\nnot json\n', self.kubectl("logs", "-n", "tarnwick", pod).stdout)

        def following():
            return any(r["path"].endswith("/pods/%s/log" % pod) and "follow=true" in r["query"]
                       for r in self.sim.control("GET", "requests")["requests"])

        problems = []

        def feed():
            # Once kubectl follows, append a line, give the stream a moment to
            # carry it, then end the stream by removing the pod.
            try:
                self.sim.wait_for(following, "kubectl to follow the log")
                self.sim.control("POST", "logs", {"namespace": "tarnwick", "pod": pod, "append": True,
                                                  "lines": ['{"msg":"two"}']})
                time.sleep(0.5)
            except Exception as e:  # reported below, after the stream has ended
                problems.append(e)
            finally:
                self.sim.kubectl("delete", "pod", "-n", "tarnwick", pod, "--wait=false")

        t = threading.Thread(target=feed)
        t.start()
        followed = self.kubectl("logs", "-f", "-n", "tarnwick", pod, timeout=60)
        t.join()
        self.assertEqual([], problems)
        self.assertEqual('{"msg":"one"}\nnot json\n{"msg":"two"}\n', followed.stdout)

    def test_previous_log_of_a_container_that_never_restarted_is_refused(self):
        pod = self.kjson("get", "pods", "-n", "tarnwick", "-l", "component=crypto")["items"][0]["metadata"]["name"]
        r = self.kubectl("logs", "--previous", "-n", "tarnwick", pod, ok=False)
        self.assertNotEqual(0, r.returncode)
        self.assertIn('previous terminated container "brev-crypto" in pod "%s" not found' % pod, r.stderr)
        self.sim.control("POST", "logs", {"namespace": "tarnwick", "pod": pod, "previous": True,
                                          "lines": ["crashed"]})
        self.assertEqual("crashed\n", self.kubectl("logs", "--previous", "-n", "tarnwick", pod).stdout)

    def test_exec_with_stdin_streams_and_exit_code(self):
        r = self.kubectl("exec", "-i", "-n", "tarnwick", "deployment/brev-crypto", "--",
                         "sh", "-c", "tr a-z A-Z; echo oops >&2; exit 3", ok=False, input="hello\n")
        self.assertEqual("HELLO\n", r.stdout)
        self.assertIn("oops", r.stderr)
        self.assertEqual(3, r.returncode)
        ok = self.kubectl("exec", "-n", "tarnwick", "deployment/brev-crypto", "--", "sh", "-c", "echo $HOSTNAME")
        self.assertTrue(ok.stdout.startswith("brev-crypto-"))

    def test_create_token_and_service_proxy(self):
        state = self.kubectl("get", "--raw",
                             "/api/v1/namespaces/tarnwick/services/https:tarnwick:http/proxy/activestate")
        self.assertEqual("ACTIVE", state.stdout)
        no_token = self.kubectl("get", "--raw", "/api/v1/namespaces/tarnwick/services/https:tarnwick:http/proxy/"
                                "v1/encryptionkeys", ok=False)
        self.assertNotEqual(0, no_token.returncode)
        self.assertIn("Error from server (Forbidden)", no_token.stderr)
        self.assertIn("missing brev-auth-header", no_token.stderr)
        token = self.kubectl("create", "token", "tarnwick", "-n", "tarnwick", "--audience", "brevctl-caller",
                             "--duration", "600s").stdout.strip()
        self.assertEqual(3, len(token.split(".")))
        path = "/api/v1/namespaces/tarnwick/services/https:tarnwick:http/proxy/v1/logconfig"
        body = {"logLevel": "warn", "useTimestamps": True}
        with_token = self.sim.request("POST", path, body, headers={"brev-auth-header": token})
        self.assertEqual(200, with_token.status, with_token.text)
        self.assertEqual(body, self.sim.control("GET", "appliance")["logConfig"])
        # kubectl cannot add the header: the appliance refuses and the refusal comes back unchanged.
        refused = self.kubectl("create", "--raw", path, "-f", "-", input=json.dumps(body), ok=False)
        self.assertNotEqual(0, refused.returncode)
        self.assertIn("missing brev-auth-header", refused.stderr)

    def test_delete_namespace_waits_until_its_contents_are_gone(self):
        self.make_namespace("doomed")
        r = self.kubectl("delete", "namespace", "doomed", "--timeout=30s")
        self.assertIn('namespace "doomed" deleted', r.stdout)
        gone = self.kubectl("get", "namespace", "doomed", ok=False)
        self.assertIn('namespaces "doomed" not found', gone.stderr)
        leftovers = self.sim.json("GET", "/api/v1/pods?fieldSelector=metadata.namespace%3Ddoomed")["items"]
        self.assertEqual([], leftovers)

    def test_injected_faults_reach_kubectl_as_server_errors(self):
        fault = self.sim.control("POST", "faults", {"method": "GET", "path": "/api/v1/namespaces/tarnwick/configmaps/*",
                                                    "status": 500}, expect=201)
        try:
            r = self.kubectl("get", "configmap", "tarnwick", "-n", "tarnwick", ok=False)
            self.assertNotEqual(0, r.returncode)
            self.assertIn("Error from server (InternalError)", r.stderr)
        finally:
            self.sim.control("DELETE", "faults/%d" % fault["id"])
        self.kubectl("get", "configmap", "tarnwick", "-n", "tarnwick")


if __name__ == "__main__":
    unittest.main()
