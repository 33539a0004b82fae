# SPDX-License-Identifier: Apache-2.0
"""Trains the boundary network of gcontour.boundaries(model="accurate") on BSDS500's train photos
and exports it as src/kernels/boundary_network_weights.h.

    /usr/bin/python3 bench/train_network.py DATASET --out build-train      # train (resumes if stopped)
    /usr/bin/python3 bench/train_network.py DATASET --pick SNAPSHOT...      # score snapshots on val
    /usr/bin/python3 bench/train_network.py DATASET --pick SNAPSHOT --split train --every 2
    /usr/bin/python3 bench/train_network.py DATASET --export SNAPSHOT --threshold T

(--pick needs gcontour importable beside Debian's PyTorch: docs/boundaries.md says how.)

Needs PyTorch on the CPU (Debian's python3-torch), NumPy, SciPy and OpenCV; the library itself
never needs PyTorch. Training is deterministic for a given seed and resumes from its last
checkpoint (OUT/checkpoint.pt, written every --save-every steps) with the same batches it would
have drawn without the stop: each step's crops come from a generator seeded by (seed, step). The
log (OUT/train.log) gets a line per --log-every steps and per snapshot (OUT/snap-STEP.pt).

The network works at half resolution: a 4 × 4 convolution of stride 2 (the stem), then four
stages at 1/2, 1/4, 1/8 and 1/16 of the photo, each a few residual blocks x + pw(relu(dw(x))) of a
3 × 3 depthwise and a 1 × 1 convolution (the depthwise ones trained as pixel-difference
convolutions, which become plain ones on export), 2 × 2 max pooling and a 1 × 1 convolution
between stages, a side output (1 × 1 convolution to one channel) per stage, and their bilinear
upsamplings to 1/2 fused by a 1 × 1 convolution. The fused logit is upsampled to full size and
goes through the logistic. Batch norms are folded into the convolutions on export. Trained on
crops, the network runs on a whole photo with a margin of 16 pixels mirrored from it on every
side (cut off again), so that the photo's edge is not taken for a boundary.
"""
import argparse
import json
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))
from network_reference import MARGIN, with_margin  # noqa: E402
from network_reference import forward as reference_forward  # noqa: E402

HEADER = os.path.join(HERE, "..", "src", "kernels", "boundary_network_weights.h")
SEED = 31
CROP = 320


# ----------------------------------------------------------------------------------------------
# Data


def load_split(root, split):
    """[(name, BGR uint8 image, float32 fraction of annotators marking each pixel)]."""
    import cv2
    import scipy.io

    out = []
    folder = os.path.join(root, "images", split)
    for f in sorted(os.listdir(folder)):
        if not f.endswith(".jpg"):
            continue
        name = f[:-4]
        image = cv2.imread(os.path.join(folder, f), cv2.IMREAD_COLOR)
        gt = scipy.io.loadmat(os.path.join(root, "groundTruth", split, name + ".mat"))["groundTruth"]
        maps = [np.asarray(gt[0, i]["Boundaries"][0, 0], dtype=np.float32) for i in range(gt.shape[1])]
        out.append((name, image, (np.mean(maps, axis=0)).astype(np.float32)))
    return out


def photometric(rng, img):
    """Grey, dark, low-contrast, noisy and otherwise altered versions of a float32 BGR image in
    [0, 255], as photos of those kinds arrive (8-bit): then, with --pictures, the further changes
    of `more_photometric`."""
    u = rng.random()
    if rng.random() < 0.25:  # grey
        g = img[..., 0] * 0.114 + img[..., 1] * 0.587 + img[..., 2] * 0.299
        img = np.repeat(g[..., None], 3, axis=2)
    if u < 0.25:  # dark: a lower gain and a steeper gamma
        a = rng.uniform(0.15, 0.7)
        gamma = rng.uniform(1.0, 1.8)
        img = 255.0 * a * (img / 255.0) ** gamma
    elif u < 0.4:  # low contrast about the mean
        c = rng.uniform(0.25, 0.7)
        m = img.mean()
        img = m + c * (img - m)
    elif u < 0.5:  # bright, washed out
        gamma = rng.uniform(0.5, 0.9)
        img = 255.0 * (img / 255.0) ** gamma
    if rng.random() < 0.3:
        img = img + rng.normal(0.0, rng.uniform(1.0, 8.0), img.shape)
    if rng.random() < 0.3:  # colour cast
        img = img * rng.uniform(0.8, 1.2, 3)
    return np.clip(np.round(img), 0, 255).astype(np.float32)


