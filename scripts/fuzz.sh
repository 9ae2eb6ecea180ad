#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each for SECONDS (default 60),
# starting from its seed corpus in fuzz/corpus/<target>. SECONDS 0 replays the corpus only.
# New inputs go to build-fuzz/corpus; an input that fails is saved in build-fuzz/findings and
# makes the run end with status 1.
# Usage: fuzz.sh [SECONDS] [target...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(reader_fuzzer reply_decoder_fuzzer hapset_json_fuzzer mailbox_message_fuzzer
           mailbox_pipe_fuzzer mailbox_udp_fuzzer mailbox_mqtt_envelope_fuzzer
           tactord_protocol_fuzzer)
fi

bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDROVO_BUILD_FUZZERS=ON -DDROVO_BUILD_TESTS=OFF -DDROVO_BUILD_BENCHMARKS=OFF >/dev/null
# Only the targets that run, and what they link.
cmake --build build-fuzz --target "${targets[@]}" -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "${targets[@]}"; do
  work="build-fuzz/corpus/$target"
  findings="build-fuzz/findings/$target/"
  mkdir -p "$work" "$findings"
  log="build-fuzz/findings/$target.log"
  if [ "$seconds" = 0 ]; then
    limit=(-runs=0)
  else
    limit=(-max_total_time="$seconds")
  fi
  if nice build-fuzz/bin/"$target" "${limit[@]}" -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$findings" \
      "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target passed, ${runs:-?} executions"
  else
    echo "fuzz: $target FAILED, see $log and $findings" >&2
    grep -E "fuzz check failed|ERROR|SUMMARY" "$log" | head -5 >&2
    status=1
  fi
done
exit $status
