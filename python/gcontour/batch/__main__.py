# SPDX-License-Identifier: Apache-2.0
"""python -m gcontour.batch: gc-batch, as the console script runs it."""

import sys

from . import main

sys.exit(main())
