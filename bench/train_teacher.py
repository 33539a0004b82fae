# SPDX-License-Identifier: Apache-2.0
"""A large boundary network to teach the small one: an ImageNet-pretrained ResNet (the timm
weights from the Hugging Face hub, read from their safetensors file without timm) with a side
output after the stem and after each of its four stages, fused, trained on BSDS500 as the small
network is (bench/train_network.py: the same crops, changes of the photos and loss). It is never
shipped: its probability maps of the training photos become the small network's second target
(train_network.py --teacher-maps).

    /usr/bin/python3 bench/train_teacher.py DATASET --weights resnet50.a1_in1k.safetensors --out build-teacher
    /usr/bin/python3 bench/train_teacher.py DATASET --out build-teacher --pick build-teacher/snap-004000.pt
    /usr/bin/python3 bench/train_teacher.py DATASET --out build-teacher --maps build-teacher/snap-004000.pt

The weights: https://huggingface.co/timm/resnet50.a1_in1k/resolve/main/model.safetensors (or
resnet18.a1_in1k). Training resumes from OUT/checkpoint.pt with the batches it would have drawn.
--pick scores a snapshot on val with the library's suppression, as train_network.py --pick does;
--maps writes OUT/maps/NAME.npy, the snapshot's probability of every photo of the training splits
(float16, averaged over the photo at the --scales sizes and its mirror image).
"""
import argparse
import json
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))
import train_network as tn  # noqa: E402

MEAN = np.array([0.406, 0.456, 0.485], np.float32) * 255.0  # BGR
STD = np.array([0.225, 0.224, 0.229], np.float32) * 255.0


def read_safetensors(path):
    """{name: float32 array} of a safetensors file (the format's 8-byte header size, JSON header and
    raw little-endian tensors)."""
    with open(path, "rb") as f:
        size = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(size))
        data = f.read()
    kinds = {"F32": np.float32, "F16": np.float16, "BF16": None, "I64": np.int64}
    out = {}
    for name, meta in header.items():
        if name == "__metadata__":
            continue
        a, b = meta["data_offsets"]
        kind = kinds[meta["dtype"]]
        out[name] = np.frombuffer(data[a:b], dtype=kind).reshape(meta["shape"]).astype(np.float32)
    return out


def build(torch, depth):
    nn = torch.nn
    F = torch.nn.functional

    class Basic(nn.Module):
        expansion = 1

        def __init__(self, cin, c, stride, dilation=1):
            super().__init__()
            self.conv1 = nn.Conv2d(cin, c, 3, stride, padding=dilation, dilation=dilation, bias=False)
            self.bn1 = nn.BatchNorm2d(c)
            self.conv2 = nn.Conv2d(c, c, 3, 1, padding=dilation, dilation=dilation, bias=False)
            self.bn2 = nn.BatchNorm2d(c)
            self.downsample = None
            if stride != 1 or cin != c:
                self.downsample = nn.Sequential(nn.Conv2d(cin, c, 1, stride, bias=False), nn.BatchNorm2d(c))

        def forward(self, x):
            y = F.relu(self.bn1(self.conv1(x)))
            y = self.bn2(self.conv2(y))
            return F.relu(y + (x if self.downsample is None else self.downsample(x)))

    class Bottleneck(nn.Module):
        expansion = 4

        def __init__(self, cin, c, stride, dilation=1):
            super().__init__()
            self.conv1 = nn.Conv2d(cin, c, 1, bias=False)
            self.bn1 = nn.BatchNorm2d(c)
            self.conv2 = nn.Conv2d(c, c, 3, stride, padding=dilation, dilation=dilation, bias=False)
            self.bn2 = nn.BatchNorm2d(c)
            self.conv3 = nn.Conv2d(c, c * 4, 1, bias=False)
            self.bn3 = nn.BatchNorm2d(c * 4)
            self.downsample = None
            if stride != 1 or cin != c * 4:
                self.downsample = nn.Sequential(nn.Conv2d(cin, c * 4, 1, stride, bias=False), nn.BatchNorm2d(c * 4))

        def forward(self, x):
            y = F.relu(self.bn1(self.conv1(x)))
            y = F.relu(self.bn2(self.conv2(y)))
            y = self.bn3(self.conv3(y))
            return F.relu(y + (x if self.downsample is None else self.downsample(x)))

    block, counts = {18: (Basic, [2, 2, 2, 2]), 50: (Bottleneck, [3, 4, 6, 3])}[depth]

    class Side(nn.Module):
        def __init__(self, cin):
            super().__init__()
            self.reduce = nn.Conv2d(cin, 32, 3, padding=1)
            self.out = nn.Conv2d(32, 1, 1)

        def forward(self, x):
            return self.out(F.relu(self.reduce(x)))

    class Teacher(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv2d(3, 64, 7, 2, padding=3, bias=False)
            self.bn1 = nn.BatchNorm2d(64)
            cin = 64
            layers = []
            # The last stage keeps the third's resolution (1/16), dilated, as edge networks do.
            for i, (c, n) in enumerate(zip([64, 128, 256, 512], counts)):
                stride = [1, 2, 2, 1][i]
                dilation = 2 if i == 3 else 1
                blocks = [block(cin, c, stride)]
                cin = c * block.expansion
                blocks += [block(cin, c, 1, dilation) for _ in range(n - 1)]
                layers.append(nn.Sequential(*blocks))
            self.layer1, self.layer2, self.layer3, self.layer4 = layers
            widths = [64] + [c * block.expansion for c in [64, 128, 256, 512]]
            # a full-size side from the pixels themselves, for localisation
            self.pixels = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, padding=1),
                                        nn.ReLU())
            self.sides = nn.ModuleList([Side(16)] + [Side(w) for w in widths])
            self.fuse = nn.Conv2d(len(self.sides), 1, 1)
            with torch.no_grad():
                self.fuse.weight.fill_(1.0 / len(self.sides))
                self.fuse.bias.zero_()

        def forward(self, x):
            h, w = x.shape[2], x.shape[3]
            x = (x - torch.from_numpy(MEAN).view(1, 3, 1, 1)) / torch.from_numpy(STD).view(1, 3, 1, 1)
            feats = [self.pixels(x)]
            y = F.relu(self.bn1(self.conv1(x)))
            feats.append(y)
            y = F.max_pool2d(y, 3, 2, padding=1)
            for layer in (self.layer1, self.layer2, self.layer3, self.layer4):
                y = layer(y)
                feats.append(y)
            sides = []
            for f, side in zip(feats, self.sides):
                s = side(f)
                if s.shape[2] != h or s.shape[3] != w:
                    s = F.interpolate(s, size=(h, w), mode="bilinear", align_corners=False)
                sides.append(s)
            fused = self.fuse(torch.cat(sides, dim=1))
            return [fused] + sides

    return Teacher()


