#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Our boundary network (the "accurate" model of gcontour.boundaries) against other runtimes:
its speed and its output beside ONNX Runtime, OpenCV's dnn and, where it imports, PyTorch.

    .venv/bin/python bench/network_peers.py [--threads N] [--sizes WxH,...] [--repeats K]

The script exports the shipped weights (src/kernels/boundary_network_weights.h) to an ONNX graph
itself, with the onnx package's helper API and no PyTorch, layer by layer as the float64 NumPy
reference python/tests/network_reference.py computes them. It first checks that graph against the
reference and against the library on a small image, then times, per size, in one process and
round-robin (medians of --repeats runs, one thread by default):

- ours: the library's network alone (the binding's private _network_probability), else
  gcontour.boundaries, which also suppresses, follows and thins the contours (labelled so);
- ONNX Runtime and OpenCV's dnn running the exported graph; PyTorch, built from the same
  weights with torch.nn.functional, only where `import torch` works.

Each peer is timed from the uint8 BGR photo to the probability, as ours is: the 16-pixel mirrored
margin and the float planes are made in NumPy, the graph is run, the margin is cut off. The graph
is built for each size (static shapes). Printed per size: each runtime's median, its ratio to ours
and the largest difference of its probability from ours; then our multiply-adds per pixel and per
image, the rate achieved and its share of one core's peak, measured by a small FMA loop compiled
here with the system's C compiler. The last lines, one per size, read
`onnxruntime WxH: ours A ms, onnxruntime B ms, ratio B/A`.

onnx and onnxruntime are benchmark-only dependencies (the `bench` extra of pyproject.toml), never
the package's: `.venv/bin/python -m pip install onnx onnxruntime`.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))
import network_reference  # noqa: E402
from network_reference import MARGIN  # noqa: E402
from train_network import ARCH, HEADER, macs_per_pixel, read_header  # noqa: E402

PHOTO = "/usr/share/doc/opencv-doc/examples/data/fruits.jpg"
OPSET = 13
CHECK_SIZE = (56, 40)  # width, height of the correctness check's image


# ----------------------------------------------------------------------------------------------
# The weights and the graph


def header_arch(path):
    """The channels and blocks per stage written in the weights' header."""
    with open(path) as f:
        text = f.read()

    def ints(name):
        found = re.search(r"%s\[kNetworkStages\]\s*=\s*\{([^}]*)\}" % name, text)
        return [int(v) for v in found.group(1).split(",")]

    return ints("kNetworkChannels"), ints("kNetworkBlocks")


class Weights:
    """The flat weights read in the order of network_reference._forward."""

    def __init__(self, flat):
        self.flat = np.asarray(flat, dtype=np.float32)
        self.at = 0

    def take(self, n, shape):
        out = self.flat[self.at:self.at + n].reshape(shape)
        self.at += n
        return out


