"""The real control plane answers /version with the release its programs were
built from (the k8s.io/kubernetes pin of tests/realcluster/go.mod), as a
real k3s answers with its own, so clients see a version some release had.
Run by the real tier only (tests/CMakeLists.txt)."""

import os
import re
import unittest

from clustertarget import RealCluster
from simharness import REPO


def pinned_release():
    with open(os.path.join(REPO, "tests", "realcluster", "go.mod")) as f:
        found = re.search(r"^\s*k8s\.io/kubernetes (v\d+\.\d+\.\d+\S*)", f.read(), re.M)
    if not found:
        raise AssertionError("go.mod pins no k8s.io/kubernetes version")
    return found.group(1)


class ServerVersion(unittest.TestCase):
    def test_version_is_the_pinned_release(self):
        version = RealCluster(seed=None).json("GET", "/version")
        pin = pinned_release()
        major, minor = re.match(r"v(\d+)\.(\d+)\.", pin).groups()
        self.assertEqual(version["gitVersion"], pin)
        self.assertEqual((version["major"], version["minor"]), (major, minor))
        self.assertEqual(version["gitTreeState"], "clean")
        self.assertRegex(version["buildDate"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertNotIn("$Format", version["gitCommit"])


if __name__ == "__main__":
    unittest.main()
