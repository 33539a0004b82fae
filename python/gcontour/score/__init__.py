# SPDX-License-Identifier: Apache-2.0
"""Scores boundary maps against people's outlines the way the boundary benchmark does (BSDS500).

A boundary map is an H x W array, larger = more boundary: 8- or 16-bit (read as value / 255 or
value / 65535), bool, or float in [0, 1]; ``dark=True`` for maps like gc's mask where 0 marks a
boundary. A soft map (more than two levels) whose boundaries are more than one pixel wide is
first thinned across its ridges by non-maximum suppression along the normal (:func:`suppress`;
``suppression=False`` scores it as it is). Each threshold t keeps the pixels with value >= t (99
thresholds k / 100 for a soft map; a map with no value but 0 and one other is binary, its nonzero
pixels scored once); the kept pixels are thinned to one-pixel lines; for each annotator, the
predicted and the true boundary pixels are matched one to one (a maximum-cardinality bipartite
matching) when they lie within ``tolerance`` x the image diagonal (0.0075, Euclidean). Recall
counts the matched true pixels of every annotator (cntR of sumR), precision the predicted pixels
matched in at least one annotation (cntP of sumP). Counts are summed over the images: ODS is the
best F = 2PR / (P + R) at one threshold for the whole set, OIS the F of the counts at each image's
own best threshold, AP the area under the precision-recall curve (see :func:`summarise`). A ratio
whose denominator is 0 is 0. The thinning and the matching run in the package's compiled module;
``compiled=False`` runs the same steps in NumPy and SciPy (slow; the reference they are checked
against).

In-process use (SciPy needed for .mat files; OpenCV for image files)::

    >>> from gcontour import score
    >>> truth = score.load_ground_truth("groundTruth/val/3096.mat")   # one bool map per annotator
    >>> counts = score.score_image(probability, truth)                # counts per threshold
    >>> score.summarise([counts, ...]).ods_f

The package's modules: ``_truth`` reads the ground truth, ``_files`` the predictions and the
sizes files declare, ``_maps`` the levels, thinning and suppression, ``_matching`` the counts of
one image, ``_summary`` ODS, OIS and AP, ``_driver`` the pairing and scoring of folders, ``_cli``
the command line.

Command line: ``python -m gcontour.score PRED_DIR GT_DIR [--dark] [--mask] [--no-nms] [--jobs N]
[--json PATH]``; exit status 0, 2 for bad arguments or data (a message, no traceback). Before
an image is read, the sizes its files declare in their headers are compared; ground truth
marking more than half the pixels, a binary map more than half boundary, and a matching whose
estimated memory exceeds the process's share are refused (:func:`score_files`).
"""

# Private names too, for the tests and benchmarks that reach the steps on their own.
from ._base import (MAX_THRESHOLDS, MAX_TOLERANCE, PREDICTION_EXTENSIONS, TOLERANCE, ScoreError,
                    _compiled, _one_line, _scipy, _tolerance_words)
from ._summary import Counts, Summary, _f, _ratio, average_precision, summarise
from ._maps import _as_flags, _thinning_tables, as_levels, is_thin, suppress, thin, thresholds
from ._matching import (Truth, _count_levels, _cuts, _greedy, match_counts, maximum_matching, score_image,
                        score_maps)
from ._files import _read_image, _read_pnm, frame_mask, load_prediction
from ._truth import _load_mat, _load_mat73, load_ground_truth
from ._driver import _check_share, _score_file, pair_files, score_files
from ._cli import _Progress, _parser, main

__all__ = [
    "ScoreError",
    "Counts",
    "Summary",
    "TOLERANCE",
    "MAX_TOLERANCE",
    "MAX_THRESHOLDS",
    "PREDICTION_EXTENSIONS",
    "thresholds",
    "as_levels",
    "suppress",
    "is_thin",
    "thin",
    "Truth",
    "match_counts",
    "maximum_matching",
    "score_maps",
    "score_image",
    "summarise",
    "average_precision",
    "load_ground_truth",
    "load_prediction",
    "frame_mask",
    "pair_files",
    "score_files",
    "main",
]
