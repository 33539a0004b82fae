# SPDX-License-Identifier: Apache-2.0
"""Synthetic pictures with exact boundaries: what the boundary network trains on beside photos
(bench/train_network.py), what the tests check both models on (test_pictures.py), and what the
picture benchmark prints coverage for (bench/picture_bench.py).

A picture is drawn four (or two, when large) times finer than its pixels and averaged down, so
its edges are anti-aliased as a camera or a renderer leaves them. Its truth is exact: a pixel is a
boundary pixel when a region's edge passes through it (at the fine resolution), or, for a line
drawing, when the line's centre passes through it: a line up to 5 pixels wide is one boundary.
`care` says where the truth holds: everywhere, except inside a photo pasted on a canvas, whose
own boundaries only people have drawn.

    pic = pictures.random_picture(rng, 320, 320)                  # any class, for training
    pic = pictures.picture("shapes", rng, 320, 320)               # one class
    for case in pictures.SUITE: pic = case.make()                 # the fixed cases of the tests
    pictures.coverage(contours == 0, pic), pictures.stray(contours == 0, pic)

Images are BGR uint8, as OpenCV reads them.
"""
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np

#: How near (pixels) a contour pixel must be to a true boundary pixel to count for it.
RADIUS = 2.0

#: The classes random_picture draws from, with their weights.
CLASSES = {
    "shapes": 4.0,
    "colours": 2.0,
    "chessboard": 1.0,
    "grid": 0.5,
    "text": 1.0,
    "lines": 1.5,
    "blurred": 1.5,
    "noisy": 1.5,
    "scale": 1.5,
    "ramp": 1.0,
    "canvas": 2.0,
}


@dataclass
class Picture:
    image: np.ndarray  # H × W × 3 uint8, BGR
    truth: np.ndarray  # H × W bool: the boundary pixels
    care: np.ndarray  # H × W bool: where truth is exact
    label: Optional[np.ndarray] = None  # H × W float32 for training: truth, or a photo's own label


def _cv2():
    import cv2

    return cv2


# ----------------------------------------------------------------------------------------------
# Drawing at the fine resolution