def more_photometric(rng, img):
    """Changes photos rarely show in BSDS500, each with some chance: a contrast gain that clips to
    black and white, gamma either way, the channels permuted or some of them inverted, a strong
    colour cast, noise and JPEG coding (8-bit in, 8-bit out)."""
    import cv2

    img = img.astype(np.float32)
    if rng.random() < 0.25:  # contrast gain about a level, clipped
        g = rng.uniform(1.3, 3.0)
        m = rng.uniform(60, 200)
        img = m + g * (img - m)
    if rng.random() < 0.25:  # gamma, both ways
        img = 255.0 * (np.clip(img, 0, 255) / 255.0) ** np.exp(rng.uniform(-0.9, 0.9))
    if rng.random() < 0.2:
        img = img[..., rng.permutation(3)]
    if rng.random() < 0.1:
        flip = rng.random(3) < 0.5
        img = np.where(flip, 255.0 - img, img)
    if rng.random() < 0.15:  # a strong cast
        img = img * rng.uniform(0.5, 1.4, 3)
    if rng.random() < 0.15:
        img = img + rng.normal(0.0, rng.uniform(2.0, 12.0), img.shape)
    img = np.clip(np.round(img), 0, 255).astype(np.uint8)
    if rng.random() < 0.2:
        ok, data = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, int(rng.uniform(30, 95))])
        img = cv2.imdecode(data, cv2.IMREAD_COLOR)
    return img.astype(np.float32)


