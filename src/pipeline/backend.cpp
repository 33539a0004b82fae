// SPDX-License-Identifier: Apache-2.0
// Chooses the run's backend once per run: the per-element kernel launches in the CUDA build; in
// the host build the fused host forms where the processor runs them, else the same launches as
// host loops.
#include "pipeline/backend.h"

#include "phases/phases.h"
#if !defined(GC_WITH_CUDA)
#include "runtime/host_parallel.h"
#include "backends/fused_host/fused_phases.h"
#include "backends/fused_host/host_fast.h"
#endif

#if defined(GC_WITH_CUDA)
class HostThreads {};

ThreadLimit::ThreadLimit(int, long long) {}
#else
ThreadLimit::ThreadLimit(int threads, long long pixels)
    : scope_(new HostThreads(pixels < kParallelPixels ? 1 : threads))
{
}
#endif

ThreadLimit::~ThreadLimit() = default;

std::unique_ptr<Phases> makePhases(const RunInput& input, const RunKnobs& knobs)
{
#if !defined(GC_WITH_CUDA)
    if (!knobs.genericKernels && fusedPhasesAvailable()) return makeFusedPhases(input, knobs);
#endif
    return makeKernelPhases(input, knobs);
}

const char* kernelTargetName(bool genericKernels)
{
#if defined(GC_WITH_CUDA)
    (void)genericKernels;
    return "cuda";
#else
    if (genericKernels || !fusedPhasesAvailable()) return "generic";
    return hostFastTargetName();
#endif
}
