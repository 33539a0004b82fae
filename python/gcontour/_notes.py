# SPDX-License-Identifier: Apache-2.0
"""The warning that python -m gcontour and gc-batch give for a threshold search that ended outside
its tolerance (the gc command's note says the same): which stage, the dimension and threshold it
stopped at, the target, and what the mask then looks like. Flat images and simple graphics (a
light square on grey) give searches that stop at the highest dimension, with a mask that is mostly
contour; the mask is still the one the detector defines."""

from __future__ import annotations

import math
from typing import List


def unconverged(stage: str, dimension: float, threshold: float, target: float, tolerance: float) -> str:
    """The sentence for one search (`stage` "rough" or "fine") that did not converge."""
    head = f"the {stage} search did not converge: "
    if math.isnan(dimension):
        return f"{head}no contour pixel at threshold {threshold:g}, target dimension {target:g} (tolerance {tolerance:g})"
    text = f"{head}dimension {dimension:g} at threshold {threshold:g}, target {target:g} (tolerance {tolerance:g}); "
    if dimension > target:
        return text + "the mask has more contour than asked for (a flat or simple image gives a mask that is mostly contour)"
    return text + "the mask has less contour than asked for"


def unconverged_searches(result, rough_dimension: float, fine_dimension: float, tolerance: float) -> List[str]:
    """The sentences for the searches of `result` (an analyse() Result) that did not converge."""
    notes = []
    for stage, target in (("rough", rough_dimension), ("fine", fine_dimension)):
        search = getattr(result, stage)
        if not search.converged:
            notes.append(unconverged(stage, search.dimension, search.threshold, target, tolerance))
    return notes
