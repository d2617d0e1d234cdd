"""k3s installation and removal for real, inside the host sandbox: the
worker runs the installer lines it builds through bash, curl fetches from
the simulated download site, install.sh starts the simulated cluster as the
service "k3s", and the readiness check talks to it through the kubeconfig
the installer wrote. The bootstrap handoff is recorded, not performed."""

import hashlib
import io
import json
import os
import shutil
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sandbox"))

from sandbox import Sandbox, skip_reason as sandbox_skip_reason  # noqa: E402

DRIVER = os.environ.get("K3S_DRIVER", "")
STATE = "/var/lib/rancher/k3s-sim"
INSTALL_DIR = "/opt/brevinode-k3s-test/brevinode"
ARGS = ("server --secrets-encryption --disable=traefik,servicelb --disable-cloud-controller "
        "--node-name=tarnwick-node --cluster-cidr=10.42.0.0/16 --service-cidr=10.43.0.0/16")
REGISTRIES = 'mirrors:\n  "*":\n    endpoint: ["https://registry.example"]\nconfigs:\n  registry.example:\n    auth: {password: s3cret}\n'
DIGEST = "sha256:" + "ab" * 32
WATCHED = ("/usr/local/bin", "/etc/rancher", "/var/lib/rancher", "/etc/systemd/system/k3s.service")


def skip_reason():
    if not DRIVER or not os.path.exists(DRIVER):
        return "K3S_DRIVER does not name the built k3s driver"
    return sandbox_skip_reason()


def host_state():
    return {p: sorted(os.listdir(p)) if os.path.isdir(p) else os.path.lexists(p) for p in WATCHED}


def image_archive(digest):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        index = json.dumps({"schemaVersion": 2, "manifests": [{"digest": digest}]}).encode()
        info = tarfile.TarInfo("index.json")
        info.size = len(index)
        tar.addfile(info, io.BytesIO(index))
    return buffer.getvalue()


@unittest.skipIf(skip_reason(), skip_reason() or "")
class K3sInSandbox(unittest.TestCase):
    """One sandbox per test; each test installs and removes in it."""

    install_dirs = ()

    def setUp(self):
        self.host_before = host_state()
        self.box = Sandbox(install_dirs=self.install_dirs)
        self.box.start()
        self.addCleanup(self.check_host_untouched)
        self.addCleanup(self.box.stop)
        self.work = tempfile.mkdtemp(prefix="k3s-sandbox-work-")
        self.addCleanup(shutil.rmtree, self.work, True)
        with open(os.path.join(self.work, "registries.yaml"), "w") as f:
            f.write(REGISTRIES)

    def check_host_untouched(self):
        self.assertEqual(host_state(), self.host_before)

    def driver(self, action, *options, settle="0", timeout="30"):
        args = [DRIVER, action, "--url", self.box.site_url, "--timeout", timeout, "--settle", settle,
                "--handoff-record", os.path.join(self.work, "handoff.json")] + list(options)
        env = {"HOME": self.work, "TMPDIR": self.work, "BREVCTL_TEST_LOCK_DIR": self.work}
        return self.box.run(args, cwd=self.work, env=env)

    def install(self, *options, settle="0", timeout="30"):
        result = self.driver("install", *options, settle=settle, timeout=timeout)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.box.output())
        with open(os.path.join(self.work, "handoff.json")) as f:
            return json.load(f)

    def uninstall(self, *options):
        result = self.driver("uninstall", *options)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual([p for p in self.box.processes() if "kube-sim" in p], [])

    def installer_env(self):
        lines = self.box.read(STATE + "/installer.env").splitlines()
        recorded = dict(line.split("=", 1) for line in lines)
        recorded.pop("K3S_DRIVER", None)  # this suite's own variable, inherited
        return recorded

    def work_files(self):
        return sorted(os.listdir(self.work))