def crop(rng, image, label, size=CROP, reflect=True, teacher=None):
    """A rotated (any angle), scaled (0.7 to 1.3) and flipped crop of size × size, with the label
    by nearest neighbour and a mask of the pixels inside the photo; with `teacher` (a probability
    map of the photo), a fourth item: that map's crop, bilinear."""
    import cv2

    h, w = label.shape
    angle = rng.uniform(0, 360) if rng.random() < 0.75 else 90.0 * rng.integers(4)
    scale = rng.uniform(0.7, 1.3)
    cx, cy = rng.uniform(0.2, 0.8) * w, rng.uniform(0.2, 0.8) * h
    m = cv2.getRotationMatrix2D((cx, cy), angle, scale)
    m[0, 2] += size / 2 - cx
    m[1, 2] += size / 2 - cy
    flags = dict(dsize=(size, size), borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    # Outside the photo, the photo mirrored, as the library's margin shows it: a black fill taught
    # the network that a step to black is no boundary (its labels there are left out of the loss,
    # but the pixels inside near it saw the step with no boundary marked).
    img = cv2.warpAffine(image, m, flags=cv2.INTER_LINEAR, dsize=(size, size),
                         borderMode=cv2.BORDER_REFLECT_101 if reflect else cv2.BORDER_CONSTANT)
    # The label: the fraction, and its maximum over the pixel's footprint so rotated thin lines
    # stay connected.
    lab = cv2.warpAffine(label, m, flags=cv2.INTER_NEAREST, **flags)
    inside = cv2.warpAffine(np.ones_like(label), m, flags=cv2.INTER_NEAREST, **flags)
    inside = cv2.erode(inside, np.ones((3, 3), np.uint8))
    taught = None
    if teacher is not None:
        taught = cv2.warpAffine(teacher.astype(np.float32), m, flags=cv2.INTER_LINEAR, **flags)
    if rng.random() < 0.5:
        img, lab, inside = img[:, ::-1], lab[:, ::-1], inside[:, ::-1]
        taught = None if taught is None else taught[:, ::-1]
    out = np.ascontiguousarray(img), np.ascontiguousarray(lab), np.ascontiguousarray(inside)
    return out if teacher is None else out + (np.ascontiguousarray(taught),)


def picture_label(pic):
    """A synthetic picture's label and loss mask: its boundary pixels are boundaries, the pixels
    next to them count for nothing (where an edge runs near a pixel's side, its neighbour is as
    much on it), everything else is not a boundary; where the truth is not exact (a pasted
    photo), the photo's own label."""
    import cv2

    label = pic.label.astype(np.float32).copy()
    near = cv2.dilate(pic.truth.astype(np.uint8), np.ones((3, 3), np.uint8)) > 0
    label[near & ~pic.truth & pic.care] = 0.15  # between "not" (0) and "boundary" (0.3)
    return label, np.ones(label.shape, np.float32)


def batch(data, seed, step, size, pictures=0.0, changes=0.5, teachers=None):
    """The crops of one step: `size` of them, each a synthetic picture with chance `pictures`
    (bench/../python/tests/pictures.py), else a photo's. With `teachers` ({photo name: the
    teacher's probability map}), a fourth array: each crop's teacher map, -1 where there is none
    (pictures, whose truth is exact)."""
    rng = np.random.default_rng([seed, step])
    xs, ys, ms, ts = [], [], [], []
    for _ in range(size):
        if pictures > 0 and rng.random() < pictures:
            import pictures as synthetic

            def photo_source(r):
                _, image, label = data[r.integers(len(data))]
                return image, label

            pic = synthetic.random_picture(rng, CROP, CROP, photo_source)
            img = pic.image.astype(np.float32)
            if rng.random() < 0.5:
                img = more_photometric(rng, img)
            lab, inside = picture_label(pic)
            ts.append(np.full(lab.shape, -1.0, np.float32))
        else:
            name, image, label = data[rng.integers(len(data))]
            if teachers is None:
                img, lab, inside = crop(rng, image.astype(np.float32), label, reflect=pictures > 0)
            else:
                img, lab, inside, taught = crop(rng, image.astype(np.float32), label, reflect=pictures > 0,
                                                teacher=teachers[name])
                ts.append(taught)
            img = photometric(rng, img)
            if pictures > 0 and rng.random() < changes:
                img = more_photometric(rng, img)
        xs.append(img.transpose(2, 0, 1))
        ys.append(lab)
        ms.append(inside)
    if teachers is not None:
        return np.stack(xs), np.stack(ys), np.stack(ms), np.stack(ts)
    return np.stack(xs), np.stack(ys), np.stack(ms)


# ----------------------------------------------------------------------------------------------
# The network


def build(torch, arch):
    nn = torch.nn
    F = torch.nn.functional

    def pdc_weight(w, kind):
        # Pixel-difference convolutions as plain 3 × 3 weights: "cd" central differences
        # (x_i - x_c), "ad" angular ones (x_i - x_next clockwise); "cv" plain.
        if kind == "cv":
            return w
        if kind == "cd":
            center = torch.zeros_like(w)
            center[:, :, 1, 1] = w.sum(dim=(2, 3))
            return w - center
        if kind == "ad":
            # clockwise ring order of the 8 neighbours
            ring = [(0, 0), (0, 1), (0, 2), (1, 2), (2, 2), (2, 1), (2, 0), (1, 0)]
            flat = w.reshape(w.shape[0], w.shape[1], 9)
            idx = [r * 3 + c for r, c in ring]
            prev = [idx[(k - 1) % 8] for k in range(8)]
            out = torch.zeros_like(flat)
            # sum_i w_i (x_i - x_{i+1}) = sum_i x_i (w_i - w_{i-1})
            out[:, :, idx] = flat[:, :, idx] - flat[:, :, prev]
            return out.reshape(w.shape)
        raise ValueError(kind)

    class Block(nn.Module):
        def __init__(self, c, kind):
            super().__init__()
            self.kind = kind
            self.dw = nn.Conv2d(c, c, 3, padding=1, groups=c, bias=False)
            self.bn1 = nn.BatchNorm2d(c)
            self.pw = nn.Conv2d(c, c, 1, bias=False)
            self.bn2 = nn.BatchNorm2d(c)

        def dw_weight(self):
            return pdc_weight(self.dw.weight, self.kind)

        def forward(self, x):
            y = F.conv2d(x, self.dw_weight(), padding=1, groups=x.shape[1])
            return x + self.bn2(self.pw(F.relu(self.bn1(y))))

    class Net(nn.Module):
        def __init__(self, arch):
            super().__init__()
            self.arch = arch
            ch, blocks = arch["channels"], arch["blocks"]
            kinds = arch["kinds"]
            self.stem = nn.Conv2d(3, ch[0], 4, stride=2, padding=1, bias=False)
            self.stem_bn = nn.BatchNorm2d(ch[0])
            self.trans = nn.ModuleList()
            self.stages = nn.ModuleList()
            self.sides = nn.ModuleList()
            for s, (c, n) in enumerate(zip(ch, blocks)):
                if s > 0:
                    self.trans.append(nn.Sequential(nn.Conv2d(ch[s - 1], c, 1, bias=False), nn.BatchNorm2d(c)))
                self.stages.append(nn.ModuleList([Block(c, kinds[i % len(kinds)]) for i in range(n)]))
                self.sides.append(nn.Conv2d(c, 1, 1))
            self.fuse = nn.Conv2d(len(ch), 1, 1)
            with torch.no_grad():
                self.fuse.weight.fill_(1.0 / len(ch))
                self.fuse.bias.zero_()
            # A full-resolution refinement (arch "full": its channels, 0 for none): features of the
            # photo by a 3 × 3 convolution, then a 3 × 3 convolution of them beside the upsampled
            # fused logit, and a 1 × 1 to a correction of that logit, zero at first.
            full = arch.get("full", 0)
            if full:
                self.full_in = nn.Sequential(nn.Conv2d(3, full, 3, padding=1, bias=False), nn.BatchNorm2d(full))
                self.full_mix = nn.Sequential(nn.Conv2d(full + 1, full, 3, padding=1, bias=False), nn.BatchNorm2d(full))
                self.full_out = nn.Conv2d(full, 1, 1)
                with torch.no_grad():
                    self.full_out.weight.zero_()
                    self.full_out.bias.zero_()

        def forward(self, x):
            h, w = x.shape[2], x.shape[3]
            x = x * (1.0 / 255.0)
            x = F.pad(x, (0, w % 2, 0, h % 2))  # the half-size planes are ceil(H / 2) × ceil(W / 2)
            x0 = x
            x = F.relu(self.stem_bn(self.stem(x)))
            half = x.shape[2:]
            sides = []
            for s, stage in enumerate(self.stages):
                if s > 0:
                    x = F.max_pool2d(x, 2, ceil_mode=True)
                    x = self.trans[s - 1](x)
                for b in stage:
                    x = b(x)
                side = self.sides[s](x)
                if s > 0:
                    side = F.interpolate(side, scale_factor=2.0**s, mode="bilinear", align_corners=False)
                    side = side[:, :, : half[0], : half[1]]
                sides.append(side)
            fused = self.fuse(torch.cat(sides, dim=1))
            outs = [fused] + sides
            full = [F.interpolate(o, scale_factor=2.0, mode="bilinear", align_corners=False)[:, :, :h, :w] for o in outs]
            if self.arch.get("full", 0):
                image = x0[:, :, :h, :w]
                f = F.relu(self.full_in(image))
                f = F.relu(self.full_mix(torch.cat([f, full[0]], dim=1)))
                full = [full[0] + self.full_out(f)] + full  # the refined logit first, then the rest
            return full  # logits, the fused one first

    return Net(arch)


ARCH = {"channels": [16, 32, 64, 64], "blocks": [2, 3, 3, 3], "kinds": ["cd", "ad", "cv"]}


def macs_per_pixel(arch):
    """Multiply-adds per full-size pixel."""
    ch, blocks = arch["channels"], arch["blocks"]
    total = 3 * 16 * ch[0] / 4.0
    for s, (c, n) in enumerate(zip(ch, blocks)):
        area = 4.0**(s + 1)
        if s > 0:
            total += ch[s - 1] * c / area
        total += n * (9 * c + c * c) / area + c / area
    full = arch.get("full", 0)
    return total + len(ch) / 4.0 + 27 * full + 9 * (full + 1) * full + full


# ----------------------------------------------------------------------------------------------
# Training


def loss_of(torch, outs, label, inside, side_weight=0.5):
    F = torch.nn.functional
    pos = (label >= 0.3) & (inside > 0)
    neg = (label <= 0.0) & (inside > 0)
    weight = torch.zeros_like(label)
    npos = pos.sum(dim=(1, 2), keepdim=True).float()
    nneg = neg.sum(dim=(1, 2), keepdim=True).float()
    total = npos + nneg
    weight = torch.where(pos, (nneg / total).expand_as(label), weight)
    weight = torch.where(neg, (1.1 * npos / total).expand_as(label), weight)
    target = pos.float()
    loss = 0.0
    for k, o in enumerate(outs):
        l = F.binary_cross_entropy_with_logits(o[:, 0], target, weight=weight, reduction="sum") / label.shape[0]
        loss = loss + (1.0 if k == 0 else side_weight) * l
    return loss


def teacher_loss(torch, outs, taught, label, inside):
    """Cross-entropy of the fused logit against the teacher's probability, where the crop has one
    (taught ≥ 0) and inside the photo; each pixel weighed as the truth's loss weighs boundaries and
    the rest, in proportion to the teacher's probability (so that the few boundary pixels count
    as much as the many others)."""
    F = torch.nn.functional
    have = (taught >= 0) & (inside > 0)
    t = taught.clamp(0.0, 1.0)
    pos = (label >= 0.3) & have
    neg = (label <= 0.0) & have
    npos = pos.sum(dim=(1, 2), keepdim=True).float()
    nneg = neg.sum(dim=(1, 2), keepdim=True).float()
    total = (npos + nneg).clamp(min=1.0)
    weight = (t * (nneg / total) + (1.0 - t) * (1.1 * npos / total)) * have.float()
    return F.binary_cross_entropy_with_logits(outs[0][:, 0], t, weight=weight, reduction="sum") / label.shape[0]


def load_teachers(folder, data):
    """{photo name: the teacher's probability map} from folder/NAME.npy (bench/train_teacher.py --maps)."""
    out = {}
    for name, image, _ in data:
        t = np.load(os.path.join(folder, name + ".npy")).astype(np.float32)
        if t.shape != image.shape[:2]:
            raise SystemExit(f"--teacher-maps: {name}.npy is {t.shape}, the photo {image.shape[:2]}")
        out[name] = t
    return out


def lr_at(step, steps, base, warm=300):
    if step < warm:
        return base * (step + 1) / warm
    return base * 0.5 * (1.0 + math.cos(math.pi * (step - warm) / max(1, steps - warm)))


def read_header(path):
    """The flat float weights of an exported header (float64 NumPy)."""
    with open(path) as f:
        body = f.read().split("kNetworkWeights[kNetworkWeightCount] = {", 1)[1].split("};", 1)[0]
    return np.array([float(v.strip().rstrip("f")) for v in body.split(",") if v.strip()], dtype=np.float64)


def warm_start(torch, net, flat, calibration):
    """Loads exported weights (batch norms folded in, plain depthwise convolutions) into net, built
    with plain ("cv") blocks; then sets each batch norm so that the network computes the exported
    function in evaluation mode exactly and, on batches like `calibration`, in training mode too:
    with the mean m and variance v of its input there, scale sqrt(v + eps) and shift m + b."""
    flat = torch.from_numpy(np.asarray(flat, dtype=np.float32))
    pos = [0]

    def take(shape):
        n = int(np.prod(shape))
        out = flat[pos[0]:pos[0] + n].reshape(shape)
        pos[0] += n
        return out

    def load(conv, bn, shape):
        with torch.no_grad():
            conv.weight.copy_(take(shape))
            b = take((shape[0],))
            if bn is None:
                conv.bias.copy_(b)
                return
            bn.weight.fill_(1.0)
            bn.bias.copy_(b)
            bn.running_mean.zero_()
            bn.running_var.fill_(1.0 - bn.eps)

    ch = net.arch["channels"]
    with torch.no_grad():
        net.stem.weight.copy_(take((ch[0], 4, 4, 3)).permute(0, 3, 1, 2) * 255.0)
        b = take((ch[0],))
        net.stem_bn.weight.fill_(1.0)
        net.stem_bn.bias.copy_(b)
        net.stem_bn.running_mean.zero_()
        net.stem_bn.running_var.fill_(1.0 - net.stem_bn.eps)
    for s, stage in enumerate(net.stages):
        c = ch[s]
        if s > 0:
            load(net.trans[s - 1][0], net.trans[s - 1][1], (c, ch[s - 1], 1, 1))
        for blk in stage:
            assert blk.kind == "cv"
            load(blk.dw, blk.bn1, (c, 1, 3, 3))
            load(blk.pw, blk.bn2, (c, c, 1, 1))
        load(net.sides[s], None, (1, c, 1, 1))
    load(net.fuse, None, (1, len(ch), 1, 1))
    assert pos[0] == flat.numel(), (pos[0], flat.numel())

    stats = {}
    bns = [m for m in net.modules() if isinstance(m, torch.nn.BatchNorm2d)]
    hooks = [bn.register_forward_hook(lambda m, i, o: stats.__setitem__(
        m, (i[0].double().mean(dim=(0, 2, 3)), i[0].double().var(dim=(0, 2, 3), unbiased=False))))
        for bn in bns]
    net.eval()
    with torch.no_grad():
        net(torch.from_numpy(calibration))
    for h in hooks:
        h.remove()
    with torch.no_grad():
        for bn in bns:
            m, v = stats[bn]
            bn.bias.add_(m.float())
            bn.weight.copy_(torch.sqrt(v + bn.eps).float())
            bn.running_mean.copy_(m.float())
            bn.running_var.copy_(v.float())


def train(args):
    import torch

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    os.makedirs(args.out, exist_ok=True)
    log = open(os.path.join(args.out, "train.log"), "a", buffering=1)
    data = [d for split in args.train_splits.split(",") for d in load_split(args.dataset, split)]
    if args.picture_classes:
        import pictures as synthetic

        for item in args.picture_classes.split(","):
            name, weight = item.split("=")
            if name not in synthetic.CLASSES:
                raise SystemExit(f"--picture-classes: no class {name!r} (classes: {', '.join(synthetic.CLASSES)})")
            synthetic.CLASSES[name] = float(weight)
    val = load_split(args.dataset, "val")[: args.val_photos]
    teachers = load_teachers(args.teacher_maps, data) if args.teacher_maps else None
    arch = dict(ARCH)
    if args.channels:
        arch.update(channels=[int(c) for c in args.channels.split(",")], blocks=[int(b) for b in args.blocks.split(",")])
    if args.full_res:
        arch["full"] = args.full_res
    if args.init_header:
        arch["kinds"] = ["cv"]
    net = build(torch, arch)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=args.weight_decay)
    ckpt = os.path.join(args.out, "checkpoint.pt")
    step = 0
    if os.path.exists(ckpt):
        state = torch.load(ckpt)
        net = build(torch, state.get("arch", ARCH))
        opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=args.weight_decay)
        net.load_state_dict(state["net"])
        opt.load_state_dict(state["opt"])
        step = state["step"]
        print(f"resumed at step {step}", file=log)
    else:
        params = sum(p.numel() for p in net.parameters())
        start = None
        if args.init_header:
            flat = read_header(args.init_header)
            warm_start(torch, net, flat, batch(data, args.seed, -1 % (1 << 32), 16)[0])
            image = val[0][1]
            worst = float(np.abs(torch.sigmoid(logit(torch, net, image)).numpy() - reference(flat, image)).max())
            start = {"weights": os.path.basename(args.init_header), "max |dp| against them": float(f"{worst:.2e}")}
        print(json.dumps({"start": time.strftime("%Y-%m-%d %H:%M:%S"), "from": start or "scratch", "arch": arch,
                          "params": params,
                          "macs_per_pixel": round(macs_per_pixel(arch), 1), "seed": args.seed,
                          "steps": args.steps, "batch": args.batch, "crop": CROP, "lr": args.lr,
                          "weight_decay": args.weight_decay, "threads": args.threads,
                          "train_splits": args.train_splits, "pictures": args.pictures,
                          "picture_classes": args.picture_classes or "default",
                          "photo_changes": args.photo_changes,
                          **({"teacher_maps": args.teacher_maps, "teacher_weight": args.teacher_weight}
                             if args.teacher_maps else {})}), file=log)
    t0 = time.time()
    running = 0.0
    while step < args.steps:
        net.train()
        for g in opt.param_groups:
            g["lr"] = lr_at(step, args.steps, args.lr)
        if teachers is None:
            x, y, m = batch(data, args.seed, step, args.batch, args.pictures, args.photo_changes)
        else:
            x, y, m, t = batch(data, args.seed, step, args.batch, args.pictures, args.photo_changes, teachers)
        outs = net(torch.from_numpy(x))
        loss = loss_of(torch, outs, torch.from_numpy(y), torch.from_numpy(m))
        if teachers is not None:
            loss = loss + args.teacher_weight * teacher_loss(torch, outs, torch.from_numpy(t), torch.from_numpy(y),
                                                             torch.from_numpy(m))
        opt.zero_grad()
        loss.backward()
        opt.step()
        running += float(loss) / (args.batch * CROP * CROP) * 1000
        step += 1
        if step % args.log_every == 0:
            print(f"step {step} loss {running / args.log_every:.4f} lr {lr_at(step, args.steps, args.lr):.2e} "
                  f"{(time.time() - t0) / args.log_every:.2f} s/step", file=log)
            running = 0.0
            t0 = time.time()
        if step % args.save_every == 0 or step == args.steps:
            state = {"net": net.state_dict(), "opt": opt.state_dict(), "step": step, "arch": net.arch}
            torch.save(state, ckpt + ".tmp")
            os.replace(ckpt + ".tmp", ckpt)
        if step % args.snap_every == 0 or step == args.steps:
            torch.save({"net": net.state_dict(), "step": step, "arch": net.arch}, os.path.join(args.out, f"snap-{step:06d}.pt"))
            print(f"snapshot {step} val loss {val_loss(torch, net, val):.4f}", file=log)
            t0 = time.time()


