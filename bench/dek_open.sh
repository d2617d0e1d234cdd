#!/usr/bin/env bash
# Opening an exported key-set file of 3 keys (A: this project's reader, via
# the dek_tool test helper) against the floor (B: Python's hashlib.scrypt
# with the same parameters plus AES-GCM), both timed in-process in the same
# run so that neither pays for start-up. The work is the key derivation
# (scrypt N=32768, r=8, p=1: 32 MiB), so A should stay within 1.2 times B.
#
#   bench/dek_open.sh [path/to/dek_tool] [runs]
# (dek_tool is built with the tests; `make bench` builds it in its optimised
# tree, build/bench/tests/dek_tool.)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$here/build/bench/tests/dek_tool}")
runs=${2:-15}
python=/usr/bin/python3
[[ -x $tool ]] || { echo "dek_open: $tool is not built" >&2; exit 2; }

work=$(mktemp -d /tmp/dek-open-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
passphrase="benchmark passphrase 01"

# The file as the simulated crypto service exports it.
PYTHONPATH="$here/sim" "$python" - "$work/keys.pem" "$passphrase" <<'PY'
import sys
from kubesim import appliance
with open(sys.argv[1], "wb") as f:
    f.write(appliance.export_dek_set(appliance.new_dek_set(3), sys.argv[2]))
PY

a=$(printf '%s\n' "$passphrase" | "$tool" time-open "$work/keys.pem" "$runs")
b=$("$python" - "$work/keys.pem" "$passphrase" "$runs" <<'PY'
import base64, hashlib, statistics, sys, time
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
text = open(sys.argv[1]).read().splitlines()
salt = base64.b64decode(next(l for l in text if l.startswith("DEK-Info:")).split(",", 1)[1])
body = base64.b64decode("".join(l for l in text[1:-1] if l and ":" not in l))
times = []
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    key = hashlib.scrypt(sys.argv[2].encode(), salt=salt, n=32768, r=8, p=1,
                         maxmem=64 * 1024 * 1024, dklen=32)
    AESGCM(key).decrypt(body[:12], body[12:], None)
    times.append(time.perf_counter() - start)
print(statistics.median(times))
PY
)
ratio=$("$python" -c "print(f'{$a / $b:.2f}')")
echo "runs:                               $runs"
echo "A brevctl reader, median:           ${a} s"
echo "B Python scrypt + AES-GCM, median:  ${b} s"
echo "A / B:                              $ratio (goal: at most 1.20)"
