#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; extra arguments go to the program
# (for example --benchmark_filter=KeyMap).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh python3-doc  # the clean HTML corpus of the analysis benchmark
build=build/release
# build/release is shared with scripts/run.sh and the soak: every option this script needs is set.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TSAN=OFF \
  -DQM_FUZZ=OFF -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target quillmesh_bench >/dev/null
exec "$build/bench/quillmesh_bench" "$@"
