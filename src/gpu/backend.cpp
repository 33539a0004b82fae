// Chooses the run's backend once per run: the per-element kernel launches in the CUDA build; in
// the host build the fused host forms where the processor runs them, else the same launches as
// host loops.
#include "gpu/backend.h"

#include "pipeline/phases.h"
#if !defined(GC_WITH_CUDA)
#include "kernels/fused_phases.h"
#include "kernels/host_fast.h"
#endif

#include <omp.h>

#include <algorithm>

ThreadLimit::ThreadLimit(int threads, long long pixels)
{
    const int current = omp_get_max_threads();
    int wanted = threads > 0 ? std::min(threads, omp_get_num_procs()) : current;
    if (pixels < kParallelPixels) wanted = 1;
    if (wanted == current) return;
    previous_ = current;
    omp_set_num_threads(wanted);
}

ThreadLimit::~ThreadLimit()
{
    if (previous_ > 0) omp_set_num_threads(previous_);
}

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