def export_onnx(flat, channels, blocks, rows, cols):
    """The network as an ONNX model (bytes) for a margined image of rows × cols: input "image",
    1 × 3 × rows × cols float32 BGR bytes (not divided by 255: the stem's weights include it);
    output "probability", 1 × 1 × rows × cols, margin included."""
    from onnx import TensorProto, checker, helper, numpy_helper

    w = Weights(flat)
    nodes, inits = [], []

    def const(array, dtype=np.float32):
        name = "c%d" % len(inits)
        inits.append(numpy_helper.from_array(np.ascontiguousarray(array, dtype=dtype), name))
        return name

    def op(kind, *inputs, **attrs):
        name = "t%d" % len(nodes)
        nodes.append(helper.make_node(kind, list(inputs), [name], **attrs))
        return name

    def conv(x, weight, bias, **attrs):
        return op("Conv", x, const(weight), const(bias), **attrs)

    def upsample(x, factor, out_rows, out_cols):
        # Bilinear, align_corners=False: the source of output d is (d + 0.5) / factor - 0.5,
        # clamped at the first sample; then cut to out_rows × out_cols.
        scales = const([1.0, 1.0, float(factor), float(factor)])
        up = op("Resize", x, "", scales, mode="linear", coordinate_transformation_mode="half_pixel")
        return op("Slice", up, const([0, 0], np.int64), const([out_rows, out_cols], np.int64),
                  const([2, 3], np.int64))

    # Stem: zero padding to an even size, a 4 × 4 convolution of stride 2 with padding 1, ReLU.
    # The weights are stored [co][ky][kx][ci]; ONNX wants [co][ci][ky][kx].
    c0 = channels[0]
    h, wd = (rows + 1) // 2, (cols + 1) // 2
    x = "image"
    if (2 * h, 2 * wd) != (rows, cols):
        x = op("Pad", x, const([0, 0, 0, 0, 0, 0, 2 * h - rows, 2 * wd - cols], np.int64), mode="constant")
    stem = w.take(c0 * 48, (c0, 4, 4, 3)).transpose(0, 3, 1, 2)
    x = op("Relu", conv(x, stem, w.take(c0, (c0,)), kernel_shape=[4, 4], strides=[2, 2], pads=[1, 1, 1, 1]))

    sides = []
    for s, (c, n) in enumerate(zip(channels, blocks)):
        if s > 0:
            # Between stages: 2 × 2 max pooling (a last odd row or column pooled alone), 1 × 1 conv.
            x = op("MaxPool", x, kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1)
            prev = channels[s - 1]
            x = conv(x, w.take(c * prev, (c, prev, 1, 1)), w.take(c, (c,)), kernel_shape=[1, 1])
        for _ in range(n):
            # A block: x + pw(relu(dw(x) + db)) + pb, dw a 3 × 3 depthwise convolution.
            dw = w.take(9 * c, (c, 1, 3, 3))
            d = op("Relu", conv(x, dw, w.take(c, (c,)), kernel_shape=[3, 3], pads=[1, 1, 1, 1], group=c))
            pw = w.take(c * c, (c, c, 1, 1))
            x = op("Add", x, conv(d, pw, w.take(c, (c,)), kernel_shape=[1, 1]))
        # The stage's side output: a 1 × 1 convolution to one channel.
        sides.append(conv(x, w.take(c, (1, c, 1, 1)), w.take(1, (1,)), kernel_shape=[1, 1]))

    # The coarser sides brought to the half-size grid, fused by a 1 × 1 convolution of the stack.
    stacked = [sides[0]] + [upsample(side, 2**s, h, wd) for s, side in enumerate(sides) if s > 0]
    k = len(channels)
    fused = conv(op("Concat", *stacked, axis=1), w.take(k, (1, k, 1, 1)), w.take(1, (1,)), kernel_shape=[1, 1])
    assert w.at == len(w.flat), "the weights' layout"
    # The fused logit at full size, then the logistic.
    logit = upsample(fused, 2, rows, cols)
    nodes.append(helper.make_node("Sigmoid", [logit], ["probability"]))

    graph = helper.make_graph(
        nodes, "boundary_network",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, rows, cols])],
        [helper.make_tensor_value_info("probability", TensorProto.FLOAT, [1, 1, rows, cols])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="gc bench/network_peers.py")
    model.ir_version = 8  # what opset 13 came with; older readers accept it
    checker.check_model(model)
    return model.SerializeToString()


def network_input(image):
    """The network's input for a BGR uint8 photo: with its mirrored margin, 1 × 3 × H × W float32.
    NumPy's "reflect" padding is network_reference.with_margin's mirror (repeated where the photo
    is narrower than the margin), several times faster than its indexing on a large photo."""
    planes = np.empty((1, 3) + image.shape[:2], dtype=np.float32)
    planes[0] = image.transpose(2, 0, 1)
    return np.pad(planes, ((0, 0), (0, 0), (MARGIN, MARGIN), (MARGIN, MARGIN)), mode="reflect")


def cut_margin(probability, rows, cols):
    """The photo's part of a 1 × 1 × (rows + 2 MARGIN) × (cols + 2 MARGIN) output."""
    return probability[0, 0, MARGIN:MARGIN + rows, MARGIN:MARGIN + cols]