class Canvas:
    """A picture drawn at `fine` times its resolution: colour (float32 BGR), the regions' ids and
    the centre lines of line drawings; `finish` averages it down and finds the truth."""

    def __init__(self, rows, cols, background, fine=None):
        self.rows, self.cols = rows, cols
        self.fine = fine or (4 if rows * cols <= 700 * 700 else 2)
        f = self.fine
        self.colour = np.empty((rows * f, cols * f, 3), np.float32)
        self.colour[:] = np.asarray(background, np.float32)
        self.region = np.zeros((rows * f, cols * f), np.int32)
        self.lines = np.zeros((rows * f, cols * f), np.uint8)
        self.next_region = 1

    def _points(self, pts):
        # A point (x, y) in pixels, with the centre of the top-left pixel at (0, 0), in the fine
        # grid's fixed-point coordinates (8 fractional bits) for cv2's shift argument.
        f = self.fine
        p = (np.asarray(pts, np.float64) + 0.5) * f - 0.5
        return np.round(p * 256).astype(np.int32)

    def fill(self, pts, colour):
        """A filled polygon (its vertices in pixels) of one colour, a region of its own: the fine
        samples whose centres it holds (even-odd rule). cv2.fillPoly would widen it by half a fine
        sample up and down."""
        f = self.fine
        p = (np.asarray(pts, np.float64) + 0.5) * f - 0.5
        x0, y0 = p[:, 0], p[:, 1]
        x1, y1 = np.roll(x0, -1), np.roll(y0, -1)
        top = max(0, int(np.ceil(p[:, 1].min())))
        bottom = min(self.colour.shape[0] - 1, int(np.floor(p[:, 1].max())))
        if bottom < top:
            return
        y = np.arange(top, bottom + 1, dtype=np.float64)[:, None]
        # Edges crossing each sample row (half-open in y, so a vertex on a row counts once).
        crosses = (y0 <= y) != (y1 <= y)
        with np.errstate(divide="ignore", invalid="ignore"):
            x = x0 + (y - y0) * (x1 - x0) / (y1 - y0)
        rows, edges = np.nonzero(crosses)
        cols = self.colour.shape[1]
        at = np.clip(np.ceil(x[rows, edges]), 0, cols).astype(np.int64)  # first sample right of it
        n = bottom - top + 1
        toggles = np.bincount(rows * (cols + 1) + at, minlength=n * (cols + 1)).reshape(n, cols + 1)
        inside = (np.cumsum(toggles[:, :cols], axis=1) & 1).astype(bool)
        self.colour[top:bottom + 1][inside] = np.asarray(colour, np.float32)
        self.region[top:bottom + 1][inside] = self.next_region
        self.next_region += 1

    def line(self, pts, width, colour, closed=False):
        """A polyline `width` pixels wide; its centre line is the boundary."""
        cv2 = _cv2()
        p = [self._points(pts).reshape(-1, 1, 2)]
        thick = max(1, int(round(width * self.fine)))
        cv2.polylines(self.colour, p, closed, tuple(float(c) for c in colour), thick, cv2.LINE_8, shift=8)
        # The line is painted over the regions: their edges under it are not boundaries.
        cv2.polylines(self.region, p, closed, -1, thick, cv2.LINE_8, shift=8)
        cv2.polylines(self.lines, p, closed, 1, 1, cv2.LINE_8, shift=8)

    def text(self, text, origin, scale, width, colour, font=0):
        """Stroke-font text (cv2's Hershey fonts): each stroke's centre line is the boundary."""
        cv2 = _cv2()
        f = self.fine
        org = (int(round((origin[0] + 0.5) * f)), int(round((origin[1] + 0.5) * f)))
        thick = max(1, int(round(width * f)))
        cv2.putText(self.colour, text, org, font, scale * f, tuple(float(c) for c in colour), thick, cv2.LINE_8)
        cv2.putText(self.region, text, org, font, scale * f, -1, thick, cv2.LINE_8)
        cv2.putText(self.lines, text, org, font, scale * f, 1, 1, cv2.LINE_8)

    def finish(self, blur=0.0, noise=0.0, rng=None, shading=None, jpeg=None):
        """The picture: averaged down (anti-aliased), then blurred (sigma in pixels), shaded (a
        multiplicative H × W field), with Gaussian noise and JPEG coding; truth from the regions'
        edges and the lines' centres."""
        cv2 = _cv2()
        f, rows, cols = self.fine, self.rows, self.cols
        image = cv2.resize(self.colour, (cols, rows), interpolation=cv2.INTER_AREA)  # f × f means
        if blur > 0:
            image = cv2.GaussianBlur(image, (0, 0), blur, borderType=cv2.BORDER_REFLECT)
        if shading is not None:
            image = image * shading[..., None]
        if noise > 0:
            image = image + rng.normal(0.0, noise, image.shape)
        image = np.clip(np.round(image), 0, 255).astype(np.uint8)
        if jpeg:
            ok, data = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, int(jpeg)])
            image = cv2.imdecode(data, cv2.IMREAD_COLOR)
        r = self.region
        edge = np.zeros(r.shape, bool)
        # An edge between two fine samples of different regions marks the first of them: a pixel
        # is a boundary pixel when an edge runs through it. Lines (-1) have no edges of their own.
        right = (r[:, :-1] != r[:, 1:]) & (r[:, :-1] >= 0) & (r[:, 1:] >= 0)
        down = (r[:-1, :] != r[1:, :]) & (r[:-1, :] >= 0) & (r[1:, :] >= 0)
        edge[:, :-1] |= right
        edge[:-1, :] |= down
        edge |= self.lines > 0
        truth = cv2.resize(edge.astype(np.float32), (cols, rows), interpolation=cv2.INTER_AREA) > 0
        care = np.ones((rows, cols), bool)
        return Picture(image, truth, care, truth.astype(np.float32))


# ----------------------------------------------------------------------------------------------
# Colours


def luma(bgr):
    c = np.asarray(bgr, np.float64)
    return 0.114 * c[..., 0] + 0.587 * c[..., 1] + 0.299 * c[..., 2]


def grey_pair(rng, low=12):
    """Two grey levels differing by at least `low`, pure black and white often among them."""
    while True:
        u = rng.random()
        if u < 0.3:
            a, b = (0.0, 255.0) if rng.random() < 0.5 else (255.0, 0.0)
        elif u < 0.6:
            a = 0.0 if rng.random() < 0.5 else 255.0
            b = rng.uniform(0, 255)
        else:
            a, b = rng.uniform(0, 255, 2)
        if abs(a - b) >= low:
            return (a, a, a), (b, b, b)