def load_backbone(torch, net, path):
    weights = read_safetensors(path)
    own = net.state_dict()
    loaded = 0
    with torch.no_grad():
        for name, value in weights.items():
            if name in own and tuple(own[name].shape) == value.shape:
                own[name].copy_(torch.from_numpy(value))
                loaded += 1
    net.load_state_dict(own)
    return loaded


def train(args):
    import torch

    torch.manual_seed(args.seed)
    torch.set_num_threads(args.threads)
    os.makedirs(args.out, exist_ok=True)
    log = open(os.path.join(args.out, "train.log"), "a", buffering=1)
    data = [d for split in args.train_splits.split(",") for d in tn.load_split(args.dataset, split)]
    net = build(torch, args.depth)
    backbone = [p for n, p in net.named_parameters() if not n.startswith(("sides", "fuse", "pixels"))]
    heads = [p for n, p in net.named_parameters() if n.startswith(("sides", "fuse", "pixels"))]
    groups = [{"params": backbone, "scale": 0.1}, {"params": heads, "scale": 1.0}]
    opt = torch.optim.AdamW(groups, lr=args.lr, weight_decay=args.weight_decay)
    ckpt = os.path.join(args.out, "checkpoint.pt")
    step = 0
    if os.path.exists(ckpt):
        state = torch.load(ckpt)
        net.load_state_dict(state["net"])
        opt.load_state_dict(state["opt"])
        step = state["step"]
        print(f"resumed at step {step}", file=log)
    else:
        loaded = load_backbone(torch, net, args.weights)
        print(json.dumps({"start": time.strftime("%Y-%m-%d %H:%M:%S"), "depth": args.depth,
                          "weights": os.path.basename(args.weights), "tensors loaded": loaded,
                          "params": sum(p.numel() for p in net.parameters()), "seed": args.seed,
                          "steps": args.steps, "batch": args.batch, "lr": args.lr, "threads": args.threads,
                          "train_splits": args.train_splits, "photo_changes": args.photo_changes}), file=log)
    t0 = time.time()
    running = 0.0
    while step < args.steps:
        net.train()
        for g in opt.param_groups:
            g["lr"] = tn.lr_at(step, args.steps, args.lr) * g["scale"]
        x, y, m = tn.batch(data, args.seed, step, args.batch, 0.0, args.photo_changes)
        outs = net(torch.from_numpy(x))
        loss = tn.loss_of(torch, outs, torch.from_numpy(y), torch.from_numpy(m))
        opt.zero_grad()
        loss.backward()
        opt.step()
        running += float(loss) / (args.batch * tn.CROP * tn.CROP) * 1000
        step += 1
        if step % args.log_every == 0:
            print(f"step {step} loss {running / args.log_every:.4f} lr {tn.lr_at(step, args.steps, args.lr):.2e} "
                  f"{(time.time() - t0) / args.log_every:.2f} s/step", file=log)
            running = 0.0
            t0 = time.time()
        if step % args.save_every == 0 or step == args.steps:
            torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "step": step}, ckpt + ".tmp")
            os.replace(ckpt + ".tmp", ckpt)
        if step % args.snap_every == 0 or step == args.steps:
            torch.save({"net": net.state_dict(), "step": step, "depth": args.depth},
                       os.path.join(args.out, f"snap-{step:06d}.pt"))
            print(f"snapshot {step}", file=log)


