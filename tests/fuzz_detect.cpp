// SPDX-License-Identifier: Apache-2.0
// libFuzzer target over gc::detect: the fuzzer's bytes give the view (sides 0 to 80 pixels, at
// most 4096 pixels, a row stride with 0 to 15 bytes of padding, or a short one), the pixels and
// padding bytes, and every option, raw float bits included. Every call must either return a mask
// of the right size holding only 0 and 255, the same from the fused forms and from the plain
// kernels, with soft strengths that agree with it, or throw gc::invalid_argument for arguments
// that break the documented rules; and it must release every device buffer it allocated.
#include "gc/gc.hpp"
#include "runtime/runtime.h"
#include "pipeline/pipeline.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    float nextFloat()
    {
        // Mostly sensible values, sometimes raw bits (NaN, infinities, negatives, denormals).
        const uint8_t kind = next();
        if (kind % 4 != 0) return float(kind % 64) / 30.0f;
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = bits << 8 | next();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    size_t left() const { return at_ < size_ ? size_ - at_ : 0; }
    const uint8_t* here() const { return data_ + at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_detect: %s\n", what);
    std::abort();
}

bool validTarget(float v) { return v > 0.0f && v <= 2.0f; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes in(data, size);
    gc::ImageView view;
    view.cols = in.next() % 81;
    view.rows = in.next() % 81;
    if (view.rows * view.cols > 4096) view.rows = 4096 / std::max(view.cols, 1);
    const uint8_t strideKind = in.next();
    const size_t packed = 3 * size_t(view.cols);
    view.row_stride = strideKind < 240 ? packed + strideKind % 16 : packed - std::min<size_t>(packed, strideKind % 4 + 1);
    gc::Options options;
    options.rough_dimension = in.next() % 8 ? 1.7f : in.nextFloat();
    options.fine_dimension = in.next() % 8 ? 1.5f : in.nextFloat();
    options.tolerance = in.next() % 8 ? 0.15f : in.nextFloat();
    options.threads = int(in.next() % 5) - (in.next() % 16 == 0 ? 5 : 0);
    options.soft = in.next() % 2;
    const bool nullData = in.next() % 64 == 0;

    // Pixels and padding: the rest of the input, repeated, in a buffer of exactly the view's extent.
    const size_t extent = view.rows > 0 ? size_t(view.rows - 1) * view.row_stride + packed : 0;
    std::vector<uint8_t> pixels(std::max<size_t>(extent, 1));
    const size_t n = in.left();
    for (size_t i = 0; i < extent; ++i) pixels[i] = n > 0 ? in.here()[i % n] : uint8_t(i * 37);
    view.data = nullData ? nullptr : pixels.data();

    const bool valid = !nullData && !gc::image_too_small(view.rows, view.cols) && view.row_stride >= packed &&
                       validTarget(options.rough_dimension) && validTarget(options.fine_dimension) &&
                       options.tolerance > 0.0f && options.threads >= 0;
    const long before = gcLiveDeviceAllocations();
    gc::Result fused, plain;
    try {
        fused = detectWith(view, options, RunKnobs{});
        RunKnobs generic;
        generic.genericKernels = true;
        plain = detectWith(view, options, generic);
    } catch (const gc::invalid_argument&) {
        if (valid) fail("valid arguments refused");
        if (gcLiveDeviceAllocations() != before) fail("device buffers left allocated after a refusal");
        return 0;
    }
    if (!valid) fail("invalid arguments accepted");
    if (gcLiveDeviceAllocations() != before) fail("device buffers left allocated");
    const size_t expected = size_t(view.rows - 5) * size_t(view.cols - 5);
    if (fused.mask.size() != expected || fused.mask_rows != view.rows - 5) fail("mask of the wrong size");
    for (const uint8_t v : fused.mask)
        if (v != 0 && v != 255) fail("mask holds values other than 0 and 255");
    if (fused.mask != plain.mask) fail("fused forms and plain kernels differ");
    if (options.soft) {
        if (fused.strength.size() != expected) fail("strengths of the wrong size");
        if (std::memcmp(fused.strength.data(), plain.strength.data(), expected * sizeof(float)) != 0)
            fail("fused and plain strengths differ");
        for (size_t i = 0; i < expected; ++i)
            if (!(fused.strength[i] < fused.fine.threshold) != (fused.mask[i] == 0)) fail("strength and mask disagree");
    } else if (!fused.strength.empty()) {
        fail("strengths returned without soft");
    }
    return 0;
}