def saturated(rng):
    """A pure or saturated colour: a corner of the colour cube, or a full hue at full value."""
    if rng.random() < 0.5:
        corner = rng.integers(0, 2, 3) * 255.0
        return tuple(corner)
    hue = rng.uniform(0, 6)
    c = np.clip(np.abs(((hue + np.array([4.0, 2.0, 0.0])) % 6) - 3) - 1, 0, 1)  # B, G, R of a hue
    return tuple(255.0 * c)


def isoluminant(rng, colour):
    """A colour of the same luma as `colour` (within a level), and of another hue."""
    target = luma(colour)
    for _ in range(50):
        c = rng.uniform(0, 255, 3)
        # Move along the luma direction to the target, keeping the hue's chroma.
        c = c + (target - luma(c))
        if np.all(c >= 0) and np.all(c <= 255) and np.abs(c - np.asarray(colour)).max() > 40:
            return tuple(c)
    return tuple(255.0 - np.asarray(colour))


def colour_pair(rng, low=12):
    """Two colours for neighbouring regions: grey, saturated, isoluminant or any."""
    u = rng.random()
    if u < 0.4:
        return grey_pair(rng, low)
    while True:
        if u < 0.6:
            a, b = saturated(rng), saturated(rng)
        elif u < 0.75:
            a = saturated(rng) if rng.random() < 0.5 else tuple(rng.uniform(0, 255, 3))
            b = isoluminant(rng, a)
        else:
            a, b = tuple(rng.uniform(0, 255, 3)), tuple(rng.uniform(0, 255, 3))
        if np.abs(np.subtract(a, b)).max() >= low:
            return a, b


# ----------------------------------------------------------------------------------------------
# Shapes


def polygon(rng, cx, cy, radius, corners=None):
    """A star-shaped polygon about (cx, cy): corners at random angles and radii."""
    n = corners or int(rng.integers(3, 9))
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = radius * rng.uniform(0.5, 1.0, n)
    return np.stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)], axis=1)


def ellipse(cx, cy, a, b, angle=0.0, n=None):
    n = n or int(max(24, min(2000, 2 * np.pi * max(a, b) / 1.5)))
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    x, y = a * np.cos(t), b * np.sin(t)
    c, s = np.cos(angle), np.sin(angle)
    return np.stack([cx + c * x - s * y, cy + s * x + c * y], axis=1)


def rectangle(cx, cy, w, h, angle=0.0):
    x = np.array([-w, w, w, -w]) / 2
    y = np.array([-h, -h, h, h]) / 2
    c, s = np.cos(angle), np.sin(angle)
    return np.stack([cx + c * x - s * y, cy + s * x + c * y], axis=1)


def disk(radius, fg, bg):
    """A grey disk of `radius` (level fg) on a grey ground (bg), its centre off the pixel grid:
    (image, centre x, centre y), in pixels with the centre of the top-left pixel at (0, 0)."""
    rows = int(2 * radius + 60)
    cols = rows + 20
    cx, cy = cols / 2 + 0.25, rows / 2 - 0.4
    c = Canvas(rows, cols, (bg,) * 3)
    c.fill(ellipse(cx, cy, radius, radius), (fg,) * 3)
    return c.finish().image, cx, cy


def random_shape(rng, cx, cy, size):
    u = rng.random()
    angle = rng.uniform(0, np.pi)
    if u < 0.35:
        return polygon(rng, cx, cy, size)
    if u < 0.7:
        return ellipse(cx, cy, size * rng.uniform(0.4, 1.0), size * rng.uniform(0.4, 1.0), angle)
    return rectangle(cx, cy, 2 * size * rng.uniform(0.4, 1.0), 2 * size * rng.uniform(0.4, 1.0), angle)


def _shapes(rng, rows, cols, count, size_range, low=12):
    bg, _ = colour_pair(rng, low)
    canvas = Canvas(rows, cols, bg)
    used = [bg]
    for _ in range(count):
        # Each shape differs by `low` from every colour before it, so that each edge is seen.
        for _ in range(20):
            _, colour = colour_pair(rng, low)
            if all(np.abs(np.subtract(colour, u)).max() >= low for u in used):
                break
        else:
            continue
        size = rng.uniform(*size_range) * min(rows, cols)
        canvas.fill(random_shape(rng, rng.uniform(0, cols), rng.uniform(0, rows), size), colour)
        used.append(colour)
    return canvas


