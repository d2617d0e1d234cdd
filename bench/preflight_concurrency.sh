#!/usr/bin/env bash
# The preflight catalogue takes about as long as its slowest check, not the
# sum of its checks.
#
# Every cloud endpoint (API, registry, download host) is pointed at a local
# listener on 127.0.0.1:443 that accepts connections and never answers, so
# each network probe waits for its full time-out: 5 s for the SSL, HTTP and
# gRPC probes, 10 s for each of the three connectivity probes. Run one
# after another they would take 5+5+5+3*10 = 45 s (B, the serial sum); the
# catalogue runs them at once (A), so a run should end within about 11 s.
#
# Needs root (port 443, a private mount namespace for /etc/hosts; the
# host's own /etc/hosts is not touched). Usage: bench/preflight_concurrency.sh [brevctl] [runs]
set -euo pipefail
brevctl=$(realpath "${1:-build/brevctl}")
runs=${2:-3}

[[ $(id -u) -eq 0 ]] || { echo "run as root" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill "${listener:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

# A listener that takes every connection and holds it without a byte.
python3 - "$work/ready" <<'PY' &
import socket, sys, threading, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 443))
s.listen(64)
open(sys.argv[1], "w").close()
held = []
while True:
    conn, _ = s.accept()
    held.append(conn)
PY
listener=$!
for _ in $(seq 50); do [[ -e $work/ready ]] && break; sleep 0.1; done
[[ -e $work/ready ]] || { echo "listener did not start (is port 443 free?)" >&2; exit 1; }

{
  cat /etc/hosts
  echo "127.0.0.1 api.us.halvex.example download.halvex.example registry.halvex.example"
} >"$work/hosts"
mkdir -p "$work/run/home"

times=()
for i in $(seq "$runs"); do
  start=$(date +%s.%N)
  (cd "$work/run" && HOME="$work/run/home" unshare --mount sh -c \
    "mount --bind '$work/hosts' /etc/hosts && exec '$brevctl' preflight --text" >/dev/null 2>&1)
  end=$(date +%s.%N)
  times+=("$(echo "$end - $start" | bc -l)")
  printf 'run %d: %.2f s\n' "$i" "${times[-1]}"
done

median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
serial=45
printf 'A  concurrent catalogue, median of %d runs: %.2f s\n' "$runs" "$median"
printf 'B  the same probes one after another (sum of time-outs): %d s\n' "$serial"
printf 'B/A: %.1fx\n' "$(echo "$serial / $median" | bc -l)"
