# SPDX-License-Identifier: Apache-2.0
"""The curves of an image (``gcontour.curves``) and their formats: SVG (one path a curve, in the
photo's size), GeoJSON (LineString and Polygon features in pixel coordinates, and the nodes as
Point features) and NumPy's .npz (the arrays as they are).

Positions are (x, y) in pixels with the centre of the top-left pixel at (0, 0); y grows downwards.
"""

from __future__ import annotations

import io
import json
import math
import os
from dataclasses import dataclass
from typing import Any, Dict, Iterator, Optional

import numpy as np

from . import BOUNDARY_MODELS, _gcontour, _is_rgb, _pixels, _threads, _threshold

#: The formats of ``Curves.save`` and ``--write curves``, by extension.
CURVE_FORMATS = {".svg": "svg", ".geojson": "geojson", ".npz": "npz"}


@dataclass(frozen=True, eq=False)
class Curves:
    """The thin contours of an image traced into curves between nodes (ends and junctions).

    Attributes:
        points: float32 (N, 2): every curve's points, (x, y) in pixels, one curve after another.
        offsets: int64 (C + 1,): curve i is ``points[offsets[i]:offsets[i + 1]]``.
        closed: bool (C,): a closed loop (its last point joins its first, not repeated).
        ends: int32 (C, 2): each curve's first and last node; -1 and -1 for a closed loop.
        nodes: float32 (M, 2): the nodes' positions (an open curve's first and last points).
        node_degree: int32 (M,): how many curve ends meet at each node (1 at an end, 3 or more at
            a junction).
        length: float32 (C,): each curve's length in pixels.
        mean_probability, least_probability: float32 (C,): the boundary probability over each
            curve's pixels.
        shape: the image's (rows, cols).
        threshold: the contours' threshold; model: the boundary model.
    """

    points: np.ndarray
    offsets: np.ndarray
    closed: np.ndarray
    ends: np.ndarray
    nodes: np.ndarray
    node_degree: np.ndarray
    length: np.ndarray
    mean_probability: np.ndarray
    least_probability: np.ndarray
    shape: tuple
    threshold: float
    model: str = "accurate"

    def __len__(self) -> int:
        return len(self.closed)

    def curve(self, i: int) -> np.ndarray:
        """The points of curve ``i``, (n, 2) float32."""
        return self.points[self.offsets[i]:self.offsets[i + 1]]

    def __iter__(self) -> Iterator[np.ndarray]:
        return (self.curve(i) for i in range(len(self)))

    def __repr__(self) -> str:
        rows, cols = self.shape
        return (f"Curves(<{rows}x{cols}>, {len(self)} curves, {len(self.points)} points, {len(self.nodes)} nodes, "
                f"model={self.model!r})")

    def svg(self, *, colours: Optional[Any] = None, width: float = 1.0, background: Optional[str] = "white") -> str:
        """The curves as an SVG document of the image's size: one path a curve, black (or
        ``colours[i]``, any CSS colour, for curve i) on ``background`` (None: transparent)."""
        return svg_text(self, colours=colours, width=width, background=background)

    def geojson(self) -> Dict[str, Any]:
        """The curves as a GeoJSON FeatureCollection (a dict for ``json.dump``)."""
        return geojson_of(self)

    def save(self, path: str) -> None:
        """Writes the curves to ``path`` in the format of its extension: .svg, .geojson or .npz."""
        with open(path, "wb") as f:
            f.write(encode(self, _format_of(path)))


def _format_of(path: str) -> str:
    extension = os.path.splitext(str(path))[1].lower()
    if extension not in CURVE_FORMATS:
        raise ValueError(f"curves are written as .svg, .geojson or .npz, not {extension or 'no extension'!r}")
    return CURVE_FORMATS[extension]


