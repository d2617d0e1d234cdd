#!/usr/bin/env bash
# Restarts 200 appliance deployments on a simulated cluster, once with
# `brevctl restart` and once with `kubectl rollout restart`, in the same run,
# and reports medians, their ratio against the goal (brevctl at most 0.8 of
# kubectl's median) and the requests brevctl made.
#
#   bench/restart_bench.sh [path/to/brevctl]     (run as root: brevctl refuses otherwise)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
brevctl=$(realpath "${1:-$here/build/brevctl}")
count=${DEPLOYMENTS:-200}
runs=${RUNS:-10}
for tool in hyperfine kubectl curl python3; do
  command -v "$tool" >/dev/null || { echo "restart_bench: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d /tmp/restart-bench-XXXXXX)
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$here/sim/kube-sim" --dir "$work/sim" --ready-delay 0.05 >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 600); do [[ -f $work/sim/ready ]] && break; sleep 0.05; done
[[ -f $work/sim/ready ]] || { echo "restart_bench: kube-sim did not start" >&2; cat "$work/sim.log" >&2; exit 1; }
port=$(cat "$work/sim/ready")
api() {
  curl -sS --fail-with-body --cacert "$work/sim/server-ca.crt" --cert "$work/sim/client-admin.crt" \
    --key "$work/sim/client-admin.key" -H 'Content-Type: application/json' "$@"
}
base="https://127.0.0.1:$port"

api -X POST "$base/api/v1/namespaces" \
  -d '{"apiVersion":"v1","kind":"Namespace","metadata":{"name":"tarnwick","labels":{"app":"tarnwick"}}}' >/dev/null
python3 - "$count" >"$work/deployments.json" <<'PY'
import json, sys
items = []
for i in range(int(sys.argv[1])):
    name = "svc-%03d" % i
    labels = {"app": "tarnwick", "component": name}
    items.append({"apiVersion": "apps/v1", "kind": "Deployment",
                  "metadata": {"name": name, "namespace": "tarnwick", "labels": labels},
                  "spec": {"replicas": 1, "selector": {"matchLabels": {"component": name}},
                           "template": {"metadata": {"labels": labels},
                                        "spec": {"containers": [{"name": "app", "image": "example/app:1"}]}}}})
print(json.dumps({"apiVersion": "v1", "kind": "List", "items": items}))
PY
KUBECONFIG=$work/sim/kubeconfig kubectl apply -f "$work/deployments.json" >/dev/null

mkdir -p "$work/cwd" "$work/home"
printf 'setting:\n  kubeconfig: %s\n' "$work/sim/kubeconfig" >"$work/cwd/config.yaml"

# One counted run first: the requests brevctl makes for one restart.
api -X DELETE "$base/_sim/requests" >/dev/null
(cd "$work/cwd" && HOME=$work/home "$brevctl" restart >/dev/null 2>&1)
api "$base/_sim/requests" | python3 -c '
import json, sys
counts = json.load(sys.stdin)["counts"]
patched = {k: v for k, v in counts.items() if k.startswith("PATCH ")}
others = {k: v for k, v in counts.items() if not k.startswith("PATCH ")}
print("brevctl requests for one restart: %d patches of %d deployments (at most %d per deployment), other requests: %s"
      % (sum(patched.values()), len(patched), max(patched.values(), default=0), json.dumps(others, sort_keys=True)))
'

cd "$work/cwd"
export HOME=$work/home KUBECONFIG=$work/sim/kubeconfig
hyperfine --warmup 1 --runs "$runs" --export-json "$work/result.json" \
  -n "brevctl restart" "$brevctl restart" \
  -n "kubectl rollout restart" "kubectl rollout restart deployment -l app=tarnwick -n tarnwick" >&2
python3 - "$work/result.json" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
a, b = results["brevctl restart"], results["kubectl rollout restart"]
print("median brevctl restart: %.3f s" % a)
print("median kubectl rollout restart: %.3f s" % b)
goal = 0.8  # patches go one after another over one kept-alive connection, as kubectl's do
print("ratio brevctl/kubectl: %.2f (goal: at most %.1f, %s)" % (a / b, goal, "met" if a / b <= goal else "NOT met"))
PY