def val_loss(torch, net, val):
    net.eval()
    total = 0.0
    with torch.no_grad():
        for _, image, label in val:
            x = torch.from_numpy(image.astype(np.float32).transpose(2, 0, 1)[None].copy())
            outs = net(x)
            lab = torch.from_numpy(label[None])
            total += float(loss_of(torch, outs[:1], lab, torch.ones_like(lab))) / label.size * 1000
    return total / max(1, len(val))


# ----------------------------------------------------------------------------------------------
# Export


def folded(torch, net):
    """The network's weights with the batch norms folded in, flat, in the library's layout
    (src/kernels/boundary_network.h): float64 NumPy."""
    net.eval()

    def fold(weight, bn, bias=None):
        w = weight.detach().double()
        scale = (bn.weight.detach().double() / torch.sqrt(bn.running_var.double() + bn.eps))
        b = bn.bias.detach().double() - bn.running_mean.double() * scale
        if bias is not None:
            b = b + bias.detach().double() * scale
        return w * scale.reshape(-1, *([1] * (w.dim() - 1))), b

    parts = []
    w, b = fold(net.stem.weight, net.stem_bn)
    w = w / 255.0  # the library hands in the bytes themselves
    parts += [w.permute(0, 2, 3, 1).reshape(-1), b]  # [co][ky][kx][ci]
    for s, stage in enumerate(net.stages):
        if s > 0:
            conv, bn = net.trans[s - 1][0], net.trans[s - 1][1]
            w, b = fold(conv.weight, bn)
            parts += [w.reshape(-1), b]
        for blk in stage:
            w, b = fold(blk.dw_weight(), blk.bn1)
            parts += [w.reshape(-1), b]
            w, b = fold(blk.pw.weight, blk.bn2)
            parts += [w.reshape(-1), b]
        parts += [net.sides[s].weight.detach().double().reshape(-1), net.sides[s].bias.detach().double()]
    parts += [net.fuse.weight.detach().double().reshape(-1), net.fuse.bias.detach().double()]
    return torch.cat([p.reshape(-1) for p in parts]).numpy()


