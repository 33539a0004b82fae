// SPDX-License-Identifier: Apache-2.0
// Host build only: the run's steps as the fused, vectorised host forms of host_fast.h.
#pragma once

#include "phases/phases.h"

// Whether this processor runs the fused forms.
bool fusedPhasesAvailable();

std::unique_ptr<Phases> makeFusedPhases(const RunInput& input, const RunKnobs& knobs);