def shapes(rng, rows, cols):
    """Filled polygons, ellipses and turned rectangles at any contrast, in both polarities."""
    return _shapes(rng, rows, cols, int(rng.integers(1, 6)), (0.08, 0.4)).finish()


def colours(rng, rows, cols):
    """Shapes of saturated and isoluminant colours on each other."""
    a = saturated(rng)
    canvas = Canvas(rows, cols, a)
    for _ in range(int(rng.integers(1, 5))):
        b = isoluminant(rng, a) if rng.random() < 0.5 else saturated(rng)
        if np.abs(np.subtract(a, b)).max() < 40:
            b = tuple(255.0 - np.asarray(a))
        size = rng.uniform(0.1, 0.4) * min(rows, cols)
        canvas.fill(random_shape(rng, rng.uniform(0, cols), rng.uniform(0, rows), size), b)
        a = b
    return canvas.finish()


def chessboard(rng, rows, cols, cell=None, angle=None, pair=None, origin=None):
    """A chessboard of cells `cell` pixels wide, turned by `angle` (radians) about `origin` (a
    corner of four cells, in pixels; the picture's centre by default)."""
    cell = cell or rng.uniform(6, 60)
    angle = rng.uniform(0, np.pi / 2) if angle is None else angle
    a, b = pair or grey_pair(rng, 40)
    canvas = Canvas(rows, cols, a)
    c, s = np.cos(angle), np.sin(angle)
    reach = int(np.hypot(rows, cols) / cell) + 2
    cx, cy = origin if origin is not None else (cols / 2, rows / 2)
    for i in range(-reach, reach):
        for j in range(-reach, reach):
            if (i + j) % 2:
                continue
            x = np.array([i, i + 1, i + 1, i]) * cell
            y = np.array([j, j, j + 1, j + 1]) * cell
            canvas.fill(np.stack([cx + c * x - s * y, cy + s * x + c * y], axis=1), b)
    return canvas.finish()


def grid(rng, rows, cols):
    """Grid lines 1 to 5 pixels wide on a plain ground: a line drawing."""
    a, b = colour_pair(rng, 40)
    canvas = Canvas(rows, cols, a)
    step = rng.uniform(12, 80)
    width = rng.uniform(1, 5)
    off = rng.uniform(0, step, 2)
    for x in np.arange(off[0], cols, step):
        canvas.line([(x, -10), (x, rows + 10)], width, b)
    for y in np.arange(off[1], rows, step):
        canvas.line([(-10, y), (cols + 10, y)], width, b)
    return canvas.finish()


def text(rng, rows, cols):
    """Lines of stroke-font text, strokes 1 to 5 pixels wide."""
    cv2 = _cv2()
    a, b = colour_pair(rng, 40)
    canvas = Canvas(rows, cols, a)
    letters = "ABCDEFGHJKLMNPRSTUVWXYZabcdefghkmnopqrstuvwxyz0123456789"
    y = rng.uniform(10, 40)
    while y < rows + 20:
        scale = rng.uniform(0.6, 3.0)
        width = float(np.clip(rng.uniform(1, 5), 1, 2.2 * scale))
        word = "".join(rng.choice(list(letters), int(rng.integers(3, 12))))
        font = int(rng.choice([cv2.FONT_HERSHEY_SIMPLEX, cv2.FONT_HERSHEY_DUPLEX, cv2.FONT_HERSHEY_COMPLEX,
                               cv2.FONT_HERSHEY_PLAIN, cv2.FONT_HERSHEY_TRIPLEX]))
        canvas.text(word, (rng.uniform(-20, cols * 0.5), y), scale, width, b, font)
        y += 30 * scale + rng.uniform(4, 30)
    return canvas.finish()


def lines(rng, rows, cols):
    """A line drawing: straight lines, polylines and circles 1 to 5 pixels wide."""
    a, b = colour_pair(rng, 40)
    canvas = Canvas(rows, cols, a)
    for _ in range(int(rng.integers(2, 10))):
        width = rng.uniform(1, 5)
        u = rng.random()
        if u < 0.4:
            canvas.line(rng.uniform(-0.1, 1.1, (2, 2)) * (cols, rows), width, b)
        elif u < 0.7:
            canvas.line(rng.uniform(0, 1, (int(rng.integers(3, 7)), 2)) * (cols, rows), width, b)
        else:
            r = rng.uniform(8, 0.5 * min(rows, cols))
            canvas.line(ellipse(rng.uniform(0, cols), rng.uniform(0, rows), r, r * rng.uniform(0.5, 1)),
                        width, b, closed=True)
    return canvas.finish()


