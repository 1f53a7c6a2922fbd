#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, fuzzes
# the packet path and the readers of outside input for a bounded time and runs every test, then
# runs the control and capture tests once more under ThreadSanitizer. Any sanitizer report fails
# the run.
set -euo pipefail

# Root installs packages and runs the end-to-end cases in network namespaces: ask for it through
# sudo when missing.
source "$(dirname "$0")/as_root.sh"
cd "$(dirname "$0")/.."

bash scripts/deps.sh
bash scripts/check_format.sh
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON -DQM_TSAN=OFF \
  -DQM_FUZZ=OFF -DQM_TESTS=ON -DQM_BENCH=ON -DQM_WERROR=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The fuzzers, built with clang in their own folder, each over its seed corpus for a bounded time:
# the packet path, then every reader of files and arguments that come from outside. New inputs go
# to a scratch folder; the kept seeds are only read. A fuzzer's running commentary goes to a log
# that is shown only when it finds something.
fuzz=build/fuzz
readers="settings_file users_file domain_list domain_import pcap_reader report_args"
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_FUZZ=ON -DQM_SANITIZE=ON -DQM_TSAN=OFF -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
cmake --build "$fuzz" --parallel "$(nproc)" --target analyse_packet_fuzz server_name_fuzz request_decode_fuzz dns_message_fuzz \
  $(for r in $readers; do echo "${r}_fuzz"; done)
run_fuzzer() {  # name seconds seed-folder
  mkdir -p "$fuzz/work/$1"
  echo "Fuzzing $1 for $2 s"
  if ! "$fuzz/fuzz/$1_fuzz" -max_total_time="$2" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$fuzz/work/$1-" -print_final_stats=1 "$fuzz/work/$1" "$3" \
       >"$fuzz/$1.log" 2>&1; then
    tail -n 80 "$fuzz/$1.log"
    echo "The fuzzer $1 found a fault (log: $fuzz/$1.log)"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$fuzz/$1.log" || true
}
run_fuzzer analyse_packet "${QM_FUZZ_SECONDS:-60}" fuzz/corpus
for r in $readers; do
  run_fuzzer "$r" "${QM_READER_FUZZ_SECONDS:-15}" "fuzz/seeds/$r"
done
run_fuzzer server_name "${QM_NAME_FUZZ_SECONDS:-20}" fuzz/corpus-names
run_fuzzer request_decode "${QM_REQUEST_FUZZ_SECONDS:-20}" fuzz/request_corpus
run_fuzzer dns_message "${QM_DNS_FUZZ_SECONDS:-20}" fuzz/seeds/dns_message


ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600

# The control, capture and control-socket tests again under ThreadSanitizer, in their own
# folder: the capture thread, the host's calls, the memory source's feeding threads and the
# socket's connection threads meet there.
tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TSAN=ON -DQM_SANITIZE=OFF \
  -DQM_FUZZ=OFF -DQM_TESTS=ON -DQM_BENCH=OFF -DQM_WERROR=ON >/dev/null
cmake --build "$tsan" --parallel "$(nproc)" --target control_tests capture_tests remote_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$tsan" --output-on-failure --parallel "$(nproc)" --timeout 600 -L tsan
