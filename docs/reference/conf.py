"""Sphinx configuration of the Python reference (cmake --build BUILD --target docs). The package
is imported from the build tree (the docs target puts it on the path); nothing is loaded."""

from sphinx.util import logging

import tactorkit

project = "tactorkit"
release = version = tactorkit.__version__
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
autodoc_member_order = "bysource"
# Undocumented members are listed too, so that the check below sees them.
autodoc_default_options = {"undoc-members": True}
autodoc_typehints = "description"
html_theme = "alabaster"
html_static_path: list[str] = []
# The kit names no copyright holder; without this the footer shows a bare "©."
html_show_copyright = False
exclude_patterns = ["*.md"]

_log = logging.getLogger("tactorkit.docs")

# What a user calls or names; each must say what it is, so an undocumented one fails the build
# (which runs with warnings as errors).
_DOCUMENTED_KINDS = {"module", "class", "exception", "function", "method"}


def _require_docstring(app, what, name, obj, options, lines) -> None:
    if what in _DOCUMENTED_KINDS and not any(line.strip() for line in lines):
        _log.warning("%s %s is not documented", what, name)


def setup(app) -> None:
    app.connect("autodoc-process-docstring", _require_docstring)