class Online(K3sInSandbox):
    def test_installs_with_the_real_settle_hands_over_and_uninstall_restores_the_sandbox(self):
        before = self.box.snapshot(*WATCHED)
        # The product's own worker, 15-second settle included (the one
        # install of the suite that pays it).
        handoff = self.install("--docker", settle="15")
        self.assertEqual(handoff["kubeconfig"], "/etc/rancher/k3s/k3s.yaml")
        self.assertEqual(handoff["imageRef"], "")
        self.assertGreaterEqual(handoff["namespaces"], 4)  # the cluster answered
        self.assertEqual(self.installer_env(), {
            "K3S_KUBECONFIG_MODE": "600", "INSTALL_K3S_EXEC": ARGS, "INSTALL_K3S_VERSION": "v1.30.5+k3s1"})
        self.assertEqual(self.box.read(STATE + "/installer.args"), "--docker\n")
        server = json.loads(self.box.read(STATE + "/server.json").splitlines()[-1])
        self.assertEqual(server["nodeName"], "tarnwick-node")
        self.assertEqual(self.box.mode("/etc/rancher/k3s/k3s.yaml"), 0o600)
        self.assertEqual(self.box.read("/usr/local/bin/k3s").encode(), self.box.fetch("k3s"))
        self.assertEqual(self.driver("version").stdout, "v1.30.5\n")
        self.assertEqual(self.work_files(), ["handoff.json", "registries.yaml"])  # installer not left
        self.assertIn(["systemctl", "start", "k3s"], self.box.calls("systemctl"))

        self.uninstall()
        self.assertEqual(self.box.snapshot(*WATCHED), before)
        self.assertEqual(self.driver("installed").stdout, "false\n")

    def test_fault_switches_end_the_install_with_their_message(self):
        install_error = "Error: error installing Brevinode cluster, please check install.log for more details"
        cases = [
            ("installer fails", {"installer_fails": True}, install_error, True),
            # A cut installer is found while downloading, before anything is installed.
            ("installer cut half-way never runs", {"truncate": ["install.sh"]},
             "Error: error downloading the Brevinode cluster installer, nothing was installed", False),
            ("installer's own checksum check", {"wrong_checksum": True}, install_error, True),
        ]
        for name, faults, message, installer_ran in cases:
            with self.subTest(name):
                self.box.shell("rm -rf %s" % STATE)
                self.box.set_faults(**faults)
                result = self.driver("install")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.box.exists(STATE + "/installer-started"), installer_ran)
                self.assertFalse(self.box.exists("/usr/local/bin/k3s"))
                self.assertEqual(self.work_files(), ["registries.yaml"])

    def test_a_cluster_that_never_becomes_ready_times_out(self):
        self.box.set_faults(never_ready=True)
        result = self.driver("install", timeout="2")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Error: timed out on waiting for deployments to be ready\n", result.stderr)
        self.assertIn("failed to check whether Brevinode cluster is ready", result.stderr)
        self.uninstall()


