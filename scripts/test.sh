#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, fuzzes
# the packet path for a bounded time and runs every test, then runs the control and capture
# tests once more under ThreadSanitizer. Any sanitizer report fails the run.
set -euo pipefail

# Root installs packages and runs the end-to-end cases in network namespaces: ask for it through
# sudo when missing.
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo -- bash "$0" "$@"
  fi
  echo "$(basename "$0"): needs root, and sudo is not installed: run it as root" >&2
  exit 1
fi
cd "$(dirname "$0")/.."

bash scripts/deps.sh
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON -DQM_WERROR=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The packet fuzzer, built with clang in its own folder, over its seed corpus for a bounded time.
# New inputs go to a scratch folder; the kept seeds in fuzz/corpus are only read. Its running
# commentary goes to a log that is shown only when it finds something.
fuzz=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_FUZZ=ON -DQM_SANITIZE=ON -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
cmake --build "$fuzz" --parallel "$(nproc)" --target analyse_packet_fuzz
mkdir -p "$fuzz/work"
echo "Fuzzing the packet path for ${QM_FUZZ_SECONDS:-60} s"
if ! "$fuzz/fuzz/analyse_packet_fuzz" -max_total_time="${QM_FUZZ_SECONDS:-60}" \
     -rss_limit_mb=2048 -print_final_stats=1 "$fuzz/work" fuzz/corpus >"$fuzz/fuzz.log" 2>&1; then
  tail -n 80 "$fuzz/fuzz.log"
  echo "The packet fuzzer found a fault (log: $fuzz/fuzz.log)"
  exit 1
fi
grep -E '^stat::number_of_executed_units' "$fuzz/fuzz.log" || true

ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600

# The control and capture tests again under ThreadSanitizer, in their own folder: the capture
# thread, the host's calls and the kit's feeding threads meet there.
tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TSAN=ON -DQM_WERROR=ON \
  -DQM_BENCH=OFF >/dev/null
cmake --build "$tsan" --parallel "$(nproc)" --target control_tests capture_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$tsan" --output-on-failure --parallel "$(nproc)" --timeout 600 -L tsan