def write_header(path, flat, arch, threshold, source):
    body = []
    values = [f"{np.float32(v).item():.9g}f" for v in flat.astype(np.float32)]
    values = [v if ("." in v or "e" in v or "inf" in v or "nan" in v) else v[:-1] + ".0f" for v in values]
    for i in range(0, len(values), 8):
        body.append("    " + ", ".join(values[i:i + 8]) + ",")
    size = len(flat) * 4
    text = f"""// SPDX-License-Identifier: Apache-2.0
// The boundary network's weights, written by bench/train_network.py --export ({source}):
// {len(flat)} floats ({size / 1024:.1f} KiB), batch norms folded in, in the layout of
// src/kernels/boundary_network.h; and the contours' default threshold, chosen on the train split.
#pragma once

constexpr int kNetworkStages = {len(arch["channels"])};
constexpr int kNetworkChannels[kNetworkStages] = {{{", ".join(str(c) for c in arch["channels"])}}};
constexpr int kNetworkBlocks[kNetworkStages] = {{{", ".join(str(c) for c in arch["blocks"])}}};
constexpr int kNetworkWeightCount = {len(flat)};
constexpr float kNetworkThreshold = {np.float32(threshold).item():.9g}f;

// Host memory in both builds: the CUDA build copies them to the device.
inline const float kNetworkWeights[kNetworkWeightCount] = {{
{chr(10).join(body)}
}};
"""
    with open(path, "w") as f:
        f.write(text)


