#!/usr/bin/env bash
# Builds the kit (build) and runs the load: DEVICES devices (default 64, at most 64) on simulated
# controllers and COMMANDS pulses (default 1,000,000) from THREADS client threads (default 4, at
# most DEVICES), each client keeping at most IN_FLIGHT pulses (default 150) per device on their
# way to its controller.
# Usage: load.sh [COMMANDS] [THREADS] [DEVICES] [IN_FLIGHT]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/build.sh build -DDROVO_BUILD_TESTS=ON
build/bin/drovo_load "${1:-1000000}" "${2:-4}" "${3:-64}" "${4:-150}"
