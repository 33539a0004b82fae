# SPDX-License-Identifier: Apache-2.0
"""python -m gcontour.score: the scorer's command line (see :func:`gcontour.score.main`)."""

import sys

from ._cli import main

sys.exit(main())