def reference(flat, image, arch=None):
    """A float64 NumPy forward pass of the exported network over a BGR uint8 image: the
    probability, H × W. The library's arithmetic is float32 in a fixed order; this is the
    reference it is held to."""
    arch = arch or ARCH
    return reference_forward(np.asarray(flat, dtype=np.float64), image, arch["channels"], arch["blocks"])


def logit(torch, net, image):
    """The network's fused logit of a BGR uint8 photo as the library computes it: over the photo
    with its mirrored margin, cut back to the photo (float64)."""
    rows, cols = image.shape[:2]
    x = with_margin(image).astype(np.float32).transpose(2, 0, 1)[None].copy()
    with torch.no_grad():
        z = net(torch.from_numpy(x))[0][0, 0].double()
    return z[MARGIN:MARGIN + rows, MARGIN:MARGIN + cols]


def export(args):
    """Writes the header from a snapshot, after checking the folded weights' NumPy forward pass
    against PyTorch's on a few val photos."""
    import torch

    state = torch.load(args.export)
    arch = state.get("arch", ARCH)
    if arch.get("full", 0):
        raise SystemExit("--export: the library has no full-resolution refinement yet")
    net = build(torch, arch)
    net.load_state_dict(state["net"])
    net.eval()
    flat = folded(torch, net)
    worst = 0.0
    for _, image, _ in load_split(args.dataset, "val")[:3]:
        p_torch = torch.sigmoid(logit(torch, net, image)).numpy()
        p_ref = reference(flat, image, arch)
        worst = max(worst, float(np.abs(p_torch - p_ref).max()))
    print(f"export: PyTorch against the folded NumPy forward pass: max |dp| {worst:.2e}")
    threshold = args.threshold
    write_header(args.header, flat, arch, threshold,
                 f"{os.path.basename(args.export)}, step {state['step']}")
    print(f"export: {len(flat)} weights ({len(flat) * 4 / 1024:.1f} KiB) -> {args.header}")


