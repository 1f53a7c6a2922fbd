#!/usr/bin/env bash
# Installs what is missing, builds the engine and its command-line host, and runs it with the
# arguments given; without arguments it starts the filter in the foreground (`quillmesh run`,
# Ctrl-C stops it). Paths in the arguments count from the folder the script is started in.
set -euo pipefail

# Root installs packages and binds the netfilter queues: ask for it through sudo when missing.
source "$(dirname "$0")/as_root.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
build="$root/build/release"
# build/release is shared with the benchmark and soak scripts: every option this script relies
# on is set here, and only its own programs are built (the benchmarks stay configured).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TSAN=OFF \
  -DQM_FUZZ=OFF -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target quillmesh_cli quillmesh-panel >/dev/null
if [ $# -eq 0 ]; then
  set -- run
fi
exec "$build/tools/quillmesh" "$@"
