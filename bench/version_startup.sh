#!/usr/bin/env bash
# Start-up cost: `brevctl version` against `kubectl version --client`, in
# the same run. Every command pays this fixed cost before its own work.
#
#   bench/version_startup.sh [BREVCTL]     (default: build/brevctl of `make build`)
#
# Prints both medians, their ratio and both peak resident set sizes. Fails
# when brevctl's median wall time exceeds 0.15 of kubectl's, or its peak RSS
# a quarter of kubectl's. Builds nothing: measure the optimised build.
# RUNS (default 200) sets the number of timed runs per command.
set -euo pipefail
cd "$(dirname "$0")/.."

brevctl=${1:-build/brevctl}
runs=${RUNS:-200}
time_limit=0.15
memory_limit=0.25

for tool in hyperfine kubectl python3 /usr/bin/time; do
  if ! command -v "$tool" >/dev/null; then
    echo "version_startup: $tool is not installed" >&2
    exit 2
  fi
done
if [[ ! -x $brevctl ]]; then
  echo "version_startup: no brevctl at $brevctl (run make build first)" >&2
  exit 2
fi

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT

# Wall time: both commands in one hyperfine run, without a shell in between.
hyperfine --shell=none --style=basic --warmup 20 --runs "$runs" \
  --export-json "$workdir/times.json" \
  "$brevctl version" "kubectl version --client" >"$workdir/hyperfine.txt"

# Peak memory: the largest maximum RSS (KiB) over a few runs of each.
peak_rss() {
  local max=0 rss
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %M -o "$workdir/rss" "$@" >/dev/null 2>&1
    rss=$(tail -n 1 "$workdir/rss")
    ((rss > max)) && max=$rss
  done
  echo "$max"
}
brevctl_rss=$(peak_rss "$brevctl" version)
kubectl_rss=$(peak_rss kubectl version --client)

python3 - "$workdir/times.json" "$brevctl_rss" "$kubectl_rss" "$time_limit" "$memory_limit" <<'PY'
import json
import sys

times_file, brevctl_rss, kubectl_rss, time_limit, memory_limit = sys.argv[1:]
results = json.load(open(times_file))["results"]
brevctl_ms, kubectl_ms = (r["median"] * 1000 for r in results)
brevctl_rss, kubectl_rss = int(brevctl_rss), int(kubectl_rss)
time_ratio = brevctl_ms / kubectl_ms
memory_ratio = brevctl_rss / kubectl_rss

print(f"{'command':<26} {'median':>10} {'peak RSS':>12}")
for name, ms, rss in (("brevctl version", brevctl_ms, brevctl_rss),
                      ("kubectl version --client", kubectl_ms, kubectl_rss)):
    print(f"{name:<26} {ms:>7.1f} ms {rss / 1024:>8.1f} MiB")
print(f"ratio brevctl/kubectl      time {time_ratio:.3f} (limit {time_limit}), "
      f"memory {memory_ratio:.3f} (limit {memory_limit})")

failed = False
if time_ratio > float(time_limit):
    print(f"FAIL: median wall time ratio {time_ratio:.3f} exceeds {time_limit}")
    failed = True
if memory_ratio > float(memory_limit):
    print(f"FAIL: peak memory ratio {memory_ratio:.3f} exceeds {memory_limit}")
    failed = True
sys.exit(1 if failed else 0)
PY
