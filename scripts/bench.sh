#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; extra arguments go to the program
# (for example --benchmark_filter=KeyMap).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh python3-doc  # the clean HTML corpus of the analysis benchmark
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" >/dev/null
exec "$build/bench/quillmesh_bench" "$@"
