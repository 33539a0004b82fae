// SPDX-License-Identifier: Apache-2.0
// The boundary network's row form (network_rows-inl.h) compiled for every vector target whose
// MulAdd is one fused multiply-add, as host_fast.cpp compiles its phases, and dispatched to the
// best one the processor has.
#ifndef GC_NETWORK_HOST_SHARED
#define GC_NETWORK_HOST_SHARED
// Without FMA, MulAdd is a product and a sum, each rounded: those targets are not built.
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4)
#include "backends/fused_host/network_host.h"
#include "backends/fused_host/boundary_host.h"
#include "runtime/host_parallel.h"

#include <algorithm>
#include <stdexcept>
#include <vector>
#endif // GC_NETWORK_HOST_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "backends/fused_host/network_host.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "backends/fused_host/network_rows-inl.h"

#if HWY_ONCE
namespace hostnetwork {
HWY_EXPORT(NetworkSideOutputs);
HWY_EXPORT(NetworkProbability);
} // namespace hostnetwork

void hostNetworkSideOutputs(const uint8_t* pixels, size_t rowStride, int rows, int cols, const NetworkWeights& weights,
                            const NetworkSides& sides)
{
    HWY_DYNAMIC_DISPATCH(hostnetwork::NetworkSideOutputs)(pixels, rowStride, rows, cols, weights, sides);
}

void hostNetworkProbability(const float* fused, float* probability, int rows, int cols)
{
    HWY_DYNAMIC_DISPATCH(hostnetwork::NetworkProbability)(fused, probability, rows, cols);
}
#endif // HWY_ONCE
