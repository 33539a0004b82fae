# SPDX-License-Identifier: Apache-2.0
# Types of gcontour's public API (documented in __init__.py).
from dataclasses import dataclass
from typing import Any, Dict, Literal, Optional, Protocol, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._gcontour import ImageTooLargeError as ImageTooLargeError
from ._gcontour import ImageTooSmallError as ImageTooSmallError

__all__ = [
    "detect",
    "analyse",
    "boundaries",
    "Boundaries",
    "curves",
    "curves_from_probability",
    "Curves",
    "frame_mask",
    "BOUNDARY_THRESHOLD",
    "BOUNDARY_THRESHOLDS",
    "BOUNDARY_MODELS",
    "Result",
    "Search",
    "Measurement",
    "Timings",
    "ImageTooSmallError",
    "ImageTooLargeError",
    "DegenerateMaskWarning",
    "check_size",
    "image_too_small",
    "image_too_large",
    "too_small_message",
    "too_large_message",
    "version",
    "kernel_target",
    "MASK_MARGIN",
    "MINIMUM_SIDE",
    "MAXIMUM_PIXELS",
    "__version__",
]

class DegenerateMaskWarning(UserWarning): ...

class _DLPackProducer(Protocol):
    def __dlpack__(self, **kwargs: Any) -> Any: ...
    def __dlpack_device__(self) -> Tuple[int, int]: ...

class _PILImage(Protocol):
    mode: str
    def convert(self, mode: Optional[str] = ..., *args: Any, **kwargs: Any) -> Any: ...

# A NumPy array (uint8, or uint16 read by its high byte), anything with the buffer protocol or the
# array interface, a DLPack producer, or a PIL image (read by its mode).
_Image = Union[npt.ArrayLike, _DLPackProducer, _PILImage]

__version__: str
MASK_MARGIN: int
MINIMUM_SIDE: int
MAXIMUM_PIXELS: int
BOUNDARY_THRESHOLD: float
BOUNDARY_THRESHOLDS: Dict[str, float]
BOUNDARY_MODELS: Tuple[str, ...]

def version() -> str: ...
def kernel_target() -> str: ...
def image_too_small(rows: int, cols: int) -> bool: ...
def image_too_large(rows: int, cols: int) -> bool: ...
def too_small_message(rows: int, cols: int) -> str: ...
def too_large_message(rows: int, cols: int) -> str: ...
def check_size(rows: int, cols: int) -> None: ...

@dataclass(frozen=True)
class Measurement:
    rank: int
    threshold: float
    boxes8: int
    boxes4: int
    dimension: float

@dataclass(frozen=True)
class Search:
    rank: int
    threshold: float
    dimension: float
    converged: bool
    trace: Tuple[Measurement, ...]

@dataclass(frozen=True)
class Timings:
    embedding_and_metric: float
    sort: float
    rough_search: float
    fine_preparation: float
    fine_search: float
    total: float

@dataclass(frozen=True, eq=False)
class Result:
    mask: npt.NDArray[np.uint8]
    strength: Optional[npt.NDArray[np.float32]]
    rough: Search
    fine: Search
    timings: Timings
    @property
    def contour_pixels(self) -> int: ...

def detect(
    image: _Image,
    *,
    rough_dimension: float = ...,
    fine_dimension: float = ...,
    tolerance: float = ...,
    threads: int = ...,
    channel_order: str = ...,
) -> npt.NDArray[np.uint8]: ...
def analyse(
    image: _Image,
    *,
    rough_dimension: float = ...,
    fine_dimension: float = ...,
    tolerance: float = ...,
    threads: int = ...,
    channel_order: str = ...,
    soft: bool = ...,
) -> Result: ...

@dataclass(frozen=True, eq=False)
class Boundaries:
    probability: npt.NDArray[np.float32]
    contours: npt.NDArray[np.uint8]
    threshold: float
    model: Literal["accurate", "fast"]

def boundaries(
    image: _Image,
    *,
    model: Literal["accurate", "fast"] = ...,
    threads: int = ...,
    threshold: Optional[float] = ...,
    channel_order: str = ...,
    scales: Optional[Sequence[float]] = ...,
) -> Boundaries: ...

@dataclass(frozen=True, eq=False)
class Curves:
    points: npt.NDArray[np.float32]
    offsets: npt.NDArray[np.int64]
    closed: npt.NDArray[np.bool_]
    ends: npt.NDArray[np.int32]
    nodes: npt.NDArray[np.float32]
    node_degree: npt.NDArray[np.int32]
    length: npt.NDArray[np.float32]
    mean_probability: npt.NDArray[np.float32]
    least_probability: npt.NDArray[np.float32]
    shape: Tuple[int, int]
    threshold: float
    model: str
    def __len__(self) -> int: ...
    def curve(self, i: int) -> npt.NDArray[np.float32]: ...
    def svg(self, *, colours: Optional[Any] = ..., width: float = ..., background: Optional[str] = ...) -> str: ...
    def geojson(self) -> Dict[str, Any]: ...
    def save(self, path: str) -> None: ...

def curves(
    image: _Image,
    *,
    model: str = ...,
    threshold: Optional[float] = ...,
    threads: int = ...,
    simplify: float = ...,
    channel_order: str = ...,
) -> Curves: ...
def curves_from_probability(
    probability: npt.ArrayLike,
    *,
    model: str = ...,
    threshold: Optional[float] = ...,
    simplify: float = ...,
    image: Optional[_Image] = ...,
    channel_order: str = ...,
) -> Curves: ...
def frame_mask(mask: npt.ArrayLike, shape: Tuple[int, int], dark: bool = ...) -> np.ndarray: ...
