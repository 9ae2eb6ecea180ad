"""The package as `cmake --install` lays it out: found by the prefix's Python path, it loads the
prefix's libraries and runs the prefix's simulated controller."""

import pathlib
import re
import subprocess
import sys

import tactorkit as tk

BUILD = pathlib.Path(tk.__file__).resolve().parents[2]

SESSION = """
import time
import tactorkit as tk
with tk.Simulator() as sim, tk.Kit(quiet=True) as kit, kit.connect(sim.port) as dev:
    dev.pulse(tactor=2, ms=100)
    deadline = time.monotonic() + 10
    while sum(len(p.commands) for p in sim.packets) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
print(sorted(tk.library_paths().values()))
print(sim.program)
print(sim.packets[-1].commands[-1].words)
"""


def test_installed_package_uses_the_installed_kit(tmp_path):
    cache = (BUILD / "CMakeCache.txt").read_text()
    cmake = re.search(r"^CMAKE_COMMAND:INTERNAL=(.*)$", cache, re.M).group(1)
    prefix = tmp_path / "prefix"
    subprocess.run([cmake, "--install", str(BUILD), "--prefix", str(prefix)],
                   check=True, capture_output=True)
    run = subprocess.run([sys.executable, "-c", SESSION], capture_output=True, text=True,
                         env={"PYTHONPATH": str(prefix / "lib" / "python3" / "dist-packages")},
                         cwd=tmp_path, check=False)
    assert run.returncode == 0, run.stderr
    paths, program, packet = run.stdout.splitlines()
    assert all(path.startswith(f"'{prefix}") for path in paths.strip("[]").split(", "))
    assert program.startswith(str(prefix))
    assert packet == "pulse tactor 2 for 100 ms after 0 ms"
