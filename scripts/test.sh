#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, fuzzes
# the packet path and the readers of outside input for a bounded time and runs every test, then
# runs the control and capture tests once more under ThreadSanitizer while the benchmarks are
# built in the release build and each is run once briefly. Any sanitizer report, fuzzer finding
# or benchmark error fails the run. Each phase ends with "phase NAME: N s (processor M s)".
set -euo pipefail

# Root installs packages and runs the end-to-end cases in network namespaces: ask for it through
# sudo when missing.
source "$(dirname "$0")/as_root.sh"
cd "$(dirname "$0")/.."

# The wall time of a phase and the processor time of everything it ran (user and system time of
# the waited-for processes below this shell, from /proc).
ticks=$(getconf CLK_TCK)
phase_shell=$$  # the shell whose children are counted (a background phase sets its own)
child_ticks() { awk '{print $16 + $17}' "/proc/$phase_shell/stat"; }
phase_begin() {
  phase_name=$1
  phase_began=$SECONDS
  phase_ticks=$(child_ticks)
}
phase_end() {
  echo "phase $phase_name: $((SECONDS - phase_began)) s (processor $((($(child_ticks) - phase_ticks) / ticks)) s)"
}
run_began=$SECONDS
run_ticks=$(child_ticks)

phase_begin deps
# python3-doc: the clean HTML corpus of the analysis benchmark; the browsers: the end-to-end
# case that shows real browsers a block.
bash scripts/deps.sh python3-doc chromium firefox-esr
bash scripts/check_format.sh
phase_end

# Compiler results are kept by ccache where it is installed (scripts/deps.sh installs it): a
# second run recompiles only what changed. Set for every build folder this script configures
# first (build/release included); the folders it owns name it on every configure.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# The sanitizer build: the engine at -O2, the test programs at -O1 (tests/CMakeLists.txt), no
# benchmarks (they are built and run in the release build below).
phase_begin build
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON -DQM_TSAN=OFF \
  -DQM_FUZZ=OFF -DQM_TESTS=ON -DQM_BENCH=OFF -DQM_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
phase_end

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The fuzzers, built with clang in their own folder, each over its seed corpus for a bounded time:
# the packet path, then every reader of files and arguments that come from outside; two run at
# a time. New inputs go to a scratch folder; the kept seeds are only read. A fuzzer's running
# commentary goes to a log that is shown only when it finds something.
phase_begin fuzz
fuzz=build/fuzz
readers="settings_file users_file domain_list domain_import pcap_reader report_args"
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_FUZZ=ON -DQM_SANITIZE=ON -DQM_TSAN=OFF -DQM_TESTS=OFF -DQM_BENCH=OFF "${launcher[@]}" \
  >/dev/null
cmake --build "$fuzz" --parallel "$(nproc)" --target analyse_packet_fuzz server_name_fuzz request_decode_fuzz dns_message_fuzz \
  $(for r in $readers; do echo "${r}_fuzz"; done)
run_fuzzer() {  # name seconds seed-folder; run in the background, its report printed whole
  mkdir -p "$fuzz/work/$1"
  echo "Fuzzing $1 for $2 s"
  local status=0
  "$fuzz/fuzz/$1_fuzz" -max_total_time="$2" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$fuzz/work/$1-" -print_final_stats=1 "$fuzz/work/$1" "$3" \
    >"$fuzz/$1.log" 2>&1 || status=$?
  {
    flock 9
    if [ "$status" -ne 0 ]; then
      tail -n 80 "$fuzz/$1.log"
      echo "The fuzzer $1 found a fault (log: $fuzz/$1.log)"
    else
      grep -E '^stat::number_of_executed_units' "$fuzz/$1.log" | sed "s/^/$1 /" || true
    fi
  } 9>"$fuzz/report.lock"
  return "$status"
}
fuzz_running=0
fuzz_failed=0
fuzz_wait() {  # for one of the running fuzzers to end
  wait -n || fuzz_failed=1
  fuzz_running=$((fuzz_running - 1))
}
queue_fuzzer() {  # name seconds seed-folder; starts it once fewer than two run
  if ((fuzz_running >= 2)); then fuzz_wait; fi
  if ((fuzz_failed)); then return; fi
  run_fuzzer "$@" &
  fuzz_running=$((fuzz_running + 1))
}
# The longest first: the packet path beside the three 20-second ones, then the readers.
queue_fuzzer analyse_packet "${QM_FUZZ_SECONDS:-60}" fuzz/corpus
queue_fuzzer server_name "${QM_NAME_FUZZ_SECONDS:-20}" fuzz/corpus-names
queue_fuzzer request_decode "${QM_REQUEST_FUZZ_SECONDS:-20}" fuzz/request_corpus
queue_fuzzer dns_message "${QM_DNS_FUZZ_SECONDS:-20}" fuzz/seeds/dns_message
for r in $readers; do
  queue_fuzzer "$r" "${QM_READER_FUZZ_SECONDS:-15}" "fuzz/seeds/$r"
