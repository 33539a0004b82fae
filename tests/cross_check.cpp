// SPDX-License-Identifier: Apache-2.0
// Cross-build check: runs gc::detect on small generated images (blue-green-red, row-major, 3 bytes
// a pixel; noise, shapes, stripes, uniform; 6 × 6 to 320 × 240) with a few sets of options and
// prints one line per case: 64-bit FNV-1a hashes of the mask and of the strengths' bytes, the
// ranks of both searches' measurements, the bits of their thresholds, and the kernel target; then
// gc::boundaries of some of them with each model: hashes of the probability and the contours. The
// same program built for another processor (or run under an emulator) must print the same lines,
// the target aside. `--generic` runs the per-element kernels even where a fused form exists.
#include "gc/gc.hpp"
#include "pipeline/boundaries.h"
#include "pipeline/pipeline.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// FNV-1a over `size` bytes.
uint64_t fnv1a(const void* data, size_t size)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// splitmix64: the same stream on every processor.
struct Random {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int below(int n) { return int(next() % uint64_t(n)); }
};

unsigned char clampByte(int v) { return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// An image of rows × cols pixels in rows of `stride` bytes (≥ 3·cols; padding bytes are noise).
struct Image {
    int rows, cols;
    size_t stride;
    std::vector<unsigned char> bytes;
    unsigned char* pixel(int r, int c) { return bytes.data() + size_t(r) * stride + size_t(3) * c; }
};

Image make(const std::string& kind, int rows, int cols, int padding, uint64_t seed)
{
    Image im{rows, cols, size_t(3) * cols + size_t(padding), {}};
    Random random{seed};
    im.bytes.resize(im.stride * size_t(rows));
    for (auto& b : im.bytes) b = static_cast<unsigned char>(random.next());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            unsigned char* p = im.pixel(r, c);
            if (kind == "noise") continue;
            if (kind == "uniform") {
                p[0] = 90, p[1] = 140, p[2] = 200;
            } else if (kind == "stripes") {
                const bool dark = ((r + 2 * c) / 7) % 2 == 0;
                const int jitter = random.below(9) - 4;
                p[0] = clampByte((dark ? 40 : 210) + jitter);
                p[1] = clampByte((dark ? 60 : 190) + jitter);
                p[2] = clampByte((dark ? 30 : 120) + jitter);
            } else { // shapes: a gradient with discs and boxes, light noise
                int b = 30 + 150 * c / cols, g = 80 + 100 * r / rows, red = 120;
                const int dr = r - rows / 2, dc = c - cols / 3;
                if (dr * dr + dc * dc < (rows * rows) / 9) b = 220, g = 40, red = 60;
                if (r > rows / 5 && r < rows / 2 && c > cols / 2 && c < 4 * cols / 5) b = 20, g = 200, red = 230;
                const int er = r - 3 * rows / 4, ec = c - 3 * cols / 4;
                if (er * er + 4 * ec * ec < (rows * rows) / 25) b = 250, g = 250, red = 250;
                const int jitter = random.below(7) - 3;
                p[0] = clampByte(b + jitter), p[1] = clampByte(g + jitter), p[2] = clampByte(red + jitter);
            }
        }
    }
    return im;
}

std::string ranks(const gc::Search& s)
{
    std::string out;
    for (const gc::Measurement& m : s.trace) out += (out.empty() ? "" : ",") + std::to_string(m.rank);
    return out;
}

uint32_t bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

struct Case {
    const char* kind;
    int rows, cols, padding;
    const char* options;
};

gc::Options optionsNamed(const std::string& name)
{
    gc::Options o;
    if (name == "soft") o.soft = true;
    if (name == "targets") o.rough_dimension = 1.3f, o.fine_dimension = 1.8f, o.tolerance = 0.05f, o.soft = true;
    if (name == "threads2") o.threads = 2;
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    RunKnobs knobs;
    knobs.genericKernels = argc > 1 && std::strcmp(argv[1], "--generic") == 0;
    const char* target = knobs.genericKernels ? "generic" : gc::kernel_target();

    const Case cases[] = {
        {"noise", 6, 6, 0, "default"},       {"noise", 7, 9, 0, "soft"},          {"noise", 17, 13, 5, "default"},
        {"noise", 64, 48, 0, "targets"},     {"shapes", 24, 32, 0, "default"},    {"shapes", 75, 100, 0, "soft"},
        {"shapes", 150, 200, 0, "default"},  {"shapes", 150, 200, 0, "targets"}, {"shapes", 97, 131, 7, "soft"},
        {"stripes", 40, 40, 0, "default"},   {"stripes", 150, 200, 0, "soft"},   {"stripes", 61, 83, 0, "targets"},
        {"uniform", 12, 12, 0, "default"},   {"uniform", 50, 70, 0, "soft"},     {"shapes", 600, 900, 0, "threads2"},
    };
    uint64_t seed = 1;
    for (const Case& c : cases) {
        const Image im = make(c.kind, c.rows, c.cols, c.padding, seed++);
        const gc::ImageView view{im.bytes.data(), im.rows, im.cols, im.stride};
        std::printf("%s %dx%d+%d %s: ", c.kind, c.cols, c.rows, c.padding, c.options);
        try {
            const gc::Result r = detectWith(view, optionsNamed(c.options), knobs);
            std::printf("mask=%016llx", (unsigned long long)fnv1a(r.mask.data(), r.mask.size()));
            if (!r.strength.empty())
                std::printf(" strength=%016llx",
                            (unsigned long long)fnv1a(r.strength.data(), r.strength.size() * sizeof(float)));
            std::printf(" rough=%s/%08x fine=%s/%08x", ranks(r.rough).c_str(), bits(r.rough.threshold),
                        ranks(r.fine).c_str(), bits(r.fine.threshold));
        } catch (const std::exception& e) {
            std::printf("error: %s", e.what());
        }
        std::printf(" target=%s\n", target);
    }
    const Case boundaryCases[] = {
        {"noise", 17, 13, 5, "default"}, {"shapes", 75, 100, 0, "default"}, {"stripes", 61, 83, 0, "default"},
        {"uniform", 12, 12, 0, "default"}, {"shapes", 150, 200, 3, "threads2"},
    };
    for (const Case& c : boundaryCases) {
        const Image im = make(c.kind, c.rows, c.cols, c.padding, seed++);
        const gc::ImageView view{im.bytes.data(), im.rows, im.cols, im.stride};
        for (const gc::BoundaryModel model : {gc::BoundaryModel::accurate, gc::BoundaryModel::fast}) {
            std::printf("boundaries %s %s %dx%d+%d %s: ", model == gc::BoundaryModel::fast ? "fast" : "accurate", c.kind,
                        c.cols, c.rows, c.padding, c.options);
            gc::BoundaryOptions o;
            o.model = model;
            o.threads = std::strcmp(c.options, "threads2") == 0 ? 2 : 0;
            try {
                const gc::Boundaries b = boundariesWith(view, o, nullptr, knobs.genericKernels);
                std::printf("probability=%016llx contours=%016llx",
                            (unsigned long long)fnv1a(b.probability.data(), b.probability.size() * sizeof(float)),
                            (unsigned long long)fnv1a(b.contours.data(), b.contours.size()));
            } catch (const std::exception& e) {
                std::printf("error: %s", e.what());
            }
            std::printf(" target=%s\n", target);
        }
    }
    return 0;
}
