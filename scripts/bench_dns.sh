#!/usr/bin/env bash
# DNS queries per second between two network namespaces made for the run (and removed after it):
# dnsmasq answers every name below example in one, bench/dns_query_sender.py asks from the other
# (64 queries in flight, names no list holds, so each one is judged and passes), with no queue
# and through `quillmesh run` on a fresh workspace. Prints the median of QM_BENCH_ROUNDS rounds
# (default 3) of QM_BENCH_SECONDS each (default 5) and the ratio. Needs root.
set -euo pipefail

source "$(dirname "$0")/as_root.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
# QM_BENCH_BUILD=DIR measures the quillmesh of a build made already (its options are that build's).
build="${QM_BENCH_BUILD:-$root/build/release}"
if [ -z "${QM_BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TSAN=OFF \
    -DQM_FUZZ=OFF -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
  cmake --build "$build" --parallel "$(nproc)" --target quillmesh_cli >/dev/null
fi

seconds="${QM_BENCH_SECONDS:-5}"
rounds="${QM_BENCH_ROUNDS:-3}"
source "$root/scripts/bench_namespaces.sh"
bench_namespaces qmdns 211
ip netns exec "$server" /usr/sbin/dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
  --listen-address=10.211.0.1 --pid-file= --user=root --cache-size=10000 \
  --address=/example/10.211.0.1 >/dev/null 2>&1 &
disown
sleep 0.5

start_filter() {  # $1: none | quillmesh
  filter_pid=""
  [ "$1" = none ] && return
  ip netns exec "$client" "$build/tools/quillmesh" run --workspace "$work/ws" \
    2>"$work/filter.log" &
  filter_pid=$!
  for _ in $(seq 100); do
    ip netns exec "$client" iptables -w -S QUILLMESH_OUT 2>/dev/null | grep -q NFQUEUE && return
    sleep 0.1
  done
  echo "the filter did not start" >&2
  cat "$work/filter.log" >&2
  exit 1
}

stop_filter() {
  [ -z "$filter_pid" ] && return
  kill -TERM "$filter_pid"
  wait "$filter_pid" || true
  filter_pid=""
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR ? v[int((NR+1)/2)] : "?")}'; }

mkdir -p "$work/ws"
for round in $(seq "$rounds"); do
  for path in none quillmesh; do
    start_filter "$path"
    ip netns exec "$client" python3 "$root/bench/dns_query_sender.py" 10.211.0.1 "$seconds" \
      >>"$work/$path"
    stop_filter
  done
done
none=$(median <"$work/none")
through=$(median <"$work/quillmesh")
printf "%-12s %14s\n" "path" "queries/s"
printf "%-12s %14s\n" "none" "$none" "quillmesh" "$through"
awk -v a="$through" -v b="$none" 'BEGIN {printf "quillmesh / none: %.0f%%\n", b ? 100 * a / b : 0}'
echo "(median of $rounds rounds of ${seconds} s each, 64 queries in flight)"