# ----------------------------------------------------------------------------------------------
# Scoring snapshots (with the library's suppression and hysteresis, and its scorer)

_worker = {}


def _init_worker(snapshot, degrade):
    import torch

    torch.set_num_threads(1)
    state = torch.load(snapshot)
    net = build(torch, state.get("arch", ARCH))
    net.load_state_dict(state["net"])
    net.eval()
    _worker.update(torch=torch, net=net, degrade=degrade)


def _score_one(job):
    import cv2
    import gcontour
    from gcontour import score

    sys.path.insert(0, HERE)
    import fit_boundaries
    from bsds_bench import degraded

    image_path, gt_path = job
    torch, net = _worker["torch"], _worker["net"]
    image = degraded(cv2.imread(image_path, cv2.IMREAD_COLOR), _worker["degrade"])
    probability = torch.sigmoid(logit(torch, net, image)).numpy().astype(np.float32)
    ridge = gcontour._gcontour._probability_ridge(np.ascontiguousarray(probability))
    truth = score.Truth(score.load_ground_truth(gt_path))
    maps = [thin_contours(fit_boundaries.hysteresis(ridge, t)) for t in fit_boundaries.THRESHOLDS]
    return score.score_maps(maps, truth, fit_boundaries.THRESHOLDS)


def thin_contours(kept):
    """The contours the library makes of the pixels hysteresis kept: thinned, without the spurs
    and small loops thinning leaves, thinned again."""
    import gcontour
    from gcontour import score

    thin = score.thin(kept)
    pruned = gcontour._gcontour._prune_contours(np.where(thin, 0, 255).astype(np.uint8)) == 0
    return score.thin(pruned)


def pictures_of(snapshot, threshold):
    """Each picture suite case's cover and stray (python/tests/pictures.py) for a snapshot's thin
    contours at `threshold`, as the library would make them: printed, with the cases that miss
    the goal marked."""
    import torch

    import gcontour
    import pictures
    from fit_boundaries import hysteresis
    from gcontour import score

    torch.set_num_threads(1)
    state = torch.load(snapshot)
    net = build(torch, state.get("arch", ARCH))
    net.load_state_dict(state["net"])
    net.eval()
    met = 0
    for case in pictures.SUITE:
        pic = case.make()
        p = torch.sigmoid(logit(torch, net, pic.image)).numpy().astype(np.float32)
        ridge = gcontour._gcontour._probability_ridge(np.ascontiguousarray(p))
        contour = thin_contours(hysteresis(ridge, threshold))
        cover, stray = pictures.coverage(contour, pic), pictures.stray(contour, pic)
        ok = (not contour.any()) if case.group == "no boundary" else cover >= 0.9 and stray <= 0.1
        met += ok
        print(f"{case.name:28} cover {cover:.3f} stray {stray:.3f}{'' if ok else '  *'}", flush=True)
    print(f"{os.path.basename(snapshot)}: {met} of {len(pictures.SUITE)} cases meet the goal at {threshold}")


