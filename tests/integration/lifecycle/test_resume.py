"""A failed installation is never a dead end: for each fault point, in the
host sandbox against the simulated cloud, cluster and download site, the
same install run again without the code completes (with one registration
at the cloud and the objects an uninterrupted install creates), and
`uninstall --force` from the same fault leaves the host as it was. Faults
that strike before the registration leave the code unspent.

One sandbox and one cloud serve the whole table: every row ends with the
host as it was before, and takes a fresh pairing code."""

import json
import os
import signal
import time
import unittest

from lifecycle_harness import Host, output, skip_reason, wait_for_output

SPENT = ("The pairing code has been used; run the same command again to resume (no new pairing "
         "code is needed), or run 'brevctl uninstall --force' to remove what was installed.")
UNSPENT = "Nothing was sent to the cloud: the pairing code has not been used."
DONE = "Brevinode installation has been completed successfully!"
# The appliance's namespaces; objects there and the cluster-wide ones of
# the fixture make up what an install creates.
NAMESPACES = ("tarnwick", "plugins", "connaisseur", "knative-serving")
CLUSTER_WIDE = ("/apis/rbac.authorization.k8s.io/v1/clusterroles/tarnwick",
                "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/tarnwick",
                "/apis/admissionregistration.k8s.io/v1/mutatingwebhookconfigurations/connaisseur-webhook")
LISTS = ("/api/v1/namespaces", "/api/v1/configmaps", "/api/v1/secrets", "/api/v1/services",
         "/api/v1/serviceaccounts", "/apis/apps/v1/deployments")

# Run inside the sandbox: one request to the cluster k3s started, with its
# administrator's certificate.
KUBE_REQUEST = r"""
import ssl, sys, urllib.request, urllib.error
d = "/var/lib/rancher/k3s/server/sim"
port = open(d + "/ready").read().strip()
ctx = ssl.create_default_context(cafile=d + "/server-ca.crt")
ctx.load_cert_chain(d + "/client-admin.crt", d + "/client-admin.key")
body = sys.argv[3].encode() if len(sys.argv) > 3 else None
req = urllib.request.Request("https://127.0.0.1:%s%s" % (port, sys.argv[2]), data=body,
                             method=sys.argv[1], headers={"Content-Type": "application/json"})
try:
    print(urllib.request.urlopen(req, context=ctx, timeout=30).read().decode())
except urllib.error.HTTPError as e:
    print(e.read().decode())
    sys.exit(1)
"""


def downloads_left(host):
    return [name for name in os.listdir(host.tmp) if name.startswith("brevctl-k3s")]


class Resumable:
    """The shared host plus what the table needs of it."""

    def __init__(self, host):
        self.host = host
        self.codes = 0

    def new_code(self):
        self.codes += 1
        code = "pair-resume-%d" % self.codes
        status, _ = self.host.cloud.request("POST", "/_sim/codes", {"code": code, "kind": "pairing",
                                                                    "mode": "KEY"})
        assert status in (200, 201), status
        return code

    def registrations(self, code):
        _, body = self.host.cloud.request("GET", "/_sim/requests")
        return [r for r in json.loads(body)["requests"]
                if r["path"].endswith("/registration") and (r.get("body") or {}).get("pairingCode") == code]

    def kube(self, method, path, body=None):
        args = ["python3", "-c", KUBE_REQUEST, method, path] + ([json.dumps(body)] if body else [])
        result = self.host.box.run(args)
        if result.returncode != 0:
            raise AssertionError("%s %s: %s" % (method, path, result.stdout + result.stderr))
        return json.loads(result.stdout)

    def cluster_objects(self):
        """What the install created: kinds, names and data, not the fields
        the server sets (nor the per-registration secrets' values)."""
        seen = set()
        for path in LISTS:
            for item in self.kube("GET", path)["items"]:
                meta = item["metadata"]
                kind = path.rsplit("/", 1)[1]
                if kind == "namespaces":
                    if meta["name"] not in NAMESPACES:
                        continue
                elif meta.get("namespace") not in NAMESPACES:
                    continue
                if kind == "configmaps" and meta["name"] == "kube-root-ca.crt":
                    continue  # the server's own, with each cluster's authority
                if kind == "configmaps":
                    data = json.dumps(item.get("data", {}), sort_keys=True)
                elif kind == "secrets":
                    data = json.dumps(sorted(item.get("data", {})))
                elif kind == "deployments":
                    data = json.dumps([c.get("image") for c in item["spec"]["template"]["spec"]["containers"]])
                else:
                    data = ""
                seen.add((kind, meta.get("namespace", ""), meta["name"], data))
        for path in CLUSTER_WIDE:
            seen.add((path, self.kube("GET", path)["metadata"]["name"]))
        return seen

    def uninstall_leaves_host_as_before(self, test):
        removed = self.host.brevctl("uninstall", "--force")
        test.assertEqual(removed.returncode, 0, output(removed))
        # The installer stand-in records that it started (its own trace, which
        # a failing installer leaves); everything else must be gone.
        changes = [c for c in self.host.host_changes() if not c.startswith("/var/lib/rancher/k3s-sim")]
        test.assertEqual(changes, [], "the host is as it was before the install")
        test.assertFalse(os.path.exists(os.path.join(self.host.home, ".brevinode-answer")))
        test.assertEqual(downloads_left(self.host), [], "no download is left behind")


