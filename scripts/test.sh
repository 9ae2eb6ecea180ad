#!/usr/bin/env bash
# Builds the kit and runs every test three times: as built for users, under AddressSanitizer
# and UndefinedBehaviorSanitizer, and under ThreadSanitizer. Then runs the fault soak for 30
# seconds under AddressSanitizer and replays the fuzz targets' corpora. Any finding fails the
# run. Each stage prints the time so far; the whole run takes about 35 minutes on two cores, so
# the sanitizer trees leave the benchmarks out.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
started=$SECONDS
stage() { echo "== test.sh: $1 ($((SECONDS - started)) s so far)"; }

stage "build and test"
bash scripts/build.sh build -DDROVO_BUILD_TESTS=ON -DDROVO_BUILD_BENCHMARKS=ON
(cd build && ctest --output-on-failure --timeout 300 -j 2)

stage "AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DDROVO_SANITIZE=address,undefined -DDROVO_BUILD_TESTS=ON \
  -DDROVO_BUILD_BENCHMARKS=OFF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure --timeout 600 -j 2)

stage "fault soak, 30 s"
bash scripts/soak.sh 30

stage "ThreadSanitizer"
bash scripts/build.sh build-tsan -DDROVO_SANITIZE=thread -DDROVO_BUILD_TESTS=ON \
  -DDROVO_BUILD_BENCHMARKS=OFF
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd build-tsan && ctest --output-on-failure --timeout 900 -j 2)

stage "fuzz targets, corpus replay"
bash scripts/fuzz.sh 0

stage "done"
