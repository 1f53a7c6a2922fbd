#!/usr/bin/env bash
# Installs what is missing, builds the engine and its command-line host, and runs it with the
# arguments given; without arguments it starts the filter in the foreground (`quillmesh run`,
# Ctrl-C stops it). Paths in the arguments count from the folder the script is started in.
set -euo pipefail

# Root installs packages and binds the netfilter queues: ask for it through sudo when missing.
source "$(dirname "$0")/as_root.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
# Each step says what it does; the package installation and the build show their progress.
step() { printf '\033[1mquillmesh: %s\033[0m\n' "$*" >&2; }
step "1/3 checking the Debian packages the build needs (a first run installs them)"
QM_DEPS_PROGRESS=1 bash "$root/scripts/deps.sh"
build="$root/build/release"
# build/release is shared with the benchmark and soak scripts: every option this script relies
# on is set here, and only its own programs are built (the benchmarks stay configured).
step "2/3 configuring the build in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TSAN=OFF \
  -DQM_FUZZ=OFF -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
step "3/3 building quillmesh and quillmesh-panel (a first build takes a few minutes)"
# Ninja's own counter ([done/total] and the file) shows how far the build is.
cmake --build "$build" --parallel "$(nproc)" --target quillmesh_cli quillmesh-panel 1>&2
step "built; starting: quillmesh ${*:-run}"
if [ $# -eq 0 ]; then
  set -- run
fi
exec "$build/tools/quillmesh" "$@"
