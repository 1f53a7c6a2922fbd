#!/usr/bin/env bash
# Times `quillmesh replay` and ndpiReader (Debian's libndpi-bin, installed when missing) on the
# largest shared captures, both in one run, round after round, and prints each round's wall
# time with the load average. Usage: bash scripts/bench_replay.sh [ROUNDS] [CAPTURES]
# (default 3 rounds of the 8 largest captures).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
count=${2:-8}
bash scripts/deps.sh libndpi-bin bc
build=build/release
# build/release is shared with scripts/run.sh, scripts/bench.sh and the soak: every option this
# script needs is set.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TSAN=OFF \
  -DQM_FUZZ=OFF -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target quillmesh_cli >/dev/null
quillmesh="$build/tools/quillmesh"

mapfile -t captures < <(find ../shared/testdata/pcap -type f \( -name '*.pcap' -o -name '*.pcapng' \) \
  -printf '%s %p\n' | sort -rn | head -n "$count" | cut -d' ' -f2)
workspace=$(mktemp -d)
trap 'rm -rf "$workspace"' EXIT

# Seconds the command takes over every capture; a fresh workspace for each replay.
time_all() {
  local start end
  start=$(date +%s.%N)
  for capture in "${captures[@]}"; do
    if [ "$1" = replay ]; then
      rm -rf "$workspace/ws"
      "$quillmesh" replay --categories none --workspace "$workspace/ws" "$capture" >/dev/null
    else
      ndpiReader -q -i "$capture" >/dev/null 2>&1
    fi
  done
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

echo "${#captures[@]} captures, $(du -ch "${captures[@]}" | tail -1 | cut -f1)"
printf '%-6s %12s %12s %7s  %s\n' round replay_s ndpiReader_s ratio load
for round in $(seq "$rounds"); do
  replay=$(time_all replay)
  ndpi=$(time_all ndpi)
  printf '%-6s %12.3f %12.3f %7.2f  %s\n' "$round" "$replay" "$ndpi" \
    "$(echo "$replay / $ndpi" | bc -l)" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