# ----------------------------------------------------------------------------------------------
# The runtimes: each a function from the BGR uint8 photo to its probability (float32, H × W)


def ours(threads):
    """Ours and its label: the network alone where the binding offers it, else boundaries()."""
    import gcontour
    from gcontour import _gcontour

    def full(image):
        return gcontour.boundaries(image, threads=threads).probability

    if hasattr(_gcontour, "_network_probability"):
        def network(image):
            return np.asarray(_gcontour._network_probability(image, False, threads))  # BGR

        # Only if it takes (image, rgb, threads) and gives the probability of a photo.
        probe = np.zeros((16, 24, 3), dtype=np.uint8)
        try:
            usable = network(probe).shape == probe.shape[:2]
        except (TypeError, ValueError):
            usable = False
        if usable:
            return network, "ours (network only, _network_probability)"
    return full, "ours: boundaries (network + contours)"


def onnxruntime_runner(model_bytes, threads):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.add_session_config_entry("session.intra_op.allow_spinning", "0")
    session = ort.InferenceSession(model_bytes, options, providers=["CPUExecutionProvider"])

    def run(image):
        rows, cols = image.shape[:2]
        return cut_margin(session.run(None, {"image": network_input(image)})[0], rows, cols)

    return run


def opencv_runner(model_bytes):
    import cv2

    net = cv2.dnn.readNetFromONNX(np.frombuffer(model_bytes, dtype=np.uint8))
    net.setPreferableBackend(cv2.dnn.DNN_BACKEND_OPENCV)
    net.setPreferableTarget(cv2.dnn.DNN_TARGET_CPU)

    def run(image):
        rows, cols = image.shape[:2]
        net.setInput(network_input(image))
        return cut_margin(net.forward(), rows, cols)

    return run


def torch_runner(flat, channels, blocks, threads):
    """The network in torch.nn.functional from the same weights (no ONNX)."""
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(threads)
    w = Weights(flat)

    def take(n, shape):
        return torch.from_numpy(np.ascontiguousarray(w.take(n, shape)))

    c0 = channels[0]
    stem = take(c0 * 48, (c0, 4, 4, 3)).permute(0, 3, 1, 2).contiguous()
    stem_bias = take(c0, (c0,))
    stages = []
    for s, (c, n) in enumerate(zip(channels, blocks)):
        between = None
        if s > 0:
            prev = channels[s - 1]
            between = (take(c * prev, (c, prev, 1, 1)), take(c, (c,)))
        layers = [(take(9 * c, (c, 1, 3, 3)), take(c, (c,)), take(c * c, (c, c, 1, 1)), take(c, (c,)))
                  for _ in range(n)]
        side = (take(c, (1, c, 1, 1)), take(1, (1,)))
        stages.append((between, layers, side))
    k = len(channels)
    fuse = (take(k, (1, k, 1, 1)), take(1, (1,)))
    assert w.at == len(w.flat), "the weights' layout"

    def forward(x):
        rows, cols = x.shape[2:]
        h, wd = (rows + 1) // 2, (cols + 1) // 2
        x = F.pad(x, (0, 2 * wd - cols, 0, 2 * h - rows))
        x = F.relu(F.conv2d(x, stem, stem_bias, stride=2, padding=1))
        sides = []
        for s, (between, layers, side) in enumerate(stages):
            if between is not None:
                x = F.conv2d(F.max_pool2d(x, 2, 2, ceil_mode=True), *between)
            for dw, db, pw, pb in layers:
                x = x + F.conv2d(F.relu(F.conv2d(x, dw, db, padding=1, groups=x.shape[1])), pw, pb)
            z = F.conv2d(x, *side)
            if s > 0:
                z = F.interpolate(z, scale_factor=2**s, mode="bilinear", align_corners=False)[:, :, :h, :wd]
            sides.append(z)
        fused = F.conv2d(torch.cat(sides, dim=1), *fuse)
        logit = F.interpolate(fused, scale_factor=2, mode="bilinear", align_corners=False)[:, :, :rows, :cols]
        return torch.sigmoid(logit)

    def run(image):
        rows, cols = image.shape[:2]
        with torch.no_grad():
            out = forward(torch.from_numpy(network_input(image)))
        return cut_margin(out.numpy(), rows, cols)

    return run


