"""support-bundle against the simulated appliance, without a cluster, and
with host commands that misbehave."""

import glob
import os
import re
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from diagharness import BREVCTL, Sim, Workspace, read_bundle, running_appliance


def run_measured(ws, *args):
    """Runs brevctl in the workspace; returns its result and its own peak
    resident memory in bytes (from wait4, so no other child counts)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen([BREVCTL] + list(args), cwd=ws.work, env=ws.env(), text=True,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        result = subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())
    return result, usage.ru_maxrss * 1024


class SupportBundleWithCluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim, _ = running_appliance()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def test_bundle_holds_logs_events_cluster_facts_and_files(self):
        sim = self.sim
        pods = sim.json("GET", "/api/v1/namespaces/tarnwick/pods")["items"]
        running = [p["metadata"]["name"] for p in pods if p["status"].get("phase") == "Running"]
        self.assertTrue(running, "the seeded appliance has running pods")
        container = [p for p in pods if p["metadata"]["name"] == running[0]][0]["spec"]["containers"][0]["name"]
        sim.control("POST", "logs", {"namespace": "tarnwick", "pod": running[0], "container": container,
                                     "lines": ["before the restart"], "previous": True})
        # A pod that never starts: only its events are collected.
        # The class shares one simulator: the rule and the pod go with this test.
        sim.control("POST", "unready", {"namespace": "default", "name": "stalled"})
        self.addCleanup(sim.control, "DELETE", "unready", {"namespace": "default", "name": "stalled"})
        sim.json("POST", "/api/v1/namespaces/default/pods", {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "stalled"},
            "spec": {"containers": [{"name": "c", "image": "missing:1"}]}}, expect=201)
        self.addCleanup(sim.request, "DELETE", "/api/v1/namespaces/default/pods/stalled")

        ws = Workspace(sim.kubeconfig)
        with open(os.path.join(ws.home, ".brevinode"), "w") as f:
            f.write("logdir: /nowhere/logs\ninstalldir: \"\"\nversion: 2\n")
        os.makedirs(os.path.join(ws.work, "logs", "old"))
        with open(os.path.join(ws.work, "logs", "old", "install.log"), "w") as f:
            f.write("an earlier install\n")

        result = ws.run("support-bundle")
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        bundles = ws.bundles()
        self.assertEqual(len(bundles), 1, output)
        self.assertRegex(os.path.basename(bundles[0]),
                         r"^Brevinode-supportbundle-\d\d-\d\d-\d{4}_\d\d:\d\d:\d\d\.zip$")
        self.assertIn("Successfully exported support bundle: " + bundles[0], output)
        self.assertIn("Please upload %s to our Support Portal" % bundles[0], output)
        members = read_bundle(bundles[0])

        # One member per container; a pod with several (the status service's,
        # with its log shipper) gets each under the container's name, as
        # the cluster refuses a log request that does not name one.
        containers = {p["metadata"]["name"]: [c["name"] for c in p["spec"]["containers"]] for p in pods}
        self.assertTrue(any(len(c) > 1 for c in containers.values()), containers)
        for pod in running:
            base = "container-logs/tarnwick-" + pod
            if len(containers[pod]) == 1:
                self.assertIn(base, members)
                continue
            self.assertNotIn(base, members)
            for c in containers[pod]:
                self.assertIn("starting", members[base + "-" + c])
        name = "container-logs/tarnwick-" + running[0]
        if len(containers[running[0]]) > 1:
            name += "-" + container
        self.assertEqual(members[name + "-previous"].strip(), "before the restart")
        self.assertIn("container-logs/default-stalled-events", members)
        self.assertNotIn("container-logs/default-stalled", members)
        self.assertIn("Failed", members["container-logs/default-stalled-events"])

        if os.path.exists("/usr/local/bin/kubectl"):
            self.assertIn("tarnwick-node", members["cluster-info/node-info"])
            self.assertIn("brev-crypto", members["cluster-info/resource-info"])
        else:  # the fixed path, never another kubectl found on PATH
            self.assertIn("/usr/local/bin/kubectl", members["cluster-info/node-info"])
        self.assertIn("Filesystem", members["cluster-info/disk-info"])
        self.assertNotIn("cluster-info/disk-info-install-dir", members)

        self.assertIn("file/etc-os-release", members)
        self.assertIn("file/logs-install.log", members)
        self.assertIn("installdir", members["file/installation-.brevinode"])
        for member in members:
            self.assertRegex(member, r"^((container-logs|cluster-info|file)/[^/]+|redaction-report\.json)$")

    def test_failed_pod_log_request_is_skipped_and_the_rest_collected(self):
        sim = self.sim
        pods = [p["metadata"]["name"] for p in sim.json("GET", "/api/v1/namespaces/tarnwick/pods")["items"]
                if len(p["spec"]["containers"]) == 1]
        victim, other = pods[0], pods[1]
        fault = sim.control("POST", "faults", {"method": "GET", "status": 500,
                                               "path": "/api/v1/namespaces/tarnwick/pods/%s/log" % victim},
                            expect=201)
        try:
            ws = Workspace(sim.kubeconfig)
            result = ws.run("support-bundle")
        finally:
            sim.control("DELETE", "faults/%s" % fault["id"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        members = read_bundle(ws.bundles()[0])
        self.assertNotIn("container-logs/tarnwick-" + victim, members)
        self.assertIn("container-logs/tarnwick-" + other, members)

    def test_installation_directory_brings_its_kubectl_disk_row_and_logs(self):
        ws = Workspace(self.sim.kubeconfig)
        parent = os.path.join(ws.root, "opt")
        install = os.path.join(parent, "brevinode")
        ws.fake_program("kubectl", 'echo "installed kubectl $*"', directory=os.path.join(install, "bin"))
        deep = os.path.join(install, "logs", "a", "b", "c")
        os.makedirs(deep)
        with open(os.path.join(deep, "deep.log"), "w") as f:
            f.write("deep in the installation\n")

        result = ws.run("support-bundle", "--install-dir", parent)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        members = read_bundle(ws.bundles()[0])
        self.assertEqual(members["cluster-info/node-info"], "installed kubectl describe nodes\n")
        self.assertEqual(members["cluster-info/node-top-pod"], "installed kubectl top pod -A\n")
        self.assertIn("cluster-info/disk-info-install-dir", members)
        self.assertEqual(members["file/logs-deep.log"], "deep in the installation\n")

    def test_host_command_past_its_limit_becomes_an_error_text(self):
        ws = Workspace(self.sim.kubeconfig)
        parent = os.path.join(ws.root, "opt")
        ws.fake_program("kubectl", "sleep 120", directory=os.path.join(parent, "brevinode", "bin"))
        result = ws.run("support-bundle", "--install-dir", parent, timeout=120, HOSTCOMMANDTIMEOUT="1s")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        members = read_bundle(ws.bundles()[0])
        for row in ("node-info", "resource-info", "node-top-info", "node-top-pod"):
            self.assertTrue(members["cluster-info/" + row].endswith(
                "/brevinode/bin/kubectl did not finish within 1s and was stopped"), members["cluster-info/" + row])
        self.assertIn("Filesystem", members["cluster-info/disk-info"])
        self.assertTrue(any(m.startswith("container-logs/") for m in members))

    def test_archive_is_owner_only_and_takes_no_planted_link_or_path_program(self):
        ws = Workspace(self.sim.kubeconfig)
        secret_dir = os.path.join(ws.root, "private")
        os.makedirs(secret_dir, mode=0o700)
        secret = os.path.join(secret_dir, "shadow")
        with open(secret, "w") as f:
            f.write("TOP SECRET root-only\n")
        os.chmod(secret, 0o600)
        logs = os.path.join(ws.work, "logs")
        os.makedirs(logs)
        with open(os.path.join(logs, "install.log"), "w") as f:
            f.write("a real log\n")
        planted = os.path.join(logs, "planted.log")
        os.symlink(secret, planted)
        os.lchown(planted, 65534, 65534)  # made by another user
        ran = os.path.join(ws.root, "path-kubectl-ran")
        ws.fake_program("kubectl", "touch '%s'" % ran)

        result = ws.run("support-bundle")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        bundle = ws.bundles()[0]
        self.assertEqual(stat.S_IMODE(os.stat(bundle).st_mode), 0o600)
        members = read_bundle(bundle)
        self.assertEqual(members["file/logs-install.log"], "a real log\n")
        self.assertNotIn("file/logs-planted.log", members)
        self.assertFalse([m for m, text in members.items() if "TOP SECRET" in text])
        self.assertFalse(os.path.exists(ran), "the kubectl first on PATH was run")
        self.assertEqual([n for n in os.listdir(ws.work) if n.startswith(".Brevinode")], [])

    def test_each_container_of_a_pod_gets_its_own_log(self):
        sim = self.sim
        sim.json("POST", "/api/v1/namespaces/default/pods", {
            "apiVersion": "v1", "kind": "Pod", "metadata": {"name": "duo"},
            "spec": {"containers": [{"name": "web", "image": "x/web:1"}, {"name": "side", "image": "x/side:1"}]}},
            expect=201)
        self.addCleanup(sim.request, "DELETE", "/api/v1/namespaces/default/pods/duo")
        sim.wait_for(lambda: sim.json("GET", "/api/v1/namespaces/default/pods/duo")["status"].get("phase")
                     == "Running", "pod duo running")
        for container in ("web", "side"):
            sim.control("POST", "logs", {"namespace": "default", "pod": "duo", "container": container,
                                         "lines": ["line of " + container]})
        ws = Workspace(sim.kubeconfig)
        result = ws.run("support-bundle")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        members = read_bundle(ws.bundles()[0])
        self.assertEqual(members["container-logs/default-duo-web"].strip(), "line of web")
        self.assertEqual(members["container-logs/default-duo-side"].strip(), "line of side")
        self.assertNotIn("container-logs/default-duo", members)

    def test_a_large_log_file_is_streamed_not_held_in_memory(self):
        # The peak of a run with a 1 MiB log is the baseline: the program's
        # own image (large in a sanitizer build) is in both figures, and
        # only what the big log adds is compared with its size.
        peaks = {}
        for size in (1 << 20, 512 << 20):
            ws = Workspace("/nonexistent/k3s.yaml")
            logs = os.path.join(ws.work, "logs")
            os.makedirs(logs)
            with open(os.path.join(logs, "huge.log"), "wb") as f:
                f.truncate(size)  # sparse: costs no disk
            result, peaks[size] = run_measured(ws, "support-bundle")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        import zipfile
        with zipfile.ZipFile(ws.bundles()[0]) as z:
            # Members are capped (10 MiB by default): head, marker line, tail.
            self.assertLessEqual(z.getinfo("file/logs-huge.log").file_size, (10 << 20) + 512)
        grown = peaks[512 << 20] - peaks[1 << 20]
        self.assertLess(grown, 64 << 20, "peak memory grew by %d KiB for a 512 MiB log" % (grown >> 10))

    def test_an_interrupted_bundle_leaves_nothing_behind(self):
        ws = Workspace(self.sim.kubeconfig)
        # Pod logs that take their time keep the bundle in the making.
        fault = self.sim.control("POST", "faults", {"method": "GET", "path": "/api/v1/namespaces/*/pods/*/log",
                                                    "delay": 20}, expect=201)
        self.addCleanup(self.sim.control, "DELETE", "faults/%s" % fault["id"])
        proc = subprocess.Popen([BREVCTL, "support-bundle"], cwd=ws.work, env=ws.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 60
        while not glob.glob(os.path.join(ws.work, ".Brevinode-supportbundle-*", "logs", "*")):
            self.assertLess(time.monotonic(), deadline, "the bundle never started spooling logs")
            self.assertIsNone(proc.poll(), "brevctl ended before it was interrupted")
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        output = proc.communicate(timeout=60)[0].decode(errors="replace")
        self.assertEqual(proc.returncode, -signal.SIGINT, output)
        self.assertEqual([n for n in os.listdir(ws.work) if "supportbundle" in n], [], output)


class SupportBundleWithoutCluster(unittest.TestCase):
    def test_bundle_without_cluster_has_no_container_logs(self):
        # A kubeconfig that names no reachable server and one that does not
        # exist both leave the container logs out; the rest is still there.
        with Sim(seed="appliance") as sim:
            stale = os.path.join(sim.dir, "kubeconfig")
        for kubeconfig in (stale, "/nonexistent/k3s.yaml"):
            with self.subTest(kubeconfig=kubeconfig):
                ws = Workspace(kubeconfig)
                result = ws.run("support-bundle")
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 0, output)
                members = read_bundle(ws.bundles()[0])
                self.assertFalse([m for m in members if m.startswith("container-logs/")], sorted(members))
                self.assertIn("cluster-info/node-info", members)
                self.assertRegex(members["cluster-info/node-info"], r"exit status \d+|/usr/local/bin/kubectl")
                self.assertIn("Filesystem", members["cluster-info/disk-info"])
                self.assertIn("file/etc-os-release", members)
                self.assertIn("we could not find brev installation, this bundle will contain limited information",
                              output)

    def test_unwritable_bundle_directory_is_reported_and_fails_the_command(self):
        ws = Workspace("/nonexistent/k3s.yaml",
                       settings={"supportBundleDirectory": "/nonexistent/bundles"})
        result = ws.run("support-bundle")
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 1, output)
        self.assertIn("Error: ", result.stderr)
        self.assertEqual(len(re.findall("Unable to create support bundle: ", output)), 1, output)
        self.assertNotIn("Successfully exported support bundle", output)
        self.assertEqual(ws.bundles(), [])


if __name__ == "__main__":
    unittest.main()