def blurred(rng, rows, cols, sigma=None):
    """Shapes blurred by a Gaussian of sigma up to 4 pixels."""
    sigma = rng.uniform(0.7, 4.0) if sigma is None else sigma
    return _shapes(rng, rows, cols, int(rng.integers(1, 4)), (0.12, 0.4), low=40).finish(blur=sigma)


def noisy(rng, rows, cols):
    """Shapes under Gaussian noise of up to a fifth of their weakest step (at most 20 levels), some
    JPEG-coded."""
    low = 40.0
    canvas = _shapes(rng, rows, cols, int(rng.integers(1, 4)), (0.12, 0.4), low=low)
    sigma = rng.uniform(2, min(20.0, low / 5 * 2))
    return canvas.finish(blur=rng.uniform(0, 1.2), noise=sigma, rng=rng,
                         jpeg=rng.uniform(40, 95) if rng.random() < 0.4 else None)


def scale(rng, rows, cols):
    """One shape far larger than the picture (a gentle curve or a straight step across it), or
    tiny ones."""
    if rng.random() < 0.5:
        bg, fg = colour_pair(rng, 20)
        canvas = Canvas(rows, cols, bg)
        size = rng.uniform(2, 10) * max(rows, cols)
        angle = rng.uniform(0, 2 * np.pi)
        # The shape's edge passes within 0.4 of the picture's side of its centre.
        d = size + rng.uniform(-0.4, 0.4) * min(rows, cols)
        cx, cy = cols / 2 + d * np.cos(angle), rows / 2 + d * np.sin(angle)
        shape = ellipse(cx, cy, size, size) if rng.random() < 0.5 else rectangle(cx, cy, 2 * size, 2 * size, angle)
        canvas.fill(shape, fg)
        return canvas.finish()
    return _shapes(rng, rows, cols, int(rng.integers(4, 20)), (0.01, 0.04), low=40).finish()


