#!/usr/bin/env bash
# Creates the appliance's bootstrap objects, scaled to 500, in a fresh
# simulated cluster: with BootstrapBrevinode's creation step (through
# bootstrap_create_driver --create-only), with the whole of
# BootstrapBrevinode (creation plus its readiness waits, each of which polls
# once a second), and with `kubectl create -f` of the same array, in the
# same run. Reports medians, the ratio of the creation step to kubectl, and
# from the simulator's request log the creates and discovery requests of
# one run.
#
#   bench/bootstrap_create.sh [path/to/bootstrap_create_driver]
# (built with the tests; `make bench` builds it in build/bench/tests.)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
driver=$(realpath "${1:-$here/build/bench/tests/bootstrap_create_driver}")
count=${OBJECTS:-500}
runs=${RUNS:-10}
for tool in hyperfine kubectl curl python3; do
  command -v "$tool" >/dev/null || { echo "bootstrap_create: $tool is not installed" >&2; exit 2; }
done
[[ -x $driver ]] || { echo "bootstrap_create: no driver at $driver (build the tests)" >&2; exit 2; }

work=$(mktemp -d /tmp/bootstrap-create-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cleanup() {
  if [[ -f $work/sim.pid ]]; then
    pid=$(cat "$work/sim.pid")
    kill "$pid" 2>/dev/null && while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh cluster on the same port before every timed run: the objects
# exist after a run, and a create of an existing object fails.
cat >"$work/fresh-sim" <<SH
#!/usr/bin/env bash
set -e
if [[ -f $work/sim.pid ]]; then
  pid=\$(cat $work/sim.pid)
  kill \$pid 2>/dev/null && while kill -0 \$pid 2>/dev/null; do sleep 0.05; done
fi
rm -rf $work/sim
$here/sim/kube-sim --dir $work/sim --port $port --ready-delay 0.05 >$work/sim.log 2>&1 &
echo \$! >$work/sim.pid
for _ in \$(seq 600); do [[ -f $work/sim/ready ]] && exit 0; sleep 0.05; done
echo "kube-sim did not start" >&2; exit 1
SH
chmod +x "$work/fresh-sim"

# The fixture with config maps of the appliance's size added before its
# last object, up to $count objects. The Knative definition and the object
# of its kind are left out: kubectl maps every object of a file before it
# creates the first, so it cannot create a kind and an object of that kind
# in one run. So is the admission webhook, whose creation waits for its
# controller by design (a poll a second), which kubectl does not.
python3 - "$here/sim/fixtures/bootstrap_objects.json" "$count" >"$work/objects.json" <<'PY'
import json, sys
objects = [o for o in json.load(open(sys.argv[1]))
           if o["kind"] not in ("CustomResourceDefinition", "MutatingWebhookConfiguration")
           and not o["apiVersion"].startswith("serving.knative.dev/")]
extra = int(sys.argv[2]) - len(objects)
filler = [{"apiVersion": "v1", "kind": "ConfigMap",
           "metadata": {"name": "settings-%03d" % i, "namespace": "tarnwick", "labels": {"app": "tarnwick"}},
           "data": {"settings.yaml": "key-%d: %s\n" % (i, "v" * 200)}} for i in range(extra)]
print(json.dumps(objects[:-1] + filler + objects[-1:]))
PY
python3 -c 'import json,sys; print(json.dumps({"apiVersion": "v1", "kind": "List", "items": json.load(open(sys.argv[1]))}))' \
  "$work/objects.json" >"$work/list.json"

api() {
  curl -sS --fail-with-body --cacert "$work/sim/server-ca.crt" --cert "$work/sim/client-admin.crt" \
    --key "$work/sim/client-admin.key" "$@"
}
requests() {
  api "https://127.0.0.1:$port/_sim/requests" | python3 -c '
import json, sys
log = json.load(sys.stdin)["requests"]
creates = [r for r in log if r["method"] == "POST"]
discovery = [r for r in log if r["method"] == "GET" and "/namespaces/" not in r["path"]
             and (r["path"].startswith("/api") or r["path"].startswith("/openapi"))]
paths = {}
for r in discovery:
    paths[r["path"]] = paths.get(r["path"], 0) + 1
print("  creates: %d, discovery requests: %d, documents fetched more than once: %s"
      % (len(creates), len(discovery), sorted(p for p, n in paths.items() if n > 1) or "none"))'
}

echo "objects: $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$work/objects.json")"
echo "one counted run of each:"
"$work/fresh-sim"
"$driver" --create-only "$work/sim/kubeconfig" "$work/objects.json"
echo " BootstrapBrevinode creation step"; requests
"$work/fresh-sim"
"$driver" "$work/sim/kubeconfig" "$work/objects.json"
echo " BootstrapBrevinode"; requests
"$work/fresh-sim"
KUBECONFIG=$work/sim/kubeconfig kubectl create -f "$work/list.json" >/dev/null
echo " kubectl create -f"; requests

hyperfine --runs "$runs" --export-json "$work/times.json" --prepare "$work/fresh-sim" \
  -n 'creation step' "$driver --create-only $work/sim/kubeconfig $work/objects.json" \
  -n BootstrapBrevinode "$driver $work/sim/kubeconfig $work/objects.json" \
  -n 'kubectl create -f' "KUBECONFIG=$work/sim/kubeconfig kubectl create -f $work/list.json >/dev/null"
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
a, full, b = r["creation step"], r["BootstrapBrevinode"], r["kubectl create -f"]
print("medians: creation step %.3f s, whole BootstrapBrevinode %.3f s, kubectl create -f %.3f s"
      % (a, full, b))
print("ratio creation step / kubectl: %.2f (goal: at most 0.80); whole / kubectl: %.2f" % (a / b, full / b))
PY
