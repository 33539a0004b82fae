# SPDX-License-Identifier: Apache-2.0
"""A float64 NumPy forward pass of the boundary network from its flat weights (the layout of
src/kernels/boundary_network.h): the reference the library's float32 forms are held to, and that
bench/train_network.py holds against PyTorch when it exports the weights."""
import numpy as np


def _sample(n_out, factor, n_in):
    """Bilinear upsampling by `factor` onto n_out indices from n_in (align_corners=False)."""
    d = np.arange(n_out)
    src = np.maximum((d + 0.5) / factor - 0.5, 0.0)
    i0 = np.minimum(np.floor(src).astype(int), n_in - 1)
    i1 = np.minimum(i0 + 1, n_in - 1)
    w1 = src - np.floor(src)
    return i0, i1, w1


def upsample(plane, factor, rows, cols):
    """plane (h × w) upsampled bilinearly by factor and cut to rows × cols."""
    y0, y1, wy = _sample(rows, factor, plane.shape[0])
    x0, x1, wx = _sample(cols, factor, plane.shape[1])
    top = plane[y0][:, x0] * (1 - wx) + plane[y0][:, x1] * wx
    bottom = plane[y1][:, x0] * (1 - wx) + plane[y1][:, x1] * wx
    return top * (1 - wy)[:, None] + bottom * wy[:, None]


def _pool(x):
    c, h, w = x.shape
    p = np.full((c, h + h % 2, w + w % 2), -np.inf)
    p[:, :h, :w] = x
    return p.reshape(c, (h + 1) // 2, 2, (w + 1) // 2, 2).max(axis=(2, 4))


#: The mirrored margin the network sees around the photo (kNetworkMargin).
MARGIN = 16


def reflect_index(n, margin=MARGIN):
    """The photo's index (of n) each index of the line with its margin shows: mirrored about the
    first and last index, repeatedly where the margin is wider than the photo."""
    i = np.arange(-margin, n + margin)
    if n == 1:
        return np.zeros_like(i)
    period = 2 * (n - 1)
    m = np.mod(i, period)
    return np.where(m < n, m, period - m)


def with_margin(image, margin=MARGIN):
    """The image with its mirrored margin on every side."""
    image = np.asarray(image)
    return image[reflect_index(image.shape[0], margin)][:, reflect_index(image.shape[1], margin)]


def forward(weights, image, channels, blocks, logits=False):
    """The probability (or with logits=True the logit) of every pixel of a BGR uint8 image: the
    network over the image with its margin, cut back to the image."""
    rows0, cols0 = np.asarray(image).shape[:2]
    z = _forward(weights, with_margin(image), channels, blocks)[MARGIN:MARGIN + rows0, MARGIN:MARGIN + cols0]
    return z if logits else 1.0 / (1.0 + np.exp(-z))


def _forward(weights, image, channels, blocks):
    """The fused logit of every pixel of an image as given (no margin)."""
    w = np.asarray(weights, dtype=np.float64)
    at = [0]

    def take(n):
        out = w[at[0]:at[0] + n]
        at[0] += n
        return out

    img = np.asarray(image, dtype=np.float64)
    rows, cols = img.shape[:2]
    c0 = channels[0]
    stem = take(c0 * 48).reshape(c0, 4, 4, 3)
    stem_bias = take(c0)
    h, wd = (rows + 1) // 2, (cols + 1) // 2
    pad = np.zeros((2 * h + 2, 2 * wd + 2, 3))
    pad[1:rows + 1, 1:cols + 1] = img
    x = np.zeros((c0, h, wd))
    for ky in range(4):
        for kx in range(4):
            patch = pad[ky:ky + 2 * h:2, kx:kx + 2 * wd:2, :]
            x += np.einsum("yxc,oc->oyx", patch, stem[:, ky, kx, :])
    x = np.maximum(x + stem_bias[:, None, None], 0.0)
    sides = []
    for s, (c, n) in enumerate(zip(channels, blocks)):
        if s > 0:
            tw = take(c * channels[s - 1]).reshape(c, channels[s - 1])
            tb = take(c)
            x = np.einsum("oc,cyx->oyx", tw, _pool(x)) + tb[:, None, None]
        for _ in range(n):
            dw = take(9 * c).reshape(c, 3, 3)
            db = take(c)
            pw = take(c * c).reshape(c, c)
            pb = take(c)
            hh, ww = x.shape[1:]
            xp = np.zeros((c, hh + 2, ww + 2))
            xp[:, 1:-1, 1:-1] = x
            d = np.zeros_like(x)
            for ky in range(3):
                for kx in range(3):
                    d += dw[:, ky, kx][:, None, None] * xp[:, ky:ky + hh, kx:kx + ww]
            d = np.maximum(d + db[:, None, None], 0.0)
            x = x + np.einsum("oc,cyx->oyx", pw, d) + pb[:, None, None]
        sw = take(c)
        sb = take(1)
        sides.append(np.einsum("c,cyx->yx", sw, x) + sb[0])
    fw = take(len(channels))
    fb = take(1)
    assert at[0] == len(w), "the weights' layout"
    fused = fb[0] + fw[0] * sides[0]
    for s in range(1, len(channels)):
        fused = fused + fw[s] * upsample(sides[s], 2 ** s, h, wd)
    return upsample(fused, 2, rows, cols)
