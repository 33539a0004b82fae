// SPDX-License-Identifier: Apache-2.0
// Host build only: the boundary network's side outputs in one pass over the rows per chunk, and its
// probability a row at a time (network_rows-inl.h), on the best vector target with fused
// multiply-adds; the same bits as the per-element kernels of src/kernels/boundary_network.h.
// Where hostFastPathsAvailable() is false the kernels run instead.
#pragma once

#include "kernels/boundary_network.h"

// Every stage's side output (sides.plane[s], rows[s] × cols[s]) of the pixels' network, keeping
// only a ring of rows of each layer.
void hostNetworkSideOutputs(const uint8_t* pixels, size_t rowStride, int rows, int cols, const NetworkWeights& weights,
                            const NetworkSides& sides);

// networkProbability over the photo's rows × cols from the fused plane (half the size of the photo
// with its margin).
void hostNetworkProbability(const float* fused, float* probability, int rows, int cols);