def score_snapshot(dataset, snapshot, split, every=1, jobs=2, degrade="colour"):
    """ODS, OIS, AP (and the ODS threshold) of a snapshot's contours on a split, at the thresholds
    bench/bsds_bench.py sweeps."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    from gcontour import score

    folder = os.path.join(dataset, "images", split)
    names = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".jpg"))[::every]
    work = [(os.path.join(folder, n + ".jpg"), os.path.join(dataset, "groundTruth", split, n + ".mat")) for n in names]
    with ProcessPoolExecutor(max_workers=jobs, mp_context=multiprocessing.get_context("spawn"),
                             initializer=_init_worker, initargs=(snapshot, degrade)) as pool:
        counts = list(pool.map(_score_one, work))
    return score.summarise(counts)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("dataset")
    p.add_argument("--out", default="build-train")
    p.add_argument("--seed", type=int, default=SEED)
    p.add_argument("--steps", type=int, default=16000)
    p.add_argument("--batch", type=int, default=8)
    p.add_argument("--lr", type=float, default=3e-3)
    p.add_argument("--weight-decay", type=float, default=1e-4)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--log-every", type=int, default=50)
    p.add_argument("--save-every", type=int, default=100)
    p.add_argument("--snap-every", type=int, default=1000)
    p.add_argument("--val-photos", type=int, default=20)
    p.add_argument("--train-splits", default="train",
                   help="the splits whose photos it trains on, comma-separated (train,val for shipped weights "
                        "once the schedule and threshold are fixed on a train-only run)")
    p.add_argument("--channels", help="each stage's channels, comma-separated (a multiple of 4, at most 64; "
                                      "from scratch only): 16,32,64,64 by default")
    p.add_argument("--blocks", default="2,3,3,3", help="each stage's blocks, with --channels")
    p.add_argument("--full-res", type=int, default=0, metavar="C",
                   help="a full-resolution refinement of C channels after the fused logit (measured in "
                        "training and scoring; not exported yet)")
    p.add_argument("--teacher-maps", metavar="DIR",
                   help="a larger network's probability maps of the training photos (DIR/NAME.npy, from "
                        "bench/train_teacher.py --maps): a second target beside the truth")
    p.add_argument("--teacher-weight", type=float, default=1.0, help="the teacher target's weight in the loss")
    p.add_argument("--photo-changes", type=float, default=0.5,
                   help="with --pictures, the chance that a photo's crop gets the further photometric changes")
    p.add_argument("--picture-classes", metavar="NAME=WEIGHT,...",
                   help="other weights for some classes of pictures (python/tests/pictures.py CLASSES)")
    p.add_argument("--pictures", type=float, default=0.0,
                   help="the chance that a crop is a synthetic picture (python/tests/pictures.py), with the "
                        "photos' further photometric changes and mirrored fill; 0 trains as before")
    p.add_argument("--init-header", metavar="HEADER",
                   help="start from the weights of an exported header instead of from scratch")
    p.add_argument("--export", metavar="SNAPSHOT", help="write the header from this snapshot")
    p.add_argument("--pick", nargs="+", metavar="SNAPSHOT",
                   help="score snapshots' contours on --split (val) and print ODS / OIS / AP")
    p.add_argument("--split", default="val")
    p.add_argument("--every", type=int, default=1, help="score every K-th photo of the split")
    p.add_argument("--degrade", default="colour", choices=("colour", "grey", "dark"))
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--header", default=HEADER)
    p.add_argument("--threshold", type=float, default=0.5, help="the default threshold written with --export")
    p.add_argument("--pictures-of", metavar="SNAPSHOT",
                   help="print the picture suite's cover and stray for this snapshot at --threshold")
    args = p.parse_args()
    if args.pictures_of:
        sys.path.insert(0, HERE)
        pictures_of(args.pictures_of, args.threshold)
        return
    if args.pick:
        for snapshot in args.pick:
            t0 = time.time()
            sm = score_snapshot(args.dataset, snapshot, args.split, args.every, args.jobs, args.degrade)
            print(f"{os.path.basename(snapshot)} {args.split} {args.degrade}: ODS {sm.ods_f:.3f} (threshold "
                  f"{sm.ods_threshold:.2f}) OIS {sm.ois_f:.3f} AP {sm.ap:.3f}  [{time.time() - t0:.0f} s]", flush=True)
        return
    if args.export:
        export(args)
    else:
        train(args)


if __name__ == "__main__":
    main()
