"""restart, img-verify, logging and update run by the built binary against
the seeded cluster (the simulator, or the real control plane with
BREVCTL_KUBE_TARGET=real); the cluster's state is read back afterwards."""

import unittest

from maintenance_harness import Workspace, cluster, sim_only, skip_reason

RESTARTED = "kubectl.kubernetes.io/restartedAt"


@unittest.skipIf(skip_reason(), skip_reason() or "")
class ClusterCommands(unittest.TestCase):
    def setUp(self):
        self.sim = cluster(seed="appliance")
        self.addCleanup(self.sim.stop)
        self.ws = Workspace(self.sim)
        self.addCleanup(self.ws.remove)

    def config_map(self, ns, name):
        return self.sim.json("GET", "/api/v1/namespaces/%s/configmaps/%s" % (ns, name))

    def restarted(self, ns):
        items = self.sim.json("GET", "/apis/apps/v1/namespaces/%s/deployments" % ns)["items"]
        return {d["metadata"]["name"]: (d["spec"]["template"].get("metadata", {})
                                        .get("annotations", {}).get(RESTARTED))
                for d in items}

    def assertRan(self, result, status=0):
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)

    def test_restart_patches_every_appliance_deployment_and_nothing_else(self):
        self.sim.clear_requests()
        result = self.ws.run("restart")
        self.assertRan(result)
        self.assertIn("Successfully restarted Brevinode Services.", result.stdout + result.stderr)
        for name, stamp in self.restarted("tarnwick").items():
            self.assertIsNotNone(stamp, name)
        self.assertIsNotNone(self.restarted("plugins")["brev-plugin-runner"])
        self.assertIsNone(self.restarted("connaisseur")["connaisseur"])
        counts = self.sim.request_counts()
        patches = {k: v for k, v in counts.items() if k.startswith("PATCH ")}
        self.assertEqual(len(patches), 4, counts)
        self.assertTrue(all(v == 1 for v in patches.values()), counts)
        self.assertEqual(counts.get("GET /api/v1/namespaces"), 1, counts)

    def test_restart_without_active_appliance_succeeds_without_patching(self):
        self.sim.json("DELETE", "/api/v1/namespaces/tarnwick")
        self.sim.clear_requests()
        result = self.ws.run("restart")
        self.assertRan(result)
        self.assertIn("No Brevinode Services was found to restart", result.stdout + result.stderr)
        counts = self.sim.request_counts()
        self.assertFalse([k for k in counts if k.startswith("PATCH ")], counts)

    def rolled_out(self, ns):
        out = {}
        for d in self.sim.json("GET", "/apis/apps/v1/namespaces/%s/deployments" % ns)["items"]:
            st, want = d.get("status", {}), d["spec"].get("replicas", 1)
            out[d["metadata"]["name"]] = (st.get("observedGeneration", 0) >= d["metadata"]["generation"]
                                          and st.get("updatedReplicas", 0) == want
                                          and st.get("availableReplicas", 0) == want
                                          and st.get("replicas", 0) == want)
        return out

    def test_restart_wait_returns_once_the_services_have_rolled_out(self):
        result = self.ws.run("restart", "--wait")
        self.assertRan(result)
        self.assertIn("Successfully restarted Brevinode Services.", result.stdout + result.stderr)
        for ns in ("tarnwick", "plugins"):
            for name, done in self.rolled_out(ns).items():
                self.assertIsNotNone(self.restarted(ns)[name], name)
                self.assertTrue(done, "%s/%s has not rolled out" % (ns, name))
        if self.sim.real:
            return  # the appliance's services run in the simulator only
        # The appliance's services answer at once: nothing is left to wait for.
        answered = self.ws.run("logging", "--level", "info")
        self.assertRan(answered)

    def test_restart_wait_names_the_deployment_that_does_not_roll_out(self):
        # The others must roll out within the limit: a real controller
        # needs longer than the simulator.
        limit = 20 if self.sim.real else 3
        ws = Workspace(self.sim, extra_config="  timeoutSeconds: %d\n" % limit)
        self.addCleanup(ws.remove)
        self.sim.make_unready("tarnwick", "brev-crypto")
        result = ws.run("restart", "--wait")
        self.assertRan(result, 1)
        self.assertIn("Error: timed out after %ds waiting for Brevinode Services to roll out, "
                      "not ready: tarnwick/brev-crypto;" % limit, result.stderr)
        self.assertNotIn("tarnwick/tarnwick", result.stderr)
        self.assertNotIn("Successfully restarted", result.stdout + result.stderr)

    def test_img_verify_switches_detection_mode_and_restarts_the_controller(self):
        result = self.ws.run("img-verify", "false")
        self.assertRan(result)
        self.assertEqual(self.config_map("connaisseur", "connaisseur-env")["data"]["DETECTION_MODE"], "true")
        self.assertIsNotNone(self.restarted("connaisseur")["connaisseur"])

        report = self.ws.run("img-verify")
        self.assertRan(report)
        self.assertIn("Image verification is currently disabled (detection mode)",
                      report.stdout + report.stderr)

        refused = self.ws.run("img-verify", "yes")
        self.assertRan(refused, 1)
        self.assertIn("Error: invalid argument \"yes\": use 'true' to enable or 'false' to disable",
                      refused.stderr)
        self.assertEqual(self.config_map("connaisseur", "connaisseur-env")["data"]["DETECTION_MODE"], "true")

    def test_logging_sends_the_level_and_prints_the_answer(self):
        result = self.ws.run("logging", "--level", "warn", "--timestamps")
        self.assertRan(result)
        self.assertTrue(result.stdout.startswith("Brevinode response: "), result.stdout)
        state = self.sim.control("GET", "appliance")
        self.assertEqual(state["logConfig"], {"logLevel": "warn", "useTimestamps": True})

        bad = self.ws.run("logging", "--level", "de")
        self.assertRan(bad, 1)
        self.assertIn("'de' is not a valid log level", bad.stdout)
        self.assertIn("Error: 'de' is not a valid log level", bad.stderr)

        missing = self.ws.run("logging")
        self.assertRan(missing, 1)

    @sim_only("fault injection")
    def test_logging_reports_the_status_of_a_failing_appliance(self):
        self.sim.control("POST", "faults", {"method": "POST", "path": "*/proxy/v1/logconfig", "status": 500}, expect=201)
        result = self.ws.run("logging", "--level", "info")
        self.assertRan(result, 1)
        self.assertIn("failed applying log configuration; Tarnwick response status code: 500", result.stderr)

    def test_update_config_rewrites_settings_and_restarts_on_yes(self):
        result = self.ws.run("update", "config", "--api-url", "https://cloud.example/api",
                             "--gRPCPort", "9443", "--enable-trust-store=false", input="y\n")
        self.assertRan(result)
        app = self.config_map("tarnwick", "tarnwick")["data"]["application.yaml"]
        self.assertIn("websocketURL: wss://cloud.example/api/system/socket2", app)
        self.assertIn("serverPort: 9443", app)
        self.assertIn("\n    cloud:\n        ", app)  # four-space indentation
        state = self.config_map("tarnwick", "trusted-ca-certificates-state")["data"]["enabled"]
        self.assertEqual(state, "false")
        role = self.sim.json("GET", "/apis/rbac.authorization.k8s.io/v1/clusterroles/tarnwick")
        knative = [r for r in role["rules"] if "serving.knative.dev" in r.get("apiGroups", [])
                   and "services" in r.get("resources", [])]
        self.assertTrue(knative)
        self.assertTrue(all(r["verbs"] == ["create", "patch"] for r in knative), role)
        self.assertIsNotNone(self.restarted("tarnwick")["tarnwick"])

    def test_update_config_answer_no_and_bad_port(self):
        before = self.config_map("tarnwick", "tarnwick")["data"]["application.yaml"]
        bad = self.ws.run("update", "config", "--gRPCPort", "8443")
        self.assertRan(bad, 1)
        self.assertIn("Error: invalid gRPC port number specified, valid values are 443 and 9443 only", bad.stderr)
        self.assertEqual(self.config_map("tarnwick", "tarnwick")["data"]["application.yaml"], before)

        http = self.ws.run("update", "config", "--api-url", "http://cloud.example")
        self.assertRan(http, 1)
        self.assertIn("Invalid API URL format, must start with https://", http.stderr)

        no = self.ws.run("update", "config", "--gRPCPort", "443", input="n\n")
        self.assertRan(no)
        self.assertIn("Please run 'brevctl restart' for configuration to take an effect", no.stdout + no.stderr)
        self.assertIsNone(self.restarted("tarnwick")["tarnwick"])

    def test_update_config_keeps_every_value_type(self):
        cm = self.config_map("tarnwick", "tarnwick")
        cm["data"]["application.yaml"] = (
            "grpc:\n  cloud:\n    websocketURL: wss://old.example/system/socket2\n    serverPort: 443\n"
            "    enabled: \"true\"\n    since: \"2024-01-02\"\n    code: '0123'\n"
            "    \"8080\": quoted key\n    secret: !vault abc\n    count: !!str 7\n")
        self.sim.json("PUT", "/api/v1/namespaces/tarnwick/configmaps/tarnwick", cm)
        result = self.ws.run("update", "config", "--gRPCPort", "9443", input="n\n")
        self.assertRan(result)
        app = self.config_map("tarnwick", "tarnwick")["data"]["application.yaml"]
        for kept in ('enabled: "true"', 'since: "2024-01-02"', 'code: "0123"', '"8080": quoted key',
                     "secret: !vault abc", "count: !!str 7", "serverPort: 9443"):
            self.assertIn(kept, app)

    def test_update_proxy_config_copies_the_host_proxy(self):
        result = self.ws.run("update", "proxy-config", input="n\n",
                             env={"https_proxy": "http://proxy.example:3128"})
        self.assertRan(result)
        for ns in ("tarnwick", "plugins"):
            data = self.config_map(ns, "brev-proxy-config")["data"]
            self.assertEqual(data["https_proxy"], "http://proxy.example:3128")
            self.assertEqual(data["http_proxy"], "")
            self.assertIn(".cluster.local", data["no_proxy"])


if __name__ == "__main__":
    unittest.main()
