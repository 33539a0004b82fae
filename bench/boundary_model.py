# SPDX-License-Identifier: Apache-2.0
"""The boundary model's generated header, src/kernels/boundary_model.h: the lightness table of the
8-bit sRGB values and the fitted weights and threshold, written as exact float literals.
bench/fit_boundaries.py calls write_header() after a fit."""
import struct

FEATURES = 8
TERMS = 1 + FEATURES + FEATURES * (FEATURES + 1) // 2


def _f32(v):
    return struct.unpack("<f", struct.pack("<f", float(v)))[0]


def _literal(v):
    v = _f32(v)
    text = "%.9g" % v
    if "e" not in text and "." not in text:
        text += ".0"
    return text + "f"


def lightness_table():
    """CIE lightness (0 to 100) of each 8-bit sRGB value taken as a grey, in double precision."""
    table = []
    for v in range(256):
        c = v / 255.0
        linear = c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
        d = 6.0 / 29.0
        f = linear ** (1.0 / 3.0) if linear > d ** 3 else linear / (3 * d * d) + 4.0 / 29.0
        table.append(116.0 * f - 16.0)
    return table


def write_header(path, weights, threshold, note):
    weights = [float(w) for w in weights]
    assert len(weights) == TERMS
    lines = [
        "// SPDX-License-Identifier: Apache-2.0",
        "// The boundary model, written by bench/boundary_model.py (" + note + "): the lightness of",
        "// each 8-bit sRGB value, the logistic model's weights over the features of src/kernels/boundary.h",
        "// (bias, the features, their products f_i·f_j for i ≤ j) and the default threshold.",
        "#pragma once",
        "",
        '#include "runtime/launch.h"',
        "",
        "constexpr int kBoundaryFeatures = %d;" % FEATURES,
        "constexpr int kBoundaryTerms = %d;" % TERMS,
        "constexpr float kBoundaryThreshold = %s;" % _literal(threshold),
        "",
        "GC_CONSTANT_ARRAY float kBoundaryLightness[256] = {",
    ]
    table = [_literal(v) for v in lightness_table()]
    for i in range(0, 256, 8):
        lines.append("    " + ", ".join(table[i:i + 8]) + ",")
    lines.append("};")
    lines.append("")
    lines.append("GC_CONSTANT_ARRAY float kBoundaryWeights[kBoundaryTerms] = {")
    w = [_literal(v) for v in weights]
    for i in range(0, TERMS, 4):
        lines.append("    " + ", ".join(w[i:i + 4]) + ",")
    lines.append("};")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def _read_array(path, name):
    text = open(path).read()
    body = text[text.index(name):]
    body = body[body.index("{") + 1:body.index("}")]
    return [float(v.strip().rstrip("f")) for v in body.split(",") if v.strip()]


def read_weights(path):
    """The weights of a header written by write_header()."""
    return _read_array(path, "kBoundaryWeights[kBoundaryTerms]")


def read_threshold(path):
    """The default threshold of a header written by write_header()."""
    text = open(path).read()
    line = text[text.index("kBoundaryThreshold = "):]
    return float(line[len("kBoundaryThreshold = "):line.index(";")].rstrip("f"))
