"""The wheel the build makes (cmake --build BUILD --target wheel), installed into a fresh virtual
environment without the system's packages: a session against the simulated controller runs
from it alone, on the libraries and the simulated controller the wheel carries."""

import os
import pathlib
import subprocess
import sys
import textwrap

import tactorkit as tk

BUILD = pathlib.Path(tk.__file__).resolve().parents[2]

SESSION = textwrap.dedent("""
    import pathlib
    import tactorkit as tk

    package = pathlib.Path(tk.__file__).parent
    assert (package / "py.typed").is_file()
    with tk.Simulator(segments=(4, 8)) as sim, tk.Kit(quiet=True) as kit:
        assert kit.version == tk.__version__, (kit.version, tk.__version__)
        with kit.connect(sim.port) as dev:
            dev.pulses([1, 2, 3], 100, delays_ms=[0, 10, 20])
            dev.wait_idle()
        for path in list(tk.library_paths().values()) + [sim.program]:
            assert pathlib.Path(path).resolve().is_relative_to(package), path
        print(package)
        print([c.words for p in sim.packets for c in p.commands][-3:])
""")


def run(*command, cwd):
    # Nothing of the build tree's environment may help the installed package along.
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    return subprocess.run([str(part) for part in command], cwd=cwd, env=environment, check=True,
                          capture_output=True, text=True, timeout=300).stdout


def test_the_wheel_runs_a_session_from_a_fresh_virtual_environment(tmp_path):
    wheels = sorted((BUILD / "dist").glob(f"tactorkit-{tk.__version__}-py3-none-linux_*.whl"))
    assert wheels, f"no wheel of version {tk.__version__} in {BUILD / 'dist'}"
    run(sys.executable, "-m", "venv", tmp_path / "venv", cwd=tmp_path)
    python = tmp_path / "venv" / "bin" / "python"
    run(python, "-m", "pip", "install", "--no-index", "--no-deps", "--quiet", wheels[-1],
        cwd=tmp_path)
    assert run(python, "-m", "tactorkit", "--version", cwd=tmp_path) == \
        f"tactorkit {tk.__version__}\n"
    package, words = run(python, "-c", SESSION, cwd=tmp_path).splitlines()
    assert pathlib.Path(package).is_relative_to(tmp_path / "venv")
    assert words == str(["pulse tactor 1 for 100 ms after 0 ms",
                         "pulse tactor 2 for 100 ms after 10 ms",
                         "pulse tactor 3 for 100 ms after 20 ms"])
