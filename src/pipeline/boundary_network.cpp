// SPDX-License-Identifier: Apache-2.0
// The boundary network's run: sizes of the five levels (the photo with its mirrored margin, then
// ½ … 1/16, each ⌈n / 2⌉ of the one before) → every stage's side output (the host's row form, or stem, transitions, blocks
// and sides launched one plane at a time) → their fusion at ½ → the probability at full size.
// Planes are channel-major float (src/kernels/boundary_network.h).
#include "pipeline/boundary_network.h"

#include "runtime/CUDA_common.h"
#include "runtime/device_buffer.h"
#include "runtime/launch.h"
#include "kernels/boundary_network.h"
#if !defined(GC_WITH_CUDA)
#include "backends/fused_host/host_fast.h"
#include "backends/fused_host/network_host.h"
#endif

#include <utility>

namespace {

#if defined(GC_WITH_CUDA)
// The row form does not exist in the CUDA build; never called there.
void hostNetworkSideOutputs(const uint8_t*, size_t, int, int, const NetworkWeights&, const NetworkSides&) {}
void hostNetworkProbability(const float*, float*, int, int) {}
bool hostFastPathsAvailable() { return false; }
#endif

// Every stage's side output through the per-element kernels, one whole plane of a layer at a time.
void launchedSideOutputs(DeviceAllocator& allocator, const uint8_t* pixels, size_t stride, int rows, int cols,
                         const NetworkWeights& w, const NetworkSides& sides)
{
    int r = sides.rows[0], c = sides.cols[0];
    int channels = w.stages[0].channels;
    DeviceBuffer<float> current =
        GC_ALLOCATE(allocator, float, size_t(channels) * size_t(r) * size_t(c), "the boundary network's plane");
    launchOver<networkStem>(r, c, pixels, stride, rows, cols, w.stem, w.stemBias, channels, current.get(), r, c);
    for (int s = 0; s < kNetworkStages; ++s) {
        const NetworkStageWeights& st = w.stages[s];
        if (s > 0) {
            const int inRows = r, inCols = c;
            r = sides.rows[s];
            c = sides.cols[s];
            channels = st.channels;
            DeviceBuffer<float> next =
                GC_ALLOCATE(allocator, float, size_t(channels) * size_t(r) * size_t(c), "the boundary network's plane");
            launchOver<networkTransition>(r, c, st, static_cast<const float*>(current.get()), inRows, inCols,
                                          next.get(), r, c);
            current = std::move(next);
        }
        DeviceBuffer<float> other =
            GC_ALLOCATE(allocator, float, size_t(channels) * size_t(r) * size_t(c), "the boundary network's plane");
        for (int b = 0; b < st.blockCount; ++b) {
            launchOver<networkBlock>(r, c, st.blocks[b], channels, static_cast<const float*>(current.get()),
                                     other.get(), r, c);
            std::swap(current, other);
        }
        launchOver<networkSide>(r, c, st, static_cast<const float*>(current.get()), sides.plane[s], r, c);
    }
}

} // namespace

float networkDefaultThreshold() { return kNetworkThreshold; }

const float* networkWeightData(int* count)
{
    *count = kNetworkWeightCount;
    return kNetworkWeights;
}

void networkBoundaryProbability(const gc::ImageView& image, float* probability, bool genericKernels)
{
    const int rows = image.rows, cols = image.cols;
    DeviceAllocator allocator;

    // The weights where the kernels read them, and the levels' sizes.
#if defined(GC_WITH_CUDA)
    DeviceBuffer<float> deviceWeights = GC_ALLOCATE(allocator, float, size_t(kNetworkWeightCount), "the network's weights");
    checkCudaErrors(cudaMemcpy(deviceWeights.get(), kNetworkWeights, sizeof kNetworkWeights, cudaMemcpyHostToDevice));
    const NetworkWeights w = networkWeights(deviceWeights.get());
#else
    const NetworkWeights w = networkWeights(kNetworkWeights);
#endif
    NetworkSides sides{};
    DeviceBuffer<float> sidePlanes[kNetworkStages];
    for (int s = 0, r = rows + 2 * kNetworkMargin, c = cols + 2 * kNetworkMargin; s < kNetworkStages; ++s) {
        r = networkHalf(r);
        c = networkHalf(c);
        sides.rows[s] = r;
        sides.cols[s] = c;
        sidePlanes[s] = GC_ALLOCATE(allocator, float, size_t(r) * size_t(c), "the boundary network's side output");
        sides.plane[s] = sidePlanes[s].get();
    }

    // The side outputs: on the host a pass over the rows, else plane by plane.
    const bool rowForm = !genericKernels && hostFastPathsAvailable();
    if (rowForm) {
        hostNetworkSideOutputs(image.data, image.row_stride, rows, cols, w, sides);
    } else {
        const size_t rowBytes = 3 * size_t(cols);
#if defined(GC_WITH_CUDA)
        DeviceBuffer<uint8_t> staged = GC_ALLOCATE(allocator, uint8_t, rowBytes * size_t(rows), "the boundary pixels");
        checkCudaErrors(cudaMemcpy2D(staged.get(), rowBytes, image.data, image.row_stride, rowBytes, size_t(rows),
                                     cudaMemcpyHostToDevice));
        launchedSideOutputs(allocator, staged.get(), rowBytes, rows, cols, w, sides);
#else
        (void)rowBytes;
        launchedSideOutputs(allocator, image.data, image.row_stride, rows, cols, w, sides);
#endif
    }

    // Fusion in place of the first side output, then the probability.
    launchOver<networkFuse>(sides.rows[0], sides.cols[0], w.fuse, w.fuseBias, sides);
    for (int s = 1; s < kNetworkStages; ++s) sidePlanes[s].release();
    if (rowForm)
        hostNetworkProbability(sides.plane[0], probability, rows, cols);
    else
        launchOver<networkProbability>(rows, cols, static_cast<const float*>(sides.plane[0]), probability, rows, cols);
}