def ramp(rng, rows, cols):
    """Linear and radial ramps, smooth shading and vignettes: no boundary."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float32)
    a, b = np.asarray(colour_pair(rng, 0), np.float32)
    u = rng.random()
    if u < 0.4:
        t = (x * np.cos(rng.uniform(0, 2 * np.pi)) + y * np.sin(rng.uniform(0, 2 * np.pi)))
    elif u < 0.7:
        t = np.hypot(x - rng.uniform(0, cols), y - rng.uniform(0, rows))
    else:
        k = rng.uniform(0.5, 3.0, 2) * 2 * np.pi / np.array([cols, rows])
        t = np.sin(x * k[0] + rng.uniform(0, 6)) * np.cos(y * k[1] + rng.uniform(0, 6))
    t = (t - t.min()) / max(1e-6, float(t.max() - t.min()))
    image = a + t[..., None] * (b - a)
    if rng.random() < 0.3:
        image = image + rng.normal(0, rng.uniform(1, 6), image.shape)
    image = np.clip(np.round(image), 0, 255).astype(np.uint8)
    nothing = np.zeros((rows, cols), bool)
    return Picture(image, nothing, np.ones((rows, cols), bool), nothing.astype(np.float32))


def canvas(rng, rows, cols, photo=None, label=None, colour=None, visible=24):
    """A photo (BGR uint8, with its boundary label) pasted on a plain canvas, as letterboxes and
    product shots are: the photo's frame is a boundary; inside it, the photo's own label."""
    cv2 = _cv2()
    if photo is None:
        inner = shapes(rng, max(8, rows // 2), max(8, cols // 2))
        photo, label = inner.image, inner.label
    if colour is None:
        u = rng.random()
        colour = (0, 0, 0) if u < 0.4 else (255, 255, 255) if u < 0.6 else tuple(rng.uniform(0, 255, 3))
    ph, pw = photo.shape[:2]
    f = min(rng.uniform(0.4, 0.95) * rows / ph, rng.uniform(0.4, 0.95) * cols / pw)
    h, w = max(4, int(ph * f)), max(4, int(pw * f))
    # Letterboxes reach the picture's edge on two sides; product shots have canvas all round.
    y0 = int(rng.integers(0, rows - h + 1))
    x0 = int(rng.integers(0, cols - w + 1))
    if rng.random() < 0.5:
        if rng.random() < 0.5:
            x0, w = 0, cols
            h = min(int(rows * rng.uniform(0.5, 0.9)), max(4, int(ph * cols / pw * rng.uniform(0.7, 1.0))))
            y0 = (rows - h) // 2
        else:
            y0, h = 0, rows
            w = min(int(cols * rng.uniform(0.5, 0.9)), max(4, int(pw * rows / ph * rng.uniform(0.7, 1.0))))
            x0 = (cols - w) // 2
    image = np.empty((rows, cols, 3), np.uint8)
    image[:] = np.clip(np.round(np.asarray(colour, np.float64)), 0, 255).astype(np.uint8)
    image[y0:y0 + h, x0:x0 + w] = cv2.resize(photo, (w, h), interpolation=cv2.INTER_AREA)
    lab = np.zeros((rows, cols), np.float32)
    lab[y0:y0 + h, x0:x0 + w] = cv2.resize(label.astype(np.float32), (w, h), interpolation=cv2.INTER_NEAREST)
    frame = np.zeros((rows, cols), bool)
    frame[y0:y0 + h, x0:x0 + w] = True
    # The photo's outermost pixels, where they meet the canvas (not the picture's edge).
    inner = np.zeros_like(frame)
    inner[y0 + (y0 > 0):y0 + h - (y0 + h < rows), x0 + (x0 > 0):x0 + w - (x0 + w < cols)] = True
    ring = frame & ~inner
    # The frame is a boundary where the photo's edge differs from the canvas by `visible` levels;
    # where the photo is as dark as a black canvas, say, nobody sees one, and nothing is asked.
    step = np.abs(image.astype(np.int16) - np.round(np.asarray(colour, np.float64)).astype(np.int16))
    seen = cv2.blur(step.max(axis=2).astype(np.float32), (3, 3)) >= visible
    truth = ring & seen
    lab[truth] = 1.0
    hidden = cv2.dilate((ring & ~seen).astype(np.uint8), np.ones((5, 5), np.uint8)) > 0
    lab[hidden & ~truth] = 0.15  # neither boundary nor not, for training
    # Inside the photo only the frame's neighbourhood is exact: a band of 3 pixels along it.
    band = cv2.erode(inner.astype(np.uint8), np.ones((7, 7), np.uint8), borderType=cv2.BORDER_REPLICATE) > 0
    care = ~band & ~hidden
    return Picture(image, truth, care, lab)


GENERATORS: dict = {
    "shapes": shapes,
    "colours": colours,
    "chessboard": chessboard,
    "grid": grid,
    "text": text,
    "lines": lines,
    "blurred": blurred,
    "noisy": noisy,
    "scale": scale,
    "ramp": ramp,
    "canvas": canvas,
}


def picture(kind, rng, rows, cols, **kwargs) -> Picture:
    return GENERATORS[kind](rng, rows, cols, **kwargs)


def random_picture(rng, rows, cols, photo_source=None) -> Picture:
    """A picture of a class drawn by CLASSES' weights; `photo_source(rng)`, when given, supplies the
    (photo, label) that canvases frame."""
    names = list(CLASSES)
    p = np.array([CLASSES[n] for n in names])
    kind = names[int(rng.choice(len(names), p=p / p.sum()))]
    if kind == "canvas" and photo_source is not None:
        photo, label = photo_source(rng)
        return canvas(rng, rows, cols, photo, label)
    return picture(kind, rng, rows, cols)


# ----------------------------------------------------------------------------------------------
# Scoring a contour map against a picture


def dense_polylines(curves):
    """Every curve's polyline (a gcontour.Curves) sampled every quarter pixel, (K, 2)."""
    out = [np.zeros((0, 2))]
    for i, c in enumerate(curves):
        c = c.astype(np.float64)
        if curves.closed[i]:
            c = np.vstack([c, c[:1]])
        out.append(c[:1])
        for a, b in zip(c[:-1], c[1:]):
            n = max(2, int(np.ceil(np.hypot(*(b - a)) * 4)) + 1)
            out.append(a + np.linspace(0, 1, n)[1:, None] * (b - a))
    return np.vstack(out)


def nearest(points, to):
    """The distance from each of `points` (P, 2) to the nearest of `to` (Q, 2)."""
    best = np.full(len(points), np.inf)
    for start in range(0, len(to), 4096):
        chunk = to[start:start + 4096]
        d = np.hypot(points[:, None, 0] - chunk[None, :, 0], points[:, None, 1] - chunk[None, :, 1])
        best = np.minimum(best, d.min(axis=1))
    return best


