#!/usr/bin/env bash
# DNS queries per second between two network namespaces made for the run (and removed after it):
# dnsmasq answers every name below example in one, bench/dns_query_sender asks from the other
# (64 queries in flight, names no list holds, so each one is judged and passes), with no queue,
# through the accept-all queue reader (bench/accept_all_queue: the same queue and rules, no
# engine; the yardstick of the queue's own cost) and through `quillmesh run` on a fresh
# workspace. Two kinds of names: short ones
# (q<N>.example), whose answers are short enough to skip the queue by their length, and long
# ones, whose answers (of 124 bytes, as for most names of content networks) do not. Prints, per
# kind, the median of QM_BENCH_ROUNDS rounds (default 3) of QM_BENCH_SECONDS each (default 5) of
# the queries answered per second and of the median wait for an answer, the same wait with one
# query in flight, the ratio, and the filter's own processor time per query (user and system,
# from /proc). Needs root.
set -euo pipefail

source "$(dirname "$0")/as_root.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
# QM_BENCH_BUILD=DIR measures the quillmesh of a build made already (its options are that build's).
build="${QM_BENCH_BUILD:-$root/build/release}"
if [ -z "${QM_BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TSAN=OFF \
    -DQM_FUZZ=OFF -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
  cmake --build "$build" --parallel "$(nproc)" --target quillmesh_cli dns_query_sender \
    accept_all_queue >/dev/null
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

start_filter() {  # $1: none | reader | quillmesh
  filter_pid=""
  case "$1" in
    none) return ;;
    reader) ip netns exec "$client" "$build/bench/accept_all_queue" 2>"$work/filter.log" & ;;
    quillmesh) ip netns exec "$client" "$build/tools/quillmesh" run --workspace "$work/ws" \
      2>"$work/filter.log" & ;;
  esac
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

cpu_ticks() { awk '{print $14 + $15}' "/proc/$filter_pid/stat"; }

mkdir -p "$work/ws"
ticks_per_second=$(getconf CLK_TCK)
declare -A domains=([short]=example [long]=edge-cache-0042.images.static-content.delivery.example)
for round in $(seq "$rounds"); do
  for kind in short long; do
    for path in none reader quillmesh; do
      start_filter "$path"
      [ -n "$filter_pid" ] && before=$(cpu_ticks)
      ip netns exec "$client" "$build/bench/dns_query_sender" 10.211.0.1 "$seconds" 64 \
        "${domains[$kind]}" >"$work/last"
      cat "$work/last" >>"$work/$kind.$path"
      if [ -n "$filter_pid" ]; then
        awk -v t="$(( $(cpu_ticks) - before ))" -v hz="$ticks_per_second" -v s="$seconds" \
          '{printf "%.1f\n", $1 ? 1e6 * t / hz / ($1 * s) : 0}' "$work/last" >>"$work/$kind.$path.cpu"
      fi
      ip netns exec "$client" "$build/bench/dns_query_sender" 10.211.0.1 2 1 "${domains[$kind]}" \
        >>"$work/$kind.$path.single"
      stop_filter
    done
  done
done
column() { awk -v c="$1" '{print $c}' "$2" | median; }
printf "%-6s %-10s %10s %18s %17s %8s %16s\n" "names" "path" "queries/s" "wait_us(64 in fl.)" \
  "wait_us(1 in fl.)" "ratio" "filter_cpu_us/q"
for kind in short long; do
  for path in none reader quillmesh; do
    ratio="" cpu=""
    if [ "$path" != none ]; then
      ratio=$(awk -v a="$(column 1 "$work/$kind.$path")" -v b="$(column 1 "$work/$kind.none")" \
        'BEGIN {printf "%.0f%%", b ? 100 * a / b : 0}')
      cpu=$(median <"$work/$kind.$path.cpu")
    fi
    printf "%-6s %-10s %10s %18s %17s %8s %16s\n" "$kind" "$path" "$(column 1 "$work/$kind.$path")" \
      "$(column 2 "$work/$kind.$path")" "$(column 2 "$work/$kind.$path.single")" "$ratio" "$cpu"
  done
done
echo "(median of $rounds rounds of ${seconds} s each, 64 queries in flight; waits of 2 s with one)"
