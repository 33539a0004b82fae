# SPDX-License-Identifier: Apache-2.0
# Types of the binding module; the documented API is gcontour's (__init__.py).
import os
from typing import List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

class ImageTooSmallError(ValueError): ...
class ImageTooLargeError(ValueError): ...

MASK_MARGIN: int
MINIMUM_SIDE: int
MAXIMUM_PIXELS: int
BOUNDARY_THRESHOLD: float
FAST_BOUNDARY_THRESHOLD: float

_Measurement = Tuple[int, float, int, int, float]
_Search = Tuple[int, float, float, bool, Tuple[_Measurement, ...]]
_Timings = Tuple[float, float, float, float, float, float]

def detect(
    image: npt.NDArray[np.uint8],
    rgb: bool,
    rough_dimension: float,
    fine_dimension: float,
    tolerance: float,
    threads: int,
    soft: bool,
) -> Tuple[npt.NDArray[np.uint8], Optional[npt.NDArray[np.float32]], _Search, _Search, _Timings]: ...
def boundaries(
    image: npt.NDArray[np.uint8], rgb: bool, threads: int, threshold: Optional[float], model: str, scales: List[float]
) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.uint8], float]: ...
_CurveArrays = Tuple[
    npt.NDArray[np.float32], npt.NDArray[np.int64], npt.NDArray[np.uint8], npt.NDArray[np.int32],
    npt.NDArray[np.float32], npt.NDArray[np.int32], npt.NDArray[np.float32], npt.NDArray[np.float32],
    npt.NDArray[np.float32], float,
]
def curves(
    image: npt.NDArray[np.uint8], rgb: bool, threads: int, threshold: Optional[float], model: str, simplify: float
) -> _CurveArrays: ...
def curves_from_probability(
    probability: npt.NDArray[np.float32],
    threshold: Optional[float],
    model: str,
    simplify: float,
    image: Optional[npt.NDArray[np.uint8]],
    rgb: bool,
) -> _CurveArrays: ...
def _boundary_features(image: npt.NDArray[np.uint8], rgb: bool, threads: int) -> npt.NDArray[np.float32]: ...
def _network_probability(image: npt.NDArray[np.uint8], rgb: bool, threads: int) -> npt.NDArray[np.float32]: ...
def _boundary_ridge(image: npt.NDArray[np.uint8], rgb: bool, threads: int, model: str) -> npt.NDArray[np.float32]: ...
def _probability_ridge(probability: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]: ...
def _network_weights() -> npt.NDArray[np.float32]: ...
def image_too_small(rows: int, cols: int) -> bool: ...
def image_too_large(rows: int, cols: int) -> bool: ...
def too_small_message(rows: int, cols: int) -> str: ...
def too_large_message(rows: int, cols: int) -> str: ...
def peek_image_size(path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]) -> Optional[Tuple[int, int]]: ...
def version() -> str: ...
def kernel_target() -> str: ...

# The boundary scorer's pixel work (gcontour.score).
def _score_levels(
    levels: npt.NDArray[np.float64],
    cuts: npt.NDArray[np.float64],
    annotations: npt.NDArray[np.uint8],
    radius: float,
    thinning: bool,
) -> npt.NDArray[np.int64]: ...
def _score_thin(map: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]: ...
def _score_suppress(map: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]: ...