def _distance_to(mask):
    """Each pixel's distance (pixels) to the nearest True pixel of mask (inf when there is none)."""
    cv2 = _cv2()
    if not mask.any():
        return np.full(mask.shape, np.inf, np.float32)
    return cv2.distanceTransform((~mask).astype(np.uint8), cv2.DIST_L2, cv2.DIST_MASK_PRECISE)


def coverage(contour, pic: Picture, radius=RADIUS):
    """The fraction of the true boundary pixels (where truth is exact) with a contour pixel within
    `radius`; 1 when there is no boundary."""
    truth = pic.truth & pic.care
    if not truth.any():
        return 1.0
    near = _distance_to(contour.astype(bool)) <= radius
    return float((near & truth).sum() / truth.sum())


def stray(contour, pic: Picture, radius=RADIUS):
    """Contour pixels (where truth is exact) farther than `radius` from every true boundary pixel,
    per true boundary pixel; their count when there is no boundary."""
    truth = pic.truth & pic.care
    far = (_distance_to(pic.truth) > radius) & pic.care & contour.astype(bool)
    return float(far.sum() / max(1, truth.sum())) if truth.any() else float(far.sum())


# ----------------------------------------------------------------------------------------------
# The fixed suite: the cases the tests and the picture benchmark check


@dataclass
class Case:
    name: str
    group: str
    make: Callable[[], Picture] = field(repr=False)
    min_contrast: float = 255.0  # the weakest step's contrast (grey levels)
    # What the fast model (gradients of lightness and colour) is held to here: the goal's cover,
    # and nothing on line drawings, whose lines it sees as two edges (None: cover and stray not
    # held).
    fast_cover: Optional[float] = 0.9


def _square(rows, cols, side, fg, bg, angle=0.0, blur=0.0, noise=0.0, seed=0):
    c = Canvas(rows, cols, bg)
    c.fill(rectangle(cols / 2 - 0.3, rows / 2 + 0.2, side, side, angle), fg)
    return c.finish(blur=blur, noise=noise, rng=np.random.default_rng(seed))


def _disk(rows, cols, radius, fg, bg):
    c = Canvas(rows, cols, bg)
    c.fill(ellipse(cols / 2 + 0.25, rows / 2 - 0.4, radius, radius), fg)
    return c.finish()


def _grey(v):
    return (v, v, v)


def _photo_on(colour):
    """A photo (OpenCV's fruits sample, reduced) on a canvas of `colour`, letterboxed."""
    def make():
        cv2 = _cv2()
        import os

        path = os.path.join(SAMPLES, "fruits.jpg")
        photo = cv2.imread(path, cv2.IMREAD_COLOR)
        if photo is None:
            raise FileNotFoundError(path)
        photo = cv2.resize(photo, (256, 240), interpolation=cv2.INTER_AREA)
        pic = canvas(np.random.default_rng(7), 300, 400, photo, np.zeros(photo.shape[:2], np.float32), colour)
        return pic
    return make


#: Where Debian's opencv-doc puts OpenCV's sample images.
SAMPLES = "/usr/share/doc/opencv-doc/examples/data"


def _lines_case():
    c = Canvas(200, 260, _grey(255))
    for k, width in enumerate([1, 2, 3, 4, 5]):
        y = 20 + 36 * k
        c.line([(15, y), (245, y + 10 * (k % 2))], width, _grey(0))
    c.line(ellipse(130, 100, 60, 40), 2, _grey(0), closed=True)
    return c.finish()


def _text_case():
    cv2 = _cv2()
    c = Canvas(120, 320, _grey(255))
    c.text("Contours 42", (10, 50), 1.4, 3, _grey(0), cv2.FONT_HERSHEY_SIMPLEX)
    c.text("edge maps", (10, 100), 1.0, 2, (40, 40, 200), cv2.FONT_HERSHEY_DUPLEX)
    return c.finish()


def _grid_case():
    c = Canvas(200, 240, _grey(255))
    for x in np.arange(20, 240, 40):
        c.line([(x, -5), (x, 205)], 2, (200, 80, 0))
    for y in np.arange(20, 200, 40):
        c.line([(-5, y), (245, y)], 2, (200, 80, 0))
    return c.finish()


