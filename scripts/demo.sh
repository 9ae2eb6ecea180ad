#!/usr/bin/env bash
# Builds what the demonstration needs (the libraries, vibroctl and the simulated controller, and
# tactord for sharing controllers afterwards; no tests or benchmarks) and runs it: a session with a simulated controller on a
# pseudo-terminal, through the public API only. Needs no hardware.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh" "$here/build" -DDROVO_BUILD_TESTS=OFF -DDROVO_BUILD_BENCHMARKS=OFF \
  -- vibroctl simcontroller drovo_winusb tactord
exec "$here/build/bin/vibroctl" demo "$here/tools/vibroctl/samples"
