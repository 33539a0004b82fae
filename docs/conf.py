# SPDX-License-Identifier: Apache-2.0
# Sphinx configuration: the Markdown pages through MyST, the Python API from the installed
# package's docstrings (build with the environment that has gcontour installed).
import gcontour

project = "gc"
copyright = "the gc developers"
author = "the gc developers"
release = gcontour.__version__
version = release

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
html_theme = "alabaster"
