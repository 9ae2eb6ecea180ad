#!/usr/bin/env bash
# Builds the release tree and runs every floor benchmark. Each prints its rows of the speed
# table: the kit's figure, the floor measured by the same program in the same run, the ratio.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/build.sh" "$here/build-release" -DCMAKE_BUILD_TYPE=Release \
  -DDROVO_BUILD_TESTS=OFF -DDROVO_BUILD_BENCHMARKS=ON
for b in "$here"/build-release/bin/*_floor_bench; do "$b"; done
# A device following its controller away and back, beside a fresh connect.
"$here/build-release/bin/presence_bench" 20
# Python streaming from two threads to two simulated controllers against one thread to one.
PYTHONPATH="$here/build-release/python" /usr/bin/python3 "$here/bench/python_threads_bench.py"
# Python streaming 10,000-pulse blocks in one call, one call per pulse, and the C example.
PYTHONPATH="$here/build-release/python" /usr/bin/python3 "$here/bench/python_stream_bench.py" \
  "$here/build-release/bin/stream"
# tactord against the kit used directly: latency, eight clients sharing a device, idle CPU.
PYTHONPATH="$here/build-release/python" /usr/bin/python3 "$here/bench/tactord_bench.py" \
  "$here/build-release/bin/tactord" "$here/build-release/bin/simcontroller" \
  "$here/build-release/bin/stream"
# tactord on a broker: a command through Mosquitto to the pty, and a killed daemon seen offline.
PYTHONPATH="$here/build-release/python" /usr/bin/python3 "$here/bench/tactord_mqtt_bench.py" \
  "$here/build-release/bin/tactord" "$here/build-release/bin/simcontroller"
