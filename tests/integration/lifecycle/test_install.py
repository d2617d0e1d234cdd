"""An appliance installed, toured and removed end to end, inside the host
sandbox against the simulated download site, cloud and cluster; on the real
tier (BREVCTL_KUBE_TARGET=real) k3s is the real control plane, and the tour
goes through the real API server: its service proxy (restart --wait, export,
the uninstall's state query), its exec translation (diag exec) and the node
agent's container logs (support-bundle).

The sandbox's network reaches none of the cloud's public endpoints, so its
preflight has failures: every install that should get through says
--force-proceed, which answers the continue question with "y"."""

import json
import os
import stat
import unittest

from lifecycle_harness import (ALREADY_RUNNING, Host, diag_exec, output, sim_tier_only, skip_reason,
                               target_is_real, wait_for_output)


@unittest.skipIf(skip_reason(), skip_reason() or "")
class InstallTest(unittest.TestCase):
    def setUp(self):
        self.host = Host().start(self)

    def test_install_tour_and_uninstall(self):
        host = self.host

        # The preflight fails here; without force-proceed nothing is done
        # and the pairing code is not spent.
        refused = host.brevctl("install", "--pairing-code", "pair-key", "--api-url", host.cloud.url)
        self.assertEqual(refused.returncode, 1, output(refused))
        self.assertIn("There is at least one failure in the preflight checks", refused.stdout)
        self.assertTrue(refused.stderr.startswith(
            "Error: Brevinode installation aborted\nNothing was sent to the cloud: the pairing code has "
            "not been used."), refused.stderr)
        self.assertRegex(refused.stderr, r"\nThe log of this run is /\S*/install\.log\n$")
        self.assertFalse(host.k3s_installed())
        self.assertFalse(os.path.exists(host.lock_file()))

        installed = host.install()
        self.assertEqual(installed.returncode, 0, output(installed) + host.box.output())
        self.assertIn("Do you wish to continue with the setup? (y/yes to continue)\ny\n",
                      installed.stdout)
        self.assertIn("Connecting to Brevinode API at %s (Region: us)" % host.cloud.url, installed.stdout)
        self.assertIn("Brevinode installation has been completed successfully!", installed.stdout)
        self.assertEqual(installed.stderr, "")
        self.assertTrue(host.k3s_installed())
        self.assertEqual(host.box.mode("/etc/rancher/k3s/k3s.yaml"), 0o600, "as k3s writes it when asked")
        if target_is_real():
            # The k3s service is the real control plane.
            self.assertTrue(any("kube-apiserver" in p for p in host.box.processes()), host.box.processes())
        self.assertFalse(os.path.exists(host.lock_file()), "the lock goes with the run")
        self.assertTrue(os.path.exists(os.path.join(host.home, ".brevinode")))
        # The scanner directory belongs to the appliance's scanner (nobody
        # in the simulated cluster), readable by it alone.
        owner = host.box.run(["stat", "-c", "%u:%g %a", "/var/run/tarnwick/scanner"]).stdout.split()
        self.assertEqual(owner, ["65534:65534", "700"])

        # The day-two commands work against what was installed.
        for args, says in ((["restart", "--wait"], "Successfully restarted Brevinode Services."),
                           (["support-bundle"], "Successfully exported support bundle: ")):
            with self.subTest(command=args[0]):
                result = host.brevctl(*args)
                self.assertEqual(result.returncode, 0, output(result))
                self.assertIn(says, output(result))
        status, shown = diag_exec(host, "echo marker-$((6*7))", "marker-42")
        self.assertEqual(status, 0, shown)
        exported, keys = host.export("keys.pem")
        self.assertEqual(exported.returncode, 0, output(exported))
        self.assertEqual(stat.S_IMODE(os.stat(keys).st_mode), 0o600)
        self.assertTrue(host.exported_keys(keys)[0])

        # The appliance is still active: the uninstall is refused and says so.
        active = host.brevctl("uninstall")
        self.assertEqual(active.returncode, 1, output(active))
        self.assertIn("Brevinode is not ready for uninstall", active.stdout)
        self.assertIn("Force uninstallation by providing the --force flag when uninstalling", active.stdout)
        self.assertTrue(host.k3s_installed())

        # The older layout: the status service alone, in a namespace named
        # in development mode, answers the state query through the service
        # proxy (/activestate on its plain port); still active.
        self.start_older_layout()
        older = host.brevctl("uninstall", "--dev", "--brev-kubeconfig", "/etc/rancher/k3s/k3s.yaml",
                             "--namespace", "legacy")
        self.assertEqual(older.returncode, 1, output(older))
        self.assertIn("Brevinode is not ready for uninstall", older.stdout)
        if target_is_real():
            state = json.loads(host.box.read("/var/lib/rancher/k3s/server/real/appliance/appliance.json"))
            self.assertIn({"backend": "status", "method": "GET", "path": "/activestate", "code": 200},
                          state["calls"])

        removed = host.brevctl("uninstall", "--force")
        self.assertEqual(removed.returncode, 0, output(removed))
        self.assertIn("Brevinode uninstallation has been completed successfully!", removed.stdout)
        self.assertEqual(host.host_changes(), [], "the host is as it was before the install")
        # The k3s service ended with its cluster.
        self.assertFalse([p for p in host.box.processes() if "kube-apiserver" in p or "kube-sim" in p])
        self.assertFalse(os.path.exists(host.lock_file()))

        # Nothing left to remove.
        again = host.brevctl("uninstall", "--force")
        self.assertEqual((again.returncode, again.stderr), (1, "Error: Brevinode installation not found\n"))

    def kubectl(self, *args, input=None):
        result = self.host.box.run(["/usr/local/bin/kubectl"] + list(args), input=input, timeout=180)
        self.assertEqual(result.returncode, 0, output(result))
        return result.stdout

    def start_older_layout(self):
        """The appliance's namespace gone, and in namespace legacy the status
        service of the layout before the appliance service."""
        self.kubectl("delete", "namespace", "tarnwick", "--wait=true", "--timeout=120s")
        self.kubectl("create", "namespace", "legacy")
        labels = {"app": "tarnwick", "component": "status"}
        objects = [
            {"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "brev-status", "namespace": "legacy"},
             "spec": {"replicas": 1, "selector": {"matchLabels": labels},
                      "template": {"metadata": {"labels": labels}, "spec": {"containers": [
                          {"name": "brev-status", "image": "registry.halvex.example/tarnwick/brev-status:1.9",
                           "ports": [{"name": "http", "containerPort": 8443}, {"name": "service-port",
                                                                              "containerPort": 8080}]}]}}}},
            {"apiVersion": "v1", "kind": "Service",
             "metadata": {"name": "brev-status-svc", "namespace": "legacy",
                          "annotations": {"kube-sim/backend": "status"}},
             "spec": {"selector": labels, "ports": [{"name": "http", "port": 443, "targetPort": 8443},
                                                    {"name": "service-port", "port": 8080, "targetPort": 8080}]}},
        ]
        self.kubectl("apply", "-f", "-", input=json.dumps({"apiVersion": "v1", "kind": "List", "items": objects}))
        self.kubectl("rollout", "status", "-n", "legacy", "deployment/brev-status", "--timeout=120s")

    @sim_tier_only("the lock does not depend on the cluster")
    def test_a_second_install_while_one_runs_is_refused_but_day_two_commands_run(self):
        host = self.host
        first = host.start_brevctl("install", "--pairing-code", "pair-key", "--api-url", host.cloud.url,
                                   "--force-proceed")
        self.addCleanup(first.kill)
        # The first run holds the lock once its log says it is installing.
        self.assertTrue(wait_for_output(first, "Installing Brevinode"), "the first install runs")

        second = host.install(code="pair-cert")
        self.assertEqual((second.returncode, second.stderr), (1, ALREADY_RUNNING))
        # The day-two commands take no lock: restart runs (and finds no
        # appliance yet), it is not turned away as another instance.
        restart = host.brevctl("restart")
        self.assertNotIn("another instance", output(restart))

        self.assertEqual(first.wait(300), 0)
        first.log.seek(0)
        self.assertIn("Brevinode installation has been completed successfully!", first.log.read())

    @sim_tier_only("the resume rows run on the simulator (tests/integration/lifecycle/test_resume.py)")
    def test_an_install_killed_half_way_leaves_a_lock_file_that_blocks_nobody(self):
        host = self.host
        first = host.start_brevctl("install", "--pairing-code", "pair-key", "--api-url", host.cloud.url,
                                   "--force-proceed")
        self.assertTrue(wait_for_output(first, "Installing Brevinode"), "the install runs")
        os.killpg(first.pid, 9)
        first.wait()
        self.assertTrue(os.path.exists(host.lock_file()), "the killed run could not remove it")

        # A partly installed host: the same install, without the spent code,
        # goes on from where the killed one stopped.
        installed = host.brevctl("install", "--api-url", host.cloud.url, "--force-proceed")
        self.assertEqual(installed.returncode, 0, output(installed) + host.box.output())
        self.assertIn("Brevinode installation has been completed successfully!", installed.stdout)
        self.assertFalse(os.path.exists(host.lock_file()))


if __name__ == "__main__":
    unittest.main()