# ----------------------------------------------------------------------------------------------
# The core's peak: independent FMA chains in registers, one thread

PEAK_SOURCE = r"""
#include <immintrin.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#if defined(__AVX512F__)
typedef __m512 vec;
#define LANES 16
#define WHAT "AVX-512 FMA"
#define SET1(v) _mm512_set1_ps(v)
#define FMA(a, b, c) _mm512_fmadd_ps(a, b, c)
#define STORE(p, a) _mm512_storeu_ps(p, a)
#elif defined(__FMA__) && defined(__AVX__)
typedef __m256 vec;
#define LANES 8
#define WHAT "AVX2 FMA"
#define SET1(v) _mm256_set1_ps(v)
#define FMA(a, b, c) _mm256_fmadd_ps(a, b, c)
#define STORE(p, a) _mm256_storeu_ps(p, a)
#else
/* No FMA instructions: a vector of 8 floats multiplied and added, as the compiler gives it. */
typedef float vec __attribute__((vector_size(32)));
#define LANES 8
#define WHAT "multiply and add, no FMA"
#define SET1(v) ((vec){v, v, v, v, v, v, v, v})
#define FMA(a, b, c) ((a) * (b) + (c))
#define STORE(p, a) __builtin_memcpy(p, &(a), sizeof(vec))
#endif

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

/* 12 independent chains: enough to cover the FMA latency on two pipes. */
int main(int argc, char** argv)
{
    long iterations = argc > 1 ? atol(argv[1]) : 20000000;
    vec m = SET1(0.999999f), k = SET1(1e-7f);
    vec a0 = SET1(1.0f), a1 = SET1(1.1f), a2 = SET1(1.2f), a3 = SET1(1.3f), a4 = SET1(1.4f), a5 = SET1(1.5f);
    vec a6 = SET1(1.6f), a7 = SET1(1.7f), a8 = SET1(1.8f), a9 = SET1(1.9f), a10 = SET1(2.0f), a11 = SET1(2.1f);
    double t0 = now();
    for (long i = 0; i < iterations; ++i) {
        a0 = FMA(a0, m, k); a1 = FMA(a1, m, k); a2 = FMA(a2, m, k); a3 = FMA(a3, m, k);
        a4 = FMA(a4, m, k); a5 = FMA(a5, m, k); a6 = FMA(a6, m, k); a7 = FMA(a7, m, k);
        a8 = FMA(a8, m, k); a9 = FMA(a9, m, k); a10 = FMA(a10, m, k); a11 = FMA(a11, m, k);
    }
    double t = now() - t0;
    vec sum = a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10 + a11;
    float lanes[LANES];
    STORE(lanes, sum);
    /* G lane-wise multiply-adds per second, what they are, and a result so the loop is kept. */
    printf("%.3f %s (%d lanes) %g\n", 12.0 * LANES * iterations / t * 1e-9, WHAT, LANES, lanes[0]);
    return 0;
}
"""


def measure_peak(tries=5):
    """(G lane-wise FMA/s of one thread, a description), or (None, why not)."""
    compiler = next((c for c in ("cc", "gcc", "clang") if shutil.which(c)), None)
    if compiler is None:
        return None, "no C compiler found (cc, gcc, clang)"
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "peak.c")
        binary = os.path.join(folder, "peak")
        with open(source, "w") as f:
            f.write(PEAK_SOURCE)
        built = subprocess.run([compiler, "-O2", "-march=native", "-ffp-contract=fast", source, "-o", binary],
                               capture_output=True, text=True)
        if built.returncode != 0:
            return None, "%s could not build the FMA loop: %s" % (compiler, built.stderr.strip()[:300])
        best, what = 0.0, ""
        for _ in range(tries):
            fields = subprocess.run([binary, "20000000"], capture_output=True, text=True, check=True).stdout.split()
            if float(fields[0]) > best:
                best, what = float(fields[0]), " ".join(fields[1:-1])
        return best, "%s, %s -O2 -march=native, best of %d" % (what, compiler, tries)


