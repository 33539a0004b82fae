// SPDX-License-Identifier: Apache-2.0
// The boundary network's probability, the "accurate" model of gc::boundaries.
#pragma once

#include "gc/gc.hpp"

// The network's probability of every pixel of `image` into `probability` (rows × cols, row-major,
// where the kernels run): on the host the row forms where the processor has a fused vector target
// and genericKernels is false, else the per-element kernel launches; the same bits.
void networkBoundaryProbability(const gc::ImageView& image, float* probability, bool genericKernels);

// The network's calibrated default threshold.
float networkDefaultThreshold();

// The network's weights in the order of src/kernels/boundary_network.h (for the tests' reference).
const float* networkWeightData(int* count);