done
while ((fuzz_running > 0)); do fuzz_wait; done
if ((fuzz_failed)); then exit 1; fi
phase_end

# Every test but the end-to-end cases, as many at a time as there are processors.
phase_begin tests
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 -LE e2e
phase_end

# The end-to-end cases spend most of their time waiting for the network: four at a time, except
# those that need the machine alone (RUN_SERIAL in tests/CMakeLists.txt).
phase_begin e2e
ctest --test-dir "$build" --output-on-failure --parallel 4 --timeout 600 -L e2e
phase_end

# The benchmarks in build/release, configured exactly as scripts/run.sh and scripts/bench.sh
# configure it (the folder is theirs too), each run once for a moment: a benchmark that reports
# an error fails the run, and so does a compiler warning in a benchmark's own source (the
# release build does not turn warnings into errors). The figures mean nothing here.
bench_check() {
  release=build/release
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_SANITIZE=OFF -DQM_TSAN=OFF \
    -DQM_FUZZ=OFF -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
  if ! cmake --build "$release" --parallel "$(nproc)" --target quillmesh_bench accept_all_queue \
       small_page_server dns_query_sender >"$release/bench-build.log" 2>&1; then
    tail -n 60 "$release/bench-build.log"
    echo "The benchmarks did not build (log: $release/bench-build.log)"
    exit 1
  fi
  if grep -E '(^|/)bench/[^:]*:[0-9]+:[0-9]+: warning:' "$release/bench-build.log"; then
    echo "The benchmarks build with warnings (log: $release/bench-build.log)"
    exit 1
  fi
  bench_out="$release/bench-check.json"
  if ! QM_BENCH_ONCE=1 "$release/bench/quillmesh_bench" --benchmark_min_time=0.01 \
       --benchmark_out="$bench_out" --benchmark_out_format=json >"$release/bench-check.log" 2>&1
  then
    tail -n 40 "$release/bench-check.log"
    echo "The benchmarks stopped (log: $release/bench-check.log)"
    exit 1
  fi
  python3 -c '
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
failed = [(r["name"], r.get("error_message", "")) for r in runs if r.get("error_occurred")]
for name, why in failed:
    print("benchmark %s: %s" % (name, why))
print("Benchmarks: %d run, %d with an error" % (len(runs), len(failed)))
sys.exit(1 if failed or not runs else 0)' "$bench_out"
}

# The benchmark check runs beside the ThreadSanitizer phase (it is mostly one thread, and waits
# for its files), its report shown when both are done.
(
  phase_shell=$BASHPID
  phase_begin bench
  bench_check
  phase_end
) >build/bench-check.out 2>&1 &
bench_job=$!

# The control, capture and control-socket tests again under ThreadSanitizer, in their own
# folder: the capture thread, the host's calls, the memory source's feeding threads and the
# socket's connection threads meet there.
phase_begin tsan
tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TSAN=ON -DQM_SANITIZE=OFF \
  -DQM_FUZZ=OFF -DQM_TESTS=ON -DQM_BENCH=OFF -DQM_WERROR=ON "${launcher[@]}" >/dev/null
cmake --build "$tsan" --parallel "$(nproc)" --target control_tests capture_tests remote_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$tsan" --output-on-failure --parallel "$(nproc)" --timeout 600 -L tsan
phase_end
bench_status=0
wait "$bench_job" || bench_status=$?
cat build/bench-check.out
if ((bench_status)); then exit 1; fi

echo "phase total: $((SECONDS - run_began)) s (processor $((($(child_ticks) - run_ticks) / ticks)) s)"