@unittest.skipIf(skip_reason(), skip_reason() or "")
class ResumeTest(unittest.TestCase):
    def setUp(self):
        self.host = Host().start(self)
        self.r = Resumable(self.host)

    def install(self, code, *extra):
        return self.host.install(*extra, code=code)

    def test_every_fault_after_the_registration_resumes_without_a_code_or_goes_away(self):
        host, r = self.host, self.r
        # The reference: an uninterrupted install.
        code = r.new_code()
        first = self.install(code)
        self.assertEqual(first.returncode, 0, output(first) + host.box.output())
        reference = r.cluster_objects()
        self.assertIn(("secrets", "tarnwick", "client-credentials", '["client-credentials.json"]'),
                      reference)
        r.uninstall_leaves_host_as_before(self)

        def site(**faults):
            return lambda: host.box.set_faults(**faults)

        def kube_fault_once():
            # Once the new cluster answers (the readiness settle gives time),
            # the first create of a config map in the appliance's namespace
            # is answered 500.
            wait_for_output(run, "Waiting for Deployments in kube-system namespace to be ready")
            r.kube("POST", "/_sim/faults", {"method": "POST",
                                             "path": "/api/v1/namespaces/tarnwick/configmaps",
                                             "status": 500, "times": 1})

        def kill_during_creation():
            self.assertTrue(wait_for_output(run, "Configuring Halvex Brevinode"), "objects are created")
            os.killpg(run.pid, signal.SIGKILL)

        both = ("resume", "uninstall")
        rows = (
            ("installer exits non-zero", site(installer_fails=True), None, (), both),
            # The k3s stand-in's installer starts the service but does not
            # restart one that runs, so a resume keeps the never-ready
            # cluster of the stand-in: only the way back is checked here.
            ("cluster never ready", site(never_ready=True), None, ("--timeout-seconds", "5"),
             ("uninstall",)),
            ("an object create answered 500 once", None, kube_fault_once, (), both),
            ("kill -9 during object creation", None, kill_during_creation, (), both),
        )
        for name, arrange, during, extra, endings in rows:
            for ending in endings:
                with self.subTest(fault=name, then=ending):
                    code = r.new_code()
                    if arrange:
                        arrange()
                    run = host.start_brevctl("install", "--pairing-code", code, "--api-url", host.cloud.url,
                                             "--force-proceed", *extra)
                    self.addCleanup(run.kill)
                    if during:
                        during()
                    run.wait(400)
                    run.log.seek(0)
                    failed = run.log.read()
                    self.assertNotEqual(run.returncode, 0, failed)
                    host.box.set_faults()
                    if run.returncode != -signal.SIGKILL:
                        self.assertIn(SPENT, failed)
                        self.assertIn("The log of this run is /", failed)
                    self.assertTrue(os.path.exists(os.path.join(host.home, ".brevinode-answer")))

                    if ending == "uninstall":
                        r.uninstall_leaves_host_as_before(self)
                        continue
                    resumed = host.brevctl("install", "--api-url", host.cloud.url, "--force-proceed",
                                           *extra)
                    self.assertEqual(resumed.returncode, 0, output(resumed) + host.box.output())
                    self.assertIn("no new pairing code is needed", resumed.stdout)
                    self.assertIn(DONE, resumed.stdout)
                    self.assertEqual(len(r.registrations(code)), 1, "one registration for the code")
                    self.assertEqual(r.cluster_objects(), reference)
                    self.assertFalse(os.path.exists(os.path.join(host.home, ".brevinode-answer")),
                                     "the kept answer goes with the completed install")
                    r.uninstall_leaves_host_as_before(self)

    def test_faults_before_the_registration_leave_the_code_unspent(self):
        host, r = self.host, self.r
        code = r.new_code()
        # A file of the operator's under a name the downloads once used.
        mine = os.path.join(host.cwd, "sha256sum-amd64.txt")
        with open(mine, "w") as f:
            f.write("mine\n")
        rows = (
            ("wrong checksum (registry mode)", dict(wrong_checksum=True), ()),
            ("truncated installer", dict(truncate=["install.sh"]), ()),
            ("truncated k3s (registry mode)", dict(truncate=["k3s"]), ()),
            ("missing bundle file", {}, ("--use-bundle",)),
        )
        for name, faults, extra in rows:
            with self.subTest(fault=name):
                host.box.set_faults(**faults)
                failed = self.install(code, *extra)
                host.box.set_faults()
                self.assertEqual(failed.returncode, 1, output(failed))
                self.assertIn(UNSPENT, failed.stderr)
                self.assertEqual(r.registrations(code), [], "nothing was sent to the cloud")
                self.assertFalse(host.k3s_installed())
                self.assertFalse(os.path.exists(os.path.join(host.home, ".brevinode-answer")))
                self.assertEqual(downloads_left(host), [], "no download is left behind")
        with open(mine) as f:
            self.assertEqual(f.read(), "mine\n")

        # Without a kept answer the code is still asked for; the unspent
        # code then installs.
        missing = host.brevctl("install", "--api-url", host.cloud.url, "--force-proceed")
        self.assertEqual((missing.returncode, missing.stderr), (1, "Error: please input pairing_code\n"))
        installed = self.install(code)
        self.assertEqual(installed.returncode, 0, output(installed) + host.box.output())
        self.assertEqual(len(r.registrations(code)), 1)
        r.uninstall_leaves_host_as_before(self)

    def test_kill_term_during_the_k3s_download_leaves_the_code_unspent(self):
        host, r = self.host, self.r
        # A curl that stalls on k3s, so that the signal lands in the download.
        slow = os.path.join(host.dir, "slow-bin")
        os.makedirs(slow)
        marker = os.path.join(host.dir, "downloading-k3s")
        with open(os.path.join(slow, "curl"), "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do case "$a" in */k3s) touch %s; sleep 120;; esac; done\n'
                    'exec /usr/bin/curl "$@"\n' % marker)
        os.chmod(os.path.join(slow, "curl"), 0o755)
        code = r.new_code()
        path = slow + os.pathsep + host.box.env()["PATH"]
        run = host.start_brevctl("install", "--pairing-code", code, "--api-url", host.cloud.url,
                                 "--force-proceed", env={"PATH": path})
        self.addCleanup(run.kill)
        for _ in range(2400):
            if os.path.exists(marker) or run.poll() is not None:
                break
            time.sleep(0.05)
        self.assertTrue(os.path.exists(marker), "the k3s download started")
        os.killpg(run.pid, signal.SIGTERM)
        run.wait(60)
        self.assertEqual(r.registrations(code), [], "nothing was sent to the cloud")
        self.assertFalse(host.k3s_installed())
        self.assertFalse(os.path.exists(os.path.join(host.home, ".brevinode-answer")))

        # The code is still good: the same install completes, and cleans up
        # what the killed run downloaded.
        installed = self.install(code)
        self.assertEqual(installed.returncode, 0, output(installed) + host.box.output())
        self.assertEqual(len(r.registrations(code)), 1)
        self.assertEqual(downloads_left(host), [])
        r.uninstall_leaves_host_as_before(self)

    def test_a_resume_with_another_code_is_refused(self):
        host, r = self.host, self.r
        code = r.new_code()
        host.box.set_faults(installer_fails=True)
        self.assertEqual(self.install(code).returncode, 1)
        host.box.set_faults()
        other = r.new_code()
        refused = self.install(other)
        self.assertEqual(refused.returncode, 1, output(refused))
        self.assertIn("paired with a different pairing code", refused.stderr)
        self.assertEqual(r.registrations(other), [])
        r.uninstall_leaves_host_as_before(self)

    def test_a_bundle_installs_end_to_end(self):
        host, r = self.host, self.r
        # The bundle: the site's installer and k3s, and an image archive
        # whose index names the appliance image.
        for name in ("install.sh", "k3s"):
            with open(os.path.join(host.cwd, name), "wb") as f:
                f.write(host.box.fetch(name))
        digest = "sha256:" + "ab" * 32
        archive = os.path.join(host.cwd, "tarnwick_image.tar")
        index = os.path.join(host.dir, "index.json")
        with open(index, "w") as f:
            json.dump({"schemaVersion": 2, "manifests": [{"digest": digest}]}, f)
        import tarfile
        with tarfile.open(archive, "w") as tar:
            tar.add(index, arcname="index.json")
        code = r.new_code()
        installed = self.install(code, "--use-bundle")
        self.assertEqual(installed.returncode, 0, output(installed) + host.box.output())
        self.assertIn(DONE, installed.stdout)
        objects = r.cluster_objects()
        # The serverless add-on is not in a bundle's cluster; the appliance
        # runs the imported image.
        self.assertFalse([o for o in objects if len(o) == 4 and "knative-serving" in o[1:3]])
        image = json.dumps(["docker.io/halvex-brevinode/tarnwick@" + digest])
        self.assertIn(image, {o[3] for o in objects if o[:3] == ("deployments", "tarnwick", "tarnwick")},
                      "the appliance runs the image of the bundle")
        self.assertIn(("configmaps", "tarnwick", "use-bundle-mode", '{"useBundleMode": "true"}'), objects)
        r.uninstall_leaves_host_as_before(self)


if __name__ == "__main__":
    unittest.main()
