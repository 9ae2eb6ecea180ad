"""The reference build's gates: an exported C function or a Python callable without
documentation fails it, naming what lacks documentation."""

import os
import pathlib
import subprocess
import sys
import textwrap

SOURCE = pathlib.Path(os.environ["DOCS_SOURCE"])
DOXYFILE = pathlib.Path(os.environ["DOCS_DOXYFILE"])


def run(command, **options):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=120, **options)


def test_an_undocumented_c_export_fails_the_build(tmp_path):
    (tmp_path / "Sample.h").write_text(textwrap.dedent("""\
        #include <stdint.h>
        #define SAMPLE_API __attribute__((visibility("default")))
        /* Says what it does. */
        SAMPLE_API int32_t Documented(int32_t value);
        SAMPLE_API int32_t Undocumented(int32_t value);
        """))
    # Later settings override the kit's own.
    doxyfile = tmp_path / "Doxyfile"
    doxyfile.write_text(DOXYFILE.read_text() + textwrap.dedent(f"""
        INPUT = {tmp_path / 'Sample.h'}
        USE_MDFILE_AS_MAINPAGE =
        STRIP_FROM_PATH = {tmp_path}
        OUTPUT_DIRECTORY = {tmp_path / 'html'}
        XML_OUTPUT = {tmp_path / 'xml'}
        WARN_LOGFILE = {tmp_path / 'warnings.txt'}
        PREDEFINED = SAMPLE_API=
        """))
    assert run(["doxygen", doxyfile], cwd=tmp_path).returncode == 0
    check = run([sys.executable, SOURCE / "check_documented.py", tmp_path / "xml"])
    assert check.returncode == 1
    assert check.stderr.splitlines() == [
        "Sample.h:5: function Undocumented is not documented"]


def test_an_undocumented_python_callable_fails_the_build(tmp_path):
    package = tmp_path / "module"
    package.mkdir()
    (package / "sample.py").write_text(textwrap.dedent('''\
        """A module."""


        def documented():
            """Says what it does."""


        def undocumented():
            pass
        '''))
    source = tmp_path / "source"
    source.mkdir()
    (source / "conf.py").write_text(f"exec(open({str(SOURCE / 'conf.py')!r}).read())\n")
    (source / "index.rst").write_text("Sample\n======\n\n.. automodule:: sample\n   :members:\n")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(package), os.environ.get("PYTHONPATH", "")]))
    built = run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-b", "html",
                 source, tmp_path / "html"], env=environment)
    assert built.returncode != 0
    assert "function sample.undocumented is not documented" in built.stderr
    assert "sample.documented" not in built.stderr
