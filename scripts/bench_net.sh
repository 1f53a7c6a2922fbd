#!/usr/bin/env bash
# Throughput between two network namespaces made for the run (and removed after it): bulk TCP
# (iperf3, both directions) and small-page requests per second (wrk against a small page
# server), with no queue, through the accept-all queue reader (bench/accept_all_queue, same
# queue options) and through `quillmesh run`, with segmentation offload on and off.
# Prints one table. Needs root. QM_BENCH_SECONDS sets each measurement's length (default 5).
set -euo pipefail

source "$(dirname "$0")/as_root.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh" iperf3 wrk
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TSAN=OFF \
  -DQM_FUZZ=OFF -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target quillmesh_cli accept_all_queue \
  small_page_server >/dev/null

seconds="${QM_BENCH_SECONDS:-5}"
source "$root/scripts/bench_namespaces.sh"
bench_namespaces qmbench 210
ip netns exec "$server" iperf3 -s >/dev/null 2>&1 &
disown
ip netns exec "$server" "$build/bench/small_page_server" 2 >/dev/null 2>&1 &
disown
sleep 0.5

start_filter() {  # $1: none | reader | quillmesh, $2: gso 0|1
  filter_pid=""
  case "$1" in
    none) return ;;
    reader) ip netns exec "$client" "$build/bench/accept_all_queue" --gso "$2" \
              2>"$work/filter.log" & ;;
    quillmesh) ip netns exec "$client" "$build/tools/quillmesh" run --workspace "$work/ws" \
                 --gso "$2" 2>"$work/filter.log" & ;;
  esac
  filter_pid=$!
  for _ in $(seq 100); do
    ip netns exec "$client" iptables -w -S QUILLMESH_OUT 2>/dev/null | grep -q NFQUEUE && return
    sleep 0.1
  done
  echo "the $1 filter did not start" >&2
  cat "$work/filter.log" >&2
  exit 1
}

stop_filter() {
  [ -z "$filter_pid" ] && return
  kill -TERM "$filter_pid"
  wait "$filter_pid" || true
  filter_pid=""
}

iperf() {  # $@: extra iperf3 options; prints receiver Mbit/s
  ip netns exec "$client" timeout $((seconds + 20)) iperf3 -c 10.210.0.1 -t "$seconds" -f m "$@" \
    2>/dev/null | awk '/receiver/ {print $(NF-2)}' | tail -1
}

requests() {  # prints requests per second
  ip netns exec "$client" timeout $((seconds + 20)) wrk -t 2 -c 32 -d "${seconds}s" \
    http://10.210.0.1:8080/ 2>/dev/null | awk '/Requests\/sec/ {print int($2)}'
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR ? v[int((NR+1)/2)] : "?")}'; }

# Rows are measured in turn, round after round, so that a busy machine slows all of them alike;
# each cell is the median of its rounds.
rounds="${QM_BENCH_ROUNDS:-3}"
rows=("none 1" "reader 1" "quillmesh 1" "reader 0" "quillmesh 0")
mkdir -p "$work/ws" "$work/cells"
for round in $(seq "$rounds"); do
  for i in "${!rows[@]}"; do
    set -- ${rows[$i]}
    start_filter "$1" "$2"
    iperf >>"$work/cells/$i.up"
    iperf -R >>"$work/cells/$i.down"
    requests >>"$work/cells/$i.pages"
    stop_filter
  done
done
printf "%-22s %14s %16s %10s\n" "path" "upload Mbit/s" "download Mbit/s" "pages/s"
for i in "${!rows[@]}"; do
  set -- ${rows[$i]}
  label="$1"
  [ "$1" != none ] && label="$1 (GSO $([ "$2" = 1 ] && echo on || echo off))"
  printf "%-22s %14s %16s %10s\n" "$label" "$(median <"$work/cells/$i.up")" \
    "$(median <"$work/cells/$i.down")" "$(median <"$work/cells/$i.pages")"
done
echo "(median of $rounds rounds of ${seconds} s each; iperf3 sends fresh random bytes)"