class Registry(K3sInSandbox):
    def test_places_verified_k3s_and_a_private_registries_file(self):
        site_k3s = self.box.fetch("k3s")
        handoff = self.install("--registry", os.path.join(self.work, "registries.yaml"))
        self.assertEqual(handoff["imageRef"], "")
        self.assertEqual(self.box.read("/etc/rancher/k3s/registries.yaml"), REGISTRIES)
        self.assertEqual(self.box.mode("/etc/rancher/k3s/registries.yaml"), 0o600)
        self.assertEqual(self.box.read("/usr/local/bin/k3s").encode(), site_k3s)
        env = self.installer_env()
        self.assertEqual(env["INSTALL_K3S_SKIP_DOWNLOAD"], "true")
        self.assertEqual(env["INSTALL_K3S_SKIP_SELINUX_RPM"], "true")
        self.assertNotIn("INSTALL_K3S_VERSION", env)
        self.assertEqual(self.work_files(), ["handoff.json", "registries.yaml"])
        self.uninstall()
        self.assertFalse(self.box.exists("/etc/rancher"))

    def test_a_k3s_that_fails_its_checksum_or_arrives_cut_is_never_placed(self):
        cases = [
            ("wrong checksum", {"wrong_checksum": True},
             "Error: downloaded k3s does not match its published checksum"),
            ("truncated", {"truncate": ["k3s"]}, "Error: failed to execute command: curl -fsSL"),
        ]
        for name, faults, message in cases:
            with self.subTest(name):
                self.box.set_faults(**faults)
                result = self.driver("install", "--registry", os.path.join(self.work, "registries.yaml"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.box.snapshot("/usr/local/bin"), ["/usr/local/bin d 755 "])
                self.assertFalse(self.box.exists("/etc/rancher"))
                self.assertEqual(self.work_files(), ["registries.yaml"])


class RegistryWithInstallDir(K3sInSandbox):
    install_dirs = (INSTALL_DIR,)

    def test_links_etc_rancher_into_the_install_dir_with_selinux_labels_on_rocky(self):
        # The lifecycle creates the installation's directories beforehand.
        self.box.shell("mkdir -p %s/bin %s/rancher/k3s %s/data" % ((INSTALL_DIR,) * 3))
        handoff = self.install("--registry", os.path.join(self.work, "registries.yaml"),
                               "--install-dir", INSTALL_DIR, "--distribution", "rocky")
        self.assertEqual(handoff["kubeconfig"], "/etc/rancher/k3s/k3s.yaml")
        self.assertEqual(self.box.run(["readlink", "/etc/rancher"]).stdout, INSTALL_DIR + "/rancher\n")
        self.assertEqual(self.box.read(INSTALL_DIR + "/rancher/k3s/registries.yaml"), REGISTRIES)
        self.assertTrue(self.box.exists(INSTALL_DIR + "/rancher/k3s/k3s.yaml"))
        self.assertTrue(self.box.exists(INSTALL_DIR + "/bin/k3s"))
        self.assertFalse(self.box.exists("/usr/local/bin/k3s"))
        self.assertTrue(self.box.exists(INSTALL_DIR + "/data/server/sim/kubeconfig"))
        self.assertEqual(self.installer_env()["INSTALL_K3S_BIN_DIR"], INSTALL_DIR + "/bin")
        self.assertEqual(self.installer_env()["INSTALL_K3S_EXEC"],
                         ARGS + " --data-dir=%s/data" % INSTALL_DIR)
        binary = INSTALL_DIR + "/bin/k3s"
        self.assertEqual(self.box.calls("semanage"), [["semanage", "fcontext", "-a", "-t", "bin_t", binary]])
        self.assertEqual(self.box.calls("restorecon"), [["restorecon", "-Rv", binary]])
        self.assertEqual(self.driver("installed", "--install-dir", INSTALL_DIR).stdout, "true\n")

        self.uninstall("--install-dir", INSTALL_DIR, "--distribution", "rocky")
        self.assertEqual(self.box.calls("semanage")[-1], ["semanage", "fcontext", "-d", "-t", "bin_t", binary])
        self.assertEqual(self.box.snapshot(INSTALL_DIR + "/bin", "/usr/local/bin"),
                         [INSTALL_DIR + "/bin d 755 ", "/usr/local/bin d 755 "])
        self.assertFalse(self.box.exists(INSTALL_DIR + "/data"))


class Bundle(K3sInSandbox):
    def test_installs_from_the_working_directory_and_imports_the_appliance_image(self):
        for name in ("install.sh", "k3s"):
            with open(os.path.join(self.work, name), "wb") as f:
                f.write(self.box.fetch(name))
        with open(os.path.join(self.work, "tarnwick_image.tar"), "wb") as f:
            f.write(image_archive(DIGEST))
        requests_before = len(self.box.site_requests())

        handoff = self.install("--bundle")
        self.assertEqual(handoff["imageRef"], "docker.io/halvex-brevinode/tarnwick@" + DIGEST)
        images = [json.loads(line) for line in self.box.read(STATE + "/images.json").splitlines()]
        self.assertEqual(images, [{"archive": "./tarnwick_image.tar", "name": "docker.io/halvex-brevinode/tarnwick",
                                   "digest": DIGEST, "digests": True}])
        self.assertEqual(len(self.box.site_requests()), requests_before)  # nothing downloaded
        self.assertFalse(self.box.exists("/etc/rancher/k3s/registries.yaml"))
        self.assertNotIn("INSTALL_K3S_VERSION", self.installer_env())
        with open(os.path.join(self.work, "k3s"), "rb") as f:
            self.assertEqual(hashlib.sha256(self.box.read("/usr/local/bin/k3s").encode()).hexdigest(),
                             hashlib.sha256(f.read()).hexdigest())
        self.uninstall()


if __name__ == "__main__":
    unittest.main()