# ----------------------------------------------------------------------------------------------
# Images and timing


def photo(width, height):
    """(image, what it is): the fruits photo resized to width × height, or a fixed-seed synthetic
    image without it."""
    try:
        import cv2
    except ImportError:
        cv2 = None
    if cv2 is not None and os.path.exists(PHOTO):
        image = cv2.imread(PHOTO, cv2.IMREAD_COLOR)
        if image is not None:
            shrink = width * height < image.shape[0] * image.shape[1]
            resized = cv2.resize(image, (width, height), interpolation=cv2.INTER_AREA if shrink else cv2.INTER_LINEAR)
            return resized, "fruits.jpg resized"
    # Smooth random colour patches (nearest-neighbour blocks of 16 pixels) with a little noise.
    rng = np.random.default_rng(5)
    coarse = rng.integers(0, 256, size=((height + 15) // 16, (width + 15) // 16, 3))
    image = np.repeat(np.repeat(coarse, 16, axis=0), 16, axis=1)[:height, :width]
    return np.clip(image + rng.normal(0.0, 4.0, image.shape), 0, 255).astype(np.uint8), "synthetic image (seed 5)"


def parse_sizes(text):
    sizes = []
    for item in text.split(","):
        width, height = item.lower().split("x")
        sizes.append((int(width), int(height)))
    return sizes


def timed(run, image):
    start = time.perf_counter()
    run(image)
    return 1e3 * (time.perf_counter() - start)


def interleaved(runtimes, image, repeats):
    """Median ms of each runtime, timed round-robin after one untimed run each."""
    times = {name: [] for name in runtimes}
    for _ in range(repeats):
        for name, run in runtimes.items():
            times[name].append(timed(run, image))
    return {name: statistics.median(t) for name, t in times.items()}


def max_difference(a, b):
    return float(np.max(np.abs(np.asarray(a, dtype=np.float64) - np.asarray(b, dtype=np.float64))))


# ----------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=1, help="threads of every runtime (default 1)")
    parser.add_argument("--sizes", default="481x321,4000x3000", help="WxH,... (default 481x321,4000x3000)")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs of each runtime per size (default 5)")
    args = parser.parse_args()
    sizes = parse_sizes(args.sizes)
    threads = args.threads

    import gcontour
    from gcontour import _gcontour
    import onnxruntime

    flat = read_header(HEADER)
    channels, blocks = header_arch(HEADER)
    arch = {"channels": channels, "blocks": blocks}
    print("weights: %d floats from %s; channels %s, blocks %s" % (
        len(flat), os.path.relpath(HEADER), channels, blocks))
    if [channels, blocks] != [ARCH["channels"], ARCH["blocks"]]:
        print("  note: bench/train_network.py's ARCH is %s, %s; the header's is used" % (ARCH["channels"], ARCH["blocks"]))
    if hasattr(_gcontour, "_network_weights"):
        built = np.asarray(_gcontour._network_weights(), dtype=np.float64).ravel()
        if built.shape != flat.shape or not np.array_equal(built, flat.astype(np.float32).astype(np.float64)):
            print("  WARNING: the installed gcontour was built with other weights than the header's; "
                  "rebuild and reinstall it before reading the differences below")

    ours_run, ours_label = ours(threads)
    print("%s; gcontour %s, kernels %s" % (ours_label, gcontour.__version__, _gcontour.kernel_target()))
    print("onnxruntime %s; threads %d; median of %d interleaved runs after one untimed run each"
          % (onnxruntime.__version__, threads, args.repeats))

    # Which peers this Python has.
    notes = []
    try:
        import cv2

        cv2.setNumThreads(threads)
        print("opencv %s (dnn, readNetFromONNX)" % cv2.__version__)
    except ImportError as e:
        cv2 = None
        notes.append("opencv dnn: skipped (%s)" % e)
    try:
        import torch

        print("pytorch %s (torch.nn.functional from the same weights)" % torch.__version__)
    except Exception as e:  # noqa: BLE001 - any failure to import means no PyTorch here
        torch = None
        notes.append("pytorch: skipped (import torch failed: %s); not installed for this benchmark" % e)
    for note in notes:
        print(note)

    # The graph against the float64 reference and the library, on a small image.
    width, height = CHECK_SIZE
    image, _ = photo(width, height)
    model = export_onnx(flat, channels, blocks, height + 2 * MARGIN, width + 2 * MARGIN)
    reference = network_reference.forward(flat, image, channels, blocks)
    margined = network_reference.with_margin(image).transpose(2, 0, 1)[None]
    assert np.array_equal(network_input(image), margined), "the peers' margin is the reference's"
    graph = onnxruntime_runner(model, threads)(image)
    mine = ours_run(image)
    print()
    print("check on %dx%d (probability, largest |difference|):" % (width, height))
    print("  onnxruntime graph vs float64 reference (network_reference.forward): %.3g" % max_difference(graph, reference))
    print("  ours vs float64 reference: %.3g" % max_difference(mine, reference))
    print("  onnxruntime graph vs ours: %.3g" % max_difference(graph, mine))
    if cv2 is not None:
        print("  opencv dnn vs ours: %.3g" % max_difference(opencv_runner(model)(image), mine))
    if torch is not None:
        print("  pytorch vs ours: %.3g" % max_difference(torch_runner(flat, channels, blocks, threads)(image), mine))

    mpp = macs_per_pixel(arch)
    peak, peak_note = measure_peak()
    print()
    print("multiply-adds: %.1f per pixel of the network's input (the photo and its %d-pixel margin)" % (mpp, MARGIN))
    if peak is None:
        print("core peak: not measured (%s); no share of it given" % peak_note)
    else:
        print("core peak: %.1f G FMA/s on one thread, lane-wise (%s)" % (peak, peak_note))
    if "network only" not in ours_label:
        print("(ours is timed as boundaries, with the contours after the network: its rate below is a lower bound)")

    summary = []
    for width, height in sizes:
        image, what = photo(width, height)
        model = export_onnx(flat, channels, blocks, height + 2 * MARGIN, width + 2 * MARGIN)
        runtimes = {"ours": ours_run, "onnxruntime": onnxruntime_runner(model, threads)}
        if cv2 is not None:
            runtimes["opencv dnn"] = opencv_runner(model)
        if torch is not None:
            runtimes["pytorch"] = torch_runner(flat, channels, blocks, threads)
        outputs = {name: np.array(run(image)) for name, run in runtimes.items()}
        medians = interleaved(runtimes, image, args.repeats)

        print()
        print("%dx%d (%.2f MP), %s:" % (width, height, width * height / 1e6, what))
        print("  %-14s %10s %8s %20s" % ("runtime", "median ms", "ratio", "max |diff| vs ours"))
        for name in runtimes:
            print("  %-14s %10.2f %8.2f %20.3g" % (name, medians[name], medians[name] / medians["ours"],
                                                    max_difference(outputs[name], outputs["ours"])))
        prepare = statistics.median([timed(network_input, image) for _ in range(args.repeats)])
        print("  (the peers' times include %.2f ms of NumPy input preparation: margin and float planes)" % prepare)
        macs = mpp * (width + 2 * MARGIN) * (height + 2 * MARGIN)
        rate = macs / (medians["ours"] * 1e-3) / 1e9
        share = "" if peak is None else ", %.0f %% of the core's peak" % (100.0 * rate / peak)
        print("  ours: %.3g G multiply-adds per image, %.2f G multiply-adds/s%s" % (macs / 1e9, rate, share))
        summary.append("onnxruntime %dx%d: ours %.2f ms, onnxruntime %.2f ms, ratio %.2f" % (
            width, height, medians["ours"], medians["onnxruntime"], medians["onnxruntime"] / medians["ours"]))

    print()
    for line in summary:
        print(line)


if __name__ == "__main__":
    main()
