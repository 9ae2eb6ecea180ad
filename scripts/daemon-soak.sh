#!/usr/bin/env bash
# The tactord load for longer: 16 clients on 4 simulated controllers, rounds of clients coming
# and going with mixed commands and subscriptions, for about SECONDS (default 120; every round
# is also bounded). Prints the report: pulses, pulses per second and the daemon's resident
# memory after each round, which should stay flat. Exit status 1 on any lost, duplicated or
# reordered pulse, or a claim left behind.
# Usage: daemon-soak.sh [SECONDS]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds="${1:-120}"
bash scripts/build.sh build -DDROVO_BUILD_TESTS=ON -- tactord simcontroller
export TACTORD="$here/build/bin/tactord" SIMCONTROLLER="$here/build/bin/simcontroller"
export TACTORD_SCHEMAS="$here/daemon/schemas" TACTORKIT_SOURCE="$here/python"
export HAPSET_SAMPLES="$here/tools/vibroctl/samples" PYTHONDONTWRITEBYTECODE=1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd daemon/tests
/usr/bin/python3 - "$seconds" "$work" <<'PY'
import pathlib, sys, time
from load import run
seconds, work = float(sys.argv[1]), pathlib.Path(sys.argv[2])
deadline, batch = time.monotonic() + seconds, 0
while time.monotonic() < deadline:
    folder = work / f"batch{batch}"
    folder.mkdir()
    report = run(folder, clients=16, devices=4, pulses=200, rounds=5)
    print(f"batch {batch}: {report}", flush=True)
    batch += 1
PY
