"""The host sandbox for integration tests: a private mount and PID
namespace with the simulated download site (see sim/README.md).

    from sandbox import Sandbox, skip_reason

    @unittest.skipIf(skip_reason(), skip_reason() or "")
    class T(unittest.TestCase):
        def test_x(self):
            with Sandbox(install_dirs=["/opt/brevinode-test"]) as box:
                result = box.run(["brevctl", ...], cwd=work_dir, env={"HOME": home})
"""

import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(REPO, "sim"))

from hostsandbox import Sandbox, SandboxUnavailable, unavailable_reason  # noqa: E402,F401


def skip_reason():
    return unavailable_reason()