def probability(torch, net, image, scales=(1.0,)):
    """The teacher's probability of a BGR uint8 photo, averaged over `scales` and the mirror image."""
    import cv2

    h, w = image.shape[:2]
    total = np.zeros((h, w), np.float64)
    with torch.no_grad():
        for s in scales:
            im = image if s == 1.0 else cv2.resize(image, (round(w * s), round(h * s)),
                                                   interpolation=cv2.INTER_AREA if s < 1 else cv2.INTER_LINEAR)
            for flip in (False, True):
                x = im[:, ::-1] if flip else im
                t = torch.from_numpy(np.ascontiguousarray(x).astype(np.float32).transpose(2, 0, 1)[None].copy())
                p = torch.sigmoid(net(t)[0])[0, 0].numpy()
                if flip:
                    p = p[:, ::-1]
                if s != 1.0:
                    p = cv2.resize(np.ascontiguousarray(p), (w, h), interpolation=cv2.INTER_LINEAR)
                total += p
    return (total / (2 * len(scales))).astype(np.float32)


def load_snapshot(torch, path):
    state = torch.load(path)
    net = build(torch, state.get("depth", 50))
    net.load_state_dict(state["net"])
    net.eval()
    return net


def pick(args):
    """ODS / OIS / AP of a snapshot's probability on a split, suppressed, followed and thinned as
    the library does."""
    import cv2
    import torch

    import gcontour
    from gcontour import score

    import fit_boundaries

    torch.set_num_threads(args.threads)
    net = load_snapshot(torch, args.pick)
    folder = os.path.join(args.dataset, "images", args.split)
    names = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".jpg"))[::args.every]
    scales = [float(s) for s in args.scales.split(",")]
    counts = []
    for n in names:
        image = cv2.imread(os.path.join(folder, n + ".jpg"), cv2.IMREAD_COLOR)
        p = probability(torch, net, image, scales)
        ridge = gcontour._gcontour._probability_ridge(np.ascontiguousarray(p))
        truth = score.Truth(score.load_ground_truth(os.path.join(args.dataset, "groundTruth", args.split, n + ".mat")))
        counts.append(score.score_maps([fit_boundaries.hysteresis(ridge, t) for t in fit_boundaries.THRESHOLDS],
                                       truth, fit_boundaries.THRESHOLDS))
    sm = score.summarise(counts)
    print(f"{os.path.basename(args.pick)} {args.split} scales {args.scales}: ODS {sm.ods_f:.3f} "
          f"(at {sm.ods_threshold:g}) OIS {sm.ois_f:.3f} AP {sm.ap:.3f}", flush=True)


def maps(args):
    import cv2
    import torch

    torch.set_num_threads(args.threads)
    net = load_snapshot(torch, args.maps)
    out = os.path.join(args.out, "maps")
    os.makedirs(out, exist_ok=True)
    scales = [float(s) for s in args.scales.split(",")]
    for split in args.train_splits.split(","):
        folder = os.path.join(args.dataset, "images", split)
        for f in sorted(os.listdir(folder)):
            if not f.endswith(".jpg") or os.path.exists(os.path.join(out, f[:-4] + ".npy")):
                continue
            image = cv2.imread(os.path.join(folder, f), cv2.IMREAD_COLOR)
            np.save(os.path.join(out, f[:-4] + ".npy"), probability(torch, net, image, scales).astype(np.float16))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("dataset")
    p.add_argument("--out", default="build-teacher")
    p.add_argument("--weights", help="the backbone's safetensors file (timm's resnet18/50.a1_in1k)")
    p.add_argument("--depth", type=int, default=50, choices=(18, 50))
    p.add_argument("--seed", type=int, default=41)
    p.add_argument("--steps", type=int, default=4000)
    p.add_argument("--batch", type=int, default=8)
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--weight-decay", type=float, default=1e-4)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--log-every", type=int, default=25)
    p.add_argument("--save-every", type=int, default=50)
    p.add_argument("--snap-every", type=int, default=1000)
    p.add_argument("--train-splits", default="train")
    p.add_argument("--photo-changes", type=float, default=0.0)
    p.add_argument("--pick", metavar="SNAPSHOT")
    p.add_argument("--maps", metavar="SNAPSHOT")
    p.add_argument("--split", default="val")
    p.add_argument("--every", type=int, default=1)
    p.add_argument("--scales", default="1")
    args = p.parse_args()
    if args.pick:
        pick(args)
    elif args.maps:
        maps(args)
    else:
        if not args.weights and not os.path.exists(os.path.join(args.out, "checkpoint.pt")):
            raise SystemExit("--weights: the backbone's safetensors file")
        train(args)


if __name__ == "__main__":
    main()
