#!/usr/bin/env bash
# Support bundle against the loop a support engineer would otherwise run:
# `kubectl logs` for every pod into files, then zip them. Both run in the
# same session against one simulated cluster holding the appliance plus
# PODS running pods, each with a log of a few hundred lines (some with
# tokens and keys); hyperfine reports each median and the ratio. A third
# run makes the bundle with --no-redact, so that the cost of redaction (on
# by default) shows as the ratio of the two bundles.
#
#   bench/support_bundle_bench.sh [BREVCTL] [PODS] [RUNS]
#   CALLGRIND=1 [KEEP_PROFILES=DIR] bench/support_bundle_bench.sh [BREVCTL] [PODS]
#
# BREVCTL defaults to build/brevctl (make build), else build/asan/brevctl.
# Needs root (brevctl refuses otherwise), kubectl, zip and hyperfine.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
brevctl=${1:-}
if [[ -z $brevctl ]]; then
  brevctl=$repo/build/brevctl
  [[ -x $brevctl ]] || brevctl=$repo/build/asan/brevctl
fi
pods=${2:-200}
runs=${3:-5}
for tool in kubectl zip hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "support_bundle_bench: $tool is missing" >&2; exit 1; }
done
brevctl=$(realpath "$brevctl")
[[ -x $brevctl ]] || { echo "support_bundle_bench: no brevctl at $brevctl (run make build)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/brevctl-bench-XXXXXX)
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# The simulated cluster, with PODS extra running pods of their own namespace.
"$repo/sim/kube-sim" --dir "$tmp/sim" --seed appliance --ready-delay 0.1 >"$tmp/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 600); do [[ -f $tmp/sim/ready ]] && break; sleep 0.05; done
[[ -f $tmp/sim/ready ]] || { echo "support_bundle_bench: simulator did not start" >&2; cat "$tmp/sim.log" >&2; exit 1; }
export KUBECONFIG=$tmp/sim/kubeconfig
kubectl create namespace load >/dev/null
python3 - "$tmp/sim" "$pods" <<'PY'
import json, os, ssl, sys, http.client
d, count = sys.argv[1], int(sys.argv[2])
ctx = ssl.create_default_context(cafile=os.path.join(d, "server-ca.crt"))
ctx.load_cert_chain(os.path.join(d, "client-admin.crt"), os.path.join(d, "client-admin.key"))
port = int(open(os.path.join(d, "ready")).read())
c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
c.request("POST", "/_sim/pods", json.dumps({"namespace": "load", "count": count, "prefix": "worker"}),
          {"Content-Type": "application/json"})
r = c.getresponse()
body = r.read()
if r.status not in (200, 201):
    sys.exit("creating pods failed: %d %s" % (r.status, body))
# Logs as applications write them: mostly ordinary lines, now and then a
# credential the redactor has to find.
lines = []
for i in range(300):
    lines.append("2026-12-15T11:%02d:%02d.123Z INFO request %d from 10.42.0.%d took %d ms "
                 "image=registry.example.test/app@sha256:9f86d081884c7d659a2feaa0c55ad015"
                 % (i // 60 % 60, i % 60, i, i % 250, i % 97))
    if i % 50 == 0:
        lines.append("Authorization: Bearer abc%06dDEF456ghi789jkl" % i)
        lines.append('{"user":"ops","password":"hunter%d","retry":true}' % i)
for pod in json.loads(body)["pods"]:
    c.request("POST", "/_sim/logs", json.dumps({"namespace": "load", "pod": pod, "lines": lines}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    if r.status != 200:
        sys.exit("writing logs failed: %d %s" % (r.status, r.read()))
    r.read()
PY
total=$(kubectl get pods -A --no-headers | wc -l)
echo "cluster: $total pods ($pods extra running pods), brevctl: $brevctl"

# brevctl works in a directory whose config.yaml names the simulator.
mkdir -p "$tmp/work" "$tmp/home" "$tmp/peer"
printf 'setting:\n  kubeconfig: %s\n' "$KUBECONFIG" >"$tmp/work/config.yaml"

cat >"$tmp/peer.sh" <<'SH'
#!/usr/bin/env bash
# What a support engineer runs by hand: every pod's log into a file, zipped.
set -euo pipefail
out=$1
rm -rf "$out/logs" "$out/logs.zip"
mkdir -p "$out/logs"
kubectl get pods -A --no-headers -o custom-columns=NS:.metadata.namespace,NAME:.metadata.name |
  while read -r ns pod; do
    kubectl logs -n "$ns" "$pod" >"$out/logs/$ns-$pod.log" 2>&1 || true
  done
(cd "$out" && zip -qr logs.zip logs)
SH
chmod +x "$tmp/peer.sh"

# CALLGRIND=1: one bundle of each kind under callgrind instead, and the
# ratio of the instructions they executed (all threads), which does not
# depend on what else the machine is doing.
if [[ -n ${CALLGRIND:-} ]]; then
  command -v valgrind >/dev/null || { echo "support_bundle_bench: valgrind is missing" >&2; exit 1; }
  instructions() {
    local out=$tmp/callgrind.$1
    rm -f "$tmp"/work/Brevinode-supportbundle-*.zip
    (cd "$tmp/work" && HOME=$tmp/home valgrind --tool=callgrind --callgrind-out-file="$out" \
      "$brevctl" support-bundle "${@:2}" >/dev/null 2>&1)
    awk '/^summary:/ {print $2}' "$out"
  }
  r=$(instructions redacted)
  u=$(instructions unredacted --no-redact)
  python3 -c 'import sys; r, u = int(sys.argv[1]), int(sys.argv[2]); print(
      "instructions: redacted %d, --no-redact %d, ratio %.3f (target at most 1.200)" % (r, u, r / u))' "$r" "$u"
  if [[ -n ${KEEP_PROFILES:-} ]]; then cp "$tmp"/callgrind.* "$KEEP_PROFILES"/; fi
  exit 0
fi

hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$tmp/result.json" \
  --prepare "rm -f $tmp/work/Brevinode-supportbundle-*.zip" \
  -n brevctl "cd $tmp/work && HOME=$tmp/home $brevctl support-bundle >/dev/null 2>&1" \
  -n brevctl-no-redact "cd $tmp/work && HOME=$tmp/home $brevctl support-bundle --no-redact >/dev/null 2>&1" \
  -n kubectl-loop "$tmp/peer.sh $tmp/peer"

python3 - "$tmp/result.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
a, b = results["brevctl"]["median"], results["kubectl-loop"]["median"]
u = results["brevctl-no-redact"]["median"]
print("median brevctl support-bundle (redacted): %.3f s" % a)
print("median brevctl support-bundle --no-redact: %.3f s" % u)
print("median kubectl logs loop + zip: %.3f s" % b)
print("ratio brevctl / loop: %.3f (target at most 0.100)" % (a / b))
print("ratio redacted / unredacted: %.3f (target at most 1.200)" % (a / u))
PY
