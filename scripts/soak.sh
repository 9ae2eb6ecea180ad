#!/usr/bin/env bash
# Builds the kit under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan) and runs the
# fault soak for SECONDS (default 300). Further arguments go to the soak program, for example
# --skip stalled-peer. Exit status 1 on any failed check or sanitizer report.
# Usage: soak.sh [SECONDS] [--skip SCENARIO]...
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds="${1:-300}"
shift || true

# Only the soak program and what it links: the tests of that tree are built by test.sh.
bash scripts/build.sh build-asan -DDROVO_SANITIZE=address,undefined -DDROVO_BUILD_TESTS=ON \
  -DDROVO_BUILD_BENCHMARKS=OFF -- drovo_soak
# A small quarantine keeps the sanitizer's own memory from hiding growth of the kit's.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build-asan/bin/drovo_soak "$seconds" "$@"