def _number(v: float) -> str:
    """A coordinate to 1/1000 of a pixel, without trailing zeros."""
    text = f"{v:.3f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def svg_text(curves: Curves, *, colours: Optional[Any] = None, width: float = 1.0,
             background: Optional[str] = "white") -> str:
    """See ``Curves.svg``. The view box puts pixel (0, 0)'s square at the top-left corner, so the
    drawing lies over the photo when both are shown at the same size."""
    rows, cols = curves.shape
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{cols}" height="{rows}" '
           f'viewBox="-0.5 -0.5 {cols} {rows}">\n']
    if background is not None:
        out.append(f'<rect x="-0.5" y="-0.5" width="{cols}" height="{rows}" fill="{background}"/>\n')
    out.append(f'<g fill="none" stroke="black" stroke-width="{_number(width)}" stroke-linecap="round" '
               f'stroke-linejoin="round">\n')
    for i, points in enumerate(curves):
        d = "M" + " L".join(f"{_number(x)} {_number(y)}" for x, y in points.tolist())
        if curves.closed[i]:
            d += " Z"
        elif len(points) == 1:
            d += " Z"  # a single pixel: a dot, drawn by the round cap
        colour = "" if colours is None else f' stroke="{colours[i]}"'
        out.append(f'<path d="{d}"{colour}/>\n')
    out.append("</g>\n</svg>\n")
    return "".join(out)


def geojson_of(curves: Curves) -> Dict[str, Any]:
    """See ``Curves.geojson``: a Feature a curve, LineString (open) or Polygon (closed, its ring
    repeating the first point), with its index, nodes, length and probabilities as properties;
    then a Point feature a node. Coordinates are pixels, y downwards."""
    features = []
    for i, points in enumerate(curves):
        coordinates = [[round(x, 3), round(y, 3)] for x, y in points.tolist()]
        if curves.closed[i] and len(coordinates) >= 3:
            geometry = {"type": "Polygon", "coordinates": [coordinates + [coordinates[0]]]}
        else:
            if curves.closed[i] or len(coordinates) == 1:
                coordinates = coordinates + [coordinates[0]]
            geometry = {"type": "LineString", "coordinates": coordinates}
        start, end = (int(v) for v in curves.ends[i])
        features.append({"type": "Feature", "geometry": geometry, "properties": {
            "curve": i, "closed": bool(curves.closed[i]), "start": None if start < 0 else start,
            "end": None if end < 0 else end, "length": float(curves.length[i]),
            "mean_probability": float(curves.mean_probability[i]),
            "least_probability": float(curves.least_probability[i])}})
    for k, (x, y) in enumerate(curves.nodes.tolist()):
        features.append({"type": "Feature", "geometry": {"type": "Point", "coordinates": [round(x, 3), round(y, 3)]},
                         "properties": {"node": k, "degree": int(curves.node_degree[k])}})
    rows, cols = curves.shape
    return {"type": "FeatureCollection", "features": features,
            "properties": {"width": cols, "height": rows, "model": curves.model, "threshold": curves.threshold}}


def npz_arrays(curves: Curves) -> Dict[str, np.ndarray]:
    """The arrays of the .npz format, by name: the attributes of ``Curves``, ``shape`` as int64 (2,),
    ``threshold`` float64 and ``model`` a string."""
    return {"points": curves.points, "offsets": curves.offsets, "closed": curves.closed, "ends": curves.ends,
            "nodes": curves.nodes, "node_degree": curves.node_degree, "length": curves.length,
            "mean_probability": curves.mean_probability, "least_probability": curves.least_probability,
            "shape": np.asarray(curves.shape, np.int64), "threshold": np.float64(curves.threshold),
            "model": np.str_(curves.model)}


def load(path: str) -> Curves:
    """Curves saved as .npz (``Curves.save``), read without pickles."""
    with np.load(path, allow_pickle=False) as f:
        return Curves(f["points"], f["offsets"], f["closed"], f["ends"], f["nodes"], f["node_degree"], f["length"],
                      f["mean_probability"], f["least_probability"], tuple(int(v) for v in f["shape"]),
                      float(f["threshold"]), str(f["model"]))


def encode(curves: Curves, form: str) -> bytes:
    """The bytes of the curves in `form`: "svg", "geojson" or "npz"."""
    if form == "svg":
        return svg_text(curves).encode()
    if form == "geojson":
        return (json.dumps(geojson_of(curves), separators=(",", ":")) + "\n").encode()
    buffer = io.BytesIO()
    np.savez_compressed(buffer, **npz_arrays(curves))
    return buffer.getvalue()


