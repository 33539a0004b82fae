# Types of gcontour's public API (documented in __init__.py).
from typing import Any, Optional, Protocol, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._gcontour import ImageTooLargeError as ImageTooLargeError
from ._gcontour import ImageTooSmallError as ImageTooSmallError

class _DLPackProducer(Protocol):
    def __dlpack__(self, **kwargs: Any) -> Any: ...
    def __dlpack_device__(self) -> Tuple[int, int]: ...

# A NumPy array, anything with the buffer protocol or the array interface, or a DLPack producer.
Image = Union[npt.ArrayLike, _DLPackProducer]

__version__: str
MASK_MARGIN: int
MINIMUM_SIDE: int
MAXIMUM_PIXELS: int

def version() -> str: ...
def kernel_target() -> str: ...
def image_too_small(rows: int, cols: int) -> bool: ...
def image_too_large(rows: int, cols: int) -> bool: ...
def check_size(rows: int, cols: int) -> None: ...

class Measurement:
    rank: int
    threshold: float
    boxes8: int
    boxes4: int
    dimension: float
    def __init__(self, rank: int, threshold: float, boxes8: int, boxes4: int, dimension: float) -> None: ...

class Search:
    rank: int
    threshold: float
    dimension: float
    converged: bool
    trace: Tuple[Measurement, ...]
    def __init__(
        self, rank: int, threshold: float, dimension: float, converged: bool, trace: Tuple[Measurement, ...]
    ) -> None: ...

class Timings:
    embedding_and_metric: float
    sort: float
    rough_search: float
    fine_preparation: float
    fine_search: float
    total: float
    def __init__(
        self,
        embedding_and_metric: float,
        sort: float,
        rough_search: float,
        fine_preparation: float,
        fine_search: float,
        total: float,
    ) -> None: ...

class Result:
    mask: npt.NDArray[np.uint8]
    strength: Optional[npt.NDArray[np.float32]]
    rough: Search
    fine: Search
    timings: Timings
    def __init__(
        self,
        mask: npt.NDArray[np.uint8],
        strength: Optional[npt.NDArray[np.float32]],
        rough: Search,
        fine: Search,
        timings: Timings,
    ) -> None: ...
    @property
    def contour_pixels(self) -> int: ...

def detect(
    image: Image,
    *,
    rough_dimension: float = ...,
    fine_dimension: float = ...,
    tolerance: float = ...,
    threads: int = ...,
    channel_order: str = ...,
) -> npt.NDArray[np.uint8]: ...
def analyse(
    image: Image,
    *,
    rough_dimension: float = ...,
    fine_dimension: float = ...,
    tolerance: float = ...,
    threads: int = ...,
    channel_order: str = ...,
    soft: bool = ...,
) -> Result: ...
