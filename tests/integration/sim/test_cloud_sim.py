"""cloud-sim checks requests as the real service would, and kube-sim
serves an appliance created through its API like its seeded one."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ec import SECP256R1, generate_private_key
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from simharness import REPO, Cloud, Sim, decrypt_dek_file

FIXTURE = os.path.join(REPO, "sim", "fixtures", "bootstrap_objects.json")
BREVCTL = os.environ.get("BREVCTL", "")


def public_pem(key=None):
    key = key or Ed25519PrivateKey.generate()
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()


REG_HEADERS = {"Accept": "application/json", "TarnwickVersion": "2", "Content-Type": "application/json"}


class CloudSimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = Cloud()

    @classmethod
    def tearDownClass(cls):
        cls.cloud.stop()

    def register(self, body, headers=REG_HEADERS):
        return self.cloud.request("POST", "/v1/edgeinstances/registration", body, headers)

    def body(self, code, **extra):
        b = {"pairingCode": code, "location": "lab", "publicKey": public_pem(), "encryptionType": "SOFTWARE"}
        b.update(extra)
        return b

    def new_code(self, mode="KEY", kind="pairing"):
        self.count = getattr(self, "count", 0) + 1
        code = "%s-%s-%d-%s" % (kind, mode, self.count, self.id().rsplit(".", 1)[-1])
        status, _ = self.cloud.request("POST", "/_sim/codes", {"code": code, "kind": kind, "mode": mode})
        self.assertEqual(status, 201)
        return code

    def test_registration_answers_once_with_the_objects_and_the_modes_material(self):
        for mode, keys, chains in (("KEY", 2, 1), ("CERT", 0, 1), ("OFF", 0, 0)):
            with self.subTest(mode=mode):
                code = self.new_code(mode)
                status, raw = self.register(self.body(code))
                self.assertEqual(status, 201, raw)
                answer = json.loads(raw)
                with open(FIXTURE) as f:
                    self.assertEqual(answer["bootstrapObjects"], json.load(f))
                self.assertEqual(len(answer["trustedCACertificates"]), 2)
                self.assertEqual(len(answer["admissionGpgKeys"]), keys)
                self.assertEqual(len(answer["admissionCertChains"]), chains)
                self.assertEqual(answer["admissionPolicyMode"], mode)
                again, raw = self.register(self.body(code))
                self.assertEqual(again, 400)
                self.assertEqual(json.loads(raw)["errors"][0]["message"], "pairing code has already been used")

    def test_requests_a_real_service_would_refuse(self):
        rsa_like = generate_private_key(SECP256R1()).public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        cases = [
            ("no version header", {"Accept": "application/json"}, {}),
            ("unknown code", REG_HEADERS, {"pairingCode": "nobody-knows"}),
            ("key that is not Ed25519", REG_HEADERS, {"publicKey": rsa_like}),
            ("key that is not PEM", REG_HEADERS, {"publicKey": "AAAA"}),
            ("bad encryption type", REG_HEADERS, {"encryptionType": "software"}),
            ("short DEK key", REG_HEADERS, {"dekInfo": {"edgeEncryptionKeyId": "k",
                                                       "publicKey": base64.b64encode(b"x" * 31).decode()}}),
        ]
        for name, headers, change in cases:
            with self.subTest(name):
                code = self.new_code()
                body = self.body(code)
                body.update(change)
                status, raw = self.register(body, headers)
                self.assertEqual(status, 400, raw)
                self.assertTrue(json.loads(raw)["errors"][0]["message"])
                # A refused request does not spend the code.
                if "pairingCode" not in change:
                    self.assertEqual(self.register(self.body(code))[0], 201)
        good_dek = {"edgeEncryptionKeyId": "k", "publicKey": base64.b64encode(b"x" * 32).decode()}
        self.assertEqual(self.register(self.body(self.new_code(), dekInfo=good_dek))[0], 201)

    def test_recovery_and_its_record(self):
        self.cloud.request("DELETE", "/_sim/requests")
        code = self.new_code("OFF", "recovery")
        body = {"recoveryCode": code, "location": "lab", "publicKey": public_pem(), "recoverWithDek": False}
        for _ in range(2):
            status, raw = self.cloud.request("POST", "/v1/edgeinstances/recovery", body,
                                             {"Accept": "application/json"})
            self.assertEqual(status, 200, raw)
        bad = dict(body, recoverWithDek="no")
        self.assertEqual(self.cloud.request("POST", "/v1/edgeinstances/recovery", bad,
                                            {"Accept": "application/json"})[0], 400)
        status, raw = self.cloud.request("GET", "/_sim/requests")
        log = json.loads(raw)["requests"]
        self.assertEqual([r["status"] for r in log], [200, 200, 400])
        self.assertEqual(log[0]["body"], body)

    def test_fault_switches(self):
        cases = [
            ({"kind": "error-body", "message": "m1", "nested": "m2", "times": 1}, 400,
             lambda raw: json.loads(raw)["errors"][0]["args"][-1]["errors"][0]["message"] == "m2"),
            ({"kind": "server-error", "times": 1}, 500, lambda raw: True),
            ({"kind": "not-json", "times": 1}, 200, lambda raw: raw.startswith(b"<html>")),
            ({"kind": "no-bootstrap-objects", "times": 1}, 201,
             lambda raw: "bootstrapObjects" not in json.loads(raw)),
        ]
        for fault, status, check in cases:
            with self.subTest(fault["kind"]):
                self.assertEqual(self.cloud.request("POST", "/_sim/faults", fault)[0], 201)
                got, raw = self.register(self.body("pair-key"))
                self.assertEqual(got, status)
                self.assertTrue(check(raw), raw)
        self.cloud.request("DELETE", "/_sim/faults")
        self.cloud.request("POST", "/_sim/faults", {"kind": "delay", "delay": 0.5, "times": 1})
        started = time.monotonic()
        self.register(self.body("nobody"))
        self.assertGreaterEqual(time.monotonic() - started, 0.5)

    def test_websocket_address_answers(self):
        self.assertEqual(self.cloud.request("GET", "/system/socket2")[0], 400)


@unittest.skipIf(not BREVCTL or not os.path.exists(BREVCTL) or os.geteuid() != 0,
                 "needs the built brevctl (BREVCTL) and root")
class InstalledApplianceTest(unittest.TestCase):
    """The fixture created through the API, as an install creates it, serves
    the day-two commands like the seeded appliance."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim(seed=None)
        with open(FIXTURE) as f:
            objects = json.load(f)
        for o in objects:
            cls.sim.json("POST", cls.collection(o), o, expect=201)
        cls.keys = [os.urandom(96), os.urandom(96)]
        for record in cls.keys:
            ident = base64.urlsafe_b64encode(record[:32]).decode()
            secret = {"apiVersion": "v1", "kind": "Secret",
                      "metadata": {"generateName": "crypto-secret-", "namespace": "tarnwick",
                                   "labels": {"halvex.example/owner": "crypto-svc"}},
                      "type": "Opaque",
                      "data": {"id": base64.b64encode(ident.encode()).decode(),
                               "privateKey": base64.b64encode(record[32:64]).decode(),
                               "publicKey": base64.b64encode(record[64:]).decode(),
                               "singleUse": base64.b64encode(b"false").decode()}}
            cls.sim.json("POST", "/api/v1/namespaces/tarnwick/secrets", secret, expect=201)
        cls.sim.wait_for(cls.appliance_ready, "the installed appliance to run")
        cls.dir = tempfile.mkdtemp(prefix="brevctl-installed-")
        os.makedirs(os.path.join(cls.dir, "home"))
        with open(os.path.join(cls.dir, "config.yaml"), "w") as f:
            f.write("setting:\n  kubeconfig: %s\n" % cls.sim.kubeconfig)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def collection(o):
        group = o["apiVersion"]
        prefix = "/api/v1" if group == "v1" else "/apis/" + group
        plural = {"ServiceAccount": "serviceaccounts", "ClusterRole": "clusterroles",
                  "ClusterRoleBinding": "clusterrolebindings", "Secret": "secrets",
                  "ConfigMap": "configmaps", "Deployment": "deployments", "Service": "services",
                  "MutatingWebhookConfiguration": "mutatingwebhookconfigurations",
                  "CustomResourceDefinition": "customresourcedefinitions",
                  "Namespace": "namespaces"}[o["kind"]]
        ns = o["metadata"].get("namespace")
        return "%s/namespaces/%s/%s" % (prefix, ns, plural) if ns else "%s/%s" % (prefix, plural)

    @classmethod
    def appliance_ready(cls):
        items = cls.sim.json("GET", "/apis/apps/v1/namespaces/tarnwick/deployments")["items"]
        return items and all(d.get("status", {}).get("readyReplicas") == 1 for d in items)

    def run_brevctl(self, *args, input=""):
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "no_proxy")}
        env.update(HOME=os.path.join(self.dir, "home"), TMPDIR=self.dir, BREVCTL_TEST_LOCK_DIR=self.dir)
        result = subprocess.run([BREVCTL] + list(args), cwd=self.dir, input=input, capture_output=True,
                                text=True, env=env, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout + result.stderr

    def test_service_proxy_reaches_the_installed_services(self):
        status = self.sim.request("GET", "/api/v1/namespaces/tarnwick/services/brev-status-svc:service-port/proxy/activestate")
        self.assertEqual((status.status, status.text), (200, "ACTIVE"))

    def test_day_two_commands(self):
        self.assertIn("Successfully restarted Brevinode Services.", self.run_brevctl("restart"))
        self.run_brevctl("img-verify", "false")
        env = self.sim.json("GET", "/api/v1/namespaces/connaisseur/configmaps/connaisseur-env")
        self.assertEqual(env["data"]["DETECTION_MODE"], "true")
        self.sim.wait_for(self.appliance_ready, "the restarted appliance to run")
        self.run_brevctl("logging", "--level", "warn")
        self.assertEqual(self.sim.control("GET", "appliance")["logConfig"]["logLevel"], "warn")
        target = os.path.join(self.dir, "keys.pem")
        passphrase = "correct horse battery staple"
        self.run_brevctl("export", "--file", target, "--passphrase", passphrase)
        with open(target, "rb") as f:
            self.assertEqual(decrypt_dek_file(f.read(), passphrase)[0], b"".join(self.keys))
        self.assertIn("Successfully exported support bundle: ", self.run_brevctl("support-bundle"))


if __name__ == "__main__":
    unittest.main()