def _made(values, shape, model) -> Curves:
    points, offsets, closed, ends, nodes, degree, length, mean, least, used = values
    return Curves(points, offsets.reshape(-1), closed.reshape(-1).astype(bool), ends, nodes, degree.reshape(-1),
                  length.reshape(-1), mean.reshape(-1), least.reshape(-1), shape, used, model)


def _model(model: Any) -> str:
    if not isinstance(model, str):
        raise TypeError(f"model must be 'accurate' or 'fast', got {type(model).__name__}")
    if model not in BOUNDARY_MODELS:
        raise ValueError(f"model must be 'accurate' or 'fast', got {model!r}")
    return model


def _simplify(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"simplify must be a number of pixels, got {type(value).__name__}")
    v = float(value)
    if not (v >= 0.0 and math.isfinite(v)):
        raise ValueError(f"simplify must be a tolerance of 0 pixels or more, got {value}")
    return v


def curves(image: Any, *, model: str = "accurate", threshold: Optional[float] = None, threads: int = 0,
           simplify: float = 0.0, channel_order: str = "bgr") -> Curves:
    """The thin contours of ``boundaries(image, ...)`` traced into curves.

    Each point is the boundary's centre across the contour at its pixel (sub-pixel): the centre
    of the image's own step there, or where the image has none, the probability's peak;
    each curve runs between two nodes (an end, or a junction where three or more meet), or is a
    closed loop. The same bits as the C++ library's ``gc::curves`` for every thread count; the
    tracing runs on the host.

    Args:
        image, model, threshold, threads, channel_order: as for ``boundaries``.
        simplify: a tolerance in pixels: drop points while no point moves further than this from
            the polyline kept (Douglas and Peucker). 0 (the default) keeps every point.

    Returns:
        A ``Curves``.

    Raises:
        What ``boundaries`` raises; TypeError or ValueError for a ``simplify`` that is not a
        number of 0 or more.

    The GIL is released while the work runs.
    """
    name = _model(model)
    rgb = _is_rgb(channel_order)
    level = None if threshold is None else _threshold(threshold)
    count = _threads(threads)
    tolerance = _simplify(simplify)
    array, rgb = _pixels(image, rgb)
    values = _gcontour.curves(array, rgb, count, level, name, tolerance)
    return _made(values, tuple(int(v) for v in array.shape[:2]), name)


def curves_from_probability(probability: Any, *, model: str = "accurate", threshold: Optional[float] = None,
                            simplify: float = 0.0, image: Any = None, channel_order: str = "bgr") -> Curves:
    """The curves of a boundary probability the caller has (H x W, values in [0, 1], H and W 2 or
    more): its contours made as ``boundaries`` makes ``model``'s from its own probability, then
    traced as ``curves`` traces them. With ``image``, the picture the probability is of (H x W,
    as ``boundaries`` takes it), points move to the image's steps as ``curves`` moves them, and
    given ``boundaries(image).probability`` the result is ``curves(image)``'s; without it, every
    point sits at the probability's peak. Raises TypeError or ValueError for an array that is not
    two-dimensional and real, an image of another shape, and as ``curves`` for the options."""
    name = _model(model)
    level = None if threshold is None else _threshold(threshold)
    tolerance = _simplify(simplify)
    rgb = _is_rgb(channel_order)
    array = np.asarray(probability)
    if array.dtype.kind not in "fui" or array.dtype == np.bool_:
        raise TypeError(f"probability must be a real array, got dtype {array.dtype}")
    if array.ndim != 2 or min(array.shape) < 2:
        raise ValueError(f"probability must have shape (H, W) with H and W 2 or more, got {array.shape}")
    plane = np.ascontiguousarray(array, dtype=np.float32)
    pixels = None
    if image is not None:
        pixels, rgb = _pixels(image, rgb)
    values = _gcontour.curves_from_probability(plane, level, name, tolerance, pixels, rgb)
    return _made(values, tuple(int(v) for v in plane.shape), name)
