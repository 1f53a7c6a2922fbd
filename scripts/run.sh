#!/usr/bin/env bash
# Installs what is missing, builds the engine and its command-line host, and runs it with the
# arguments given (none: it prints what the engine can do).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" >/dev/null
exec "$build/tools/quillmesh" "$@"