def _ramp_case(kind):
    def make():
        y, x = np.mgrid[0:200, 0:300].astype(np.float32)
        if kind == "linear":
            t = x / 299.0
            image = np.repeat((t * 255)[..., None], 3, axis=2)
        else:  # shading: a smooth light falling on a plain colour
            t = 0.35 + 0.65 * np.exp(-((x - 90) ** 2 + (y - 60) ** 2) / (2 * 110.0**2))
            image = t[..., None] * np.array([60, 140, 220], np.float32)
        image = np.clip(np.round(image), 0, 255).astype(np.uint8)
        nothing = np.zeros((200, 300), bool)
        return Picture(image, nothing, np.ones_like(nothing))
    return make


def _flat_case():
    image = np.full((160, 200, 3), 128, np.uint8)
    nothing = np.zeros((160, 200), bool)
    return Picture(image, nothing, np.ones_like(nothing))


SUITE = [
    # Steps of every contrast, both polarities, pure black and white.
    Case("black square on white", "steps", lambda: _square(300, 400, 200, _grey(0), _grey(255))),
    Case("white square on black", "steps", lambda: _square(300, 400, 200, _grey(255), _grey(0))),
    Case("black disk on white", "steps", lambda: _disk(300, 400, 90, _grey(0), _grey(255))),
    Case("turned square 40 on 0", "steps", lambda: _square(300, 400, 180, _grey(40), _grey(0), angle=0.4), 40),
    Case("square 0 on 40", "steps", lambda: _square(240, 320, 150, _grey(0), _grey(40)), 40),
    Case("square 100 on 150", "steps", lambda: _square(240, 320, 150, _grey(100), _grey(150)), 50),
    Case("square 128 on 200", "steps", lambda: _square(240, 320, 150, _grey(128), _grey(200)), 72),
    Case("square 40 on 90", "steps", lambda: _square(240, 320, 150, _grey(40), _grey(90)), 50),
    Case("square 215 on 255", "steps", lambda: _square(240, 320, 150, _grey(215), _grey(255)), 40),
    # Colours.
    Case("blue on yellow", "colours", lambda: _square(240, 320, 150, (255, 0, 0), (0, 255, 255))),
    Case("red disk on green", "colours", lambda: _disk(240, 320, 70, (0, 0, 255), (0, 255, 0))),
    Case("isoluminant red on green", "colours",
         lambda: _square(240, 320, 150, (60, 60, 200), (60, 125, 90), angle=0.2), 50),
    # Graphics.
    # Cells of 40 pixels whose edges lie between pixels: only 0 and 255, as graphics draw them.
    Case("chessboard 0/255", "graphics", lambda: chessboard(None, 240, 320, cell=40, angle=0.0,
                                                            pair=(_grey(0), _grey(255)), origin=(-0.5, -0.5))),
    Case("turned chessboard", "graphics", lambda: chessboard(None, 240, 320, cell=32, angle=0.5,
                                                             pair=(_grey(30), _grey(220)))),
    Case("grid of 2 px lines", "graphics", _grid_case, fast_cover=None),
    Case("lines 1 to 5 px", "graphics", _lines_case, fast_cover=None),
    Case("text", "graphics", _text_case, fast_cover=None),
    # Blur and noise.
    Case("square blurred sigma 2", "blur and noise", lambda: _square(240, 320, 150, _grey(0), _grey(255), blur=2.0)),
    Case("square blurred sigma 4", "blur and noise", lambda: _square(240, 320, 150, _grey(0), _grey(255), blur=4.0)),
    Case("noisy square (sigma 12)", "blur and noise",
         lambda: _square(240, 320, 150, _grey(60), _grey(190), angle=0.3, noise=12.0, seed=3), 130),
    # Scale.
    Case("small picture 64 x 48", "scale", lambda: _square(48, 64, 24, _grey(0), _grey(255))),
    Case("large square 2000 x 2000", "scale", lambda: _square(2000, 2000, 1200, _grey(0), _grey(255), angle=0.1)),
    # Canvases.
    Case("photo on black", "canvases", _photo_on((0, 0, 0))),
    Case("photo on white", "canvases", _photo_on((255, 255, 255))),
    Case("photo on blue", "canvases", _photo_on((160, 60, 20))),
    # No boundary.
    Case("linear ramp", "no boundary", _ramp_case("linear")),
    Case("shading", "no boundary", _ramp_case("shading")),
    Case("flat grey", "no boundary", _flat_case),
]

SUITE_BY_NAME = {case.name: case for case in SUITE}
