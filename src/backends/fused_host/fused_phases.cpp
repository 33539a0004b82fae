// SPDX-License-Identifier: Apache-2.0
// Host build only: the run's steps as fused host forms, each giving the bits of the kernel
// sequence it stands in for. The caller's pixels are read in place, rows with gaps included; the reduced embedding, the
// full-resolution embedding, the region mask and the fine strengths are never stored whole; the
// searches' thresholds come from rank histograms of the rough strengths instead of a sort, except
// for small images. Grids are row-major, as in the kernels.
#include "backends/fused_host/fused_phases.h"

#include "runtime/device_algorithms.h"
#include "runtime/device_buffer.h"
#include "kernels/fine_metric.h"
#include "backends/fused_host/host_fast.h"

#include <algorithm>
#include <cstring>

typedef unsigned char uchar;

bool fusedPhasesAvailable() { return hostFastPathsAvailable(); }

namespace {

// Below this many rough strengths sorting them is cheaper than the rank histograms (measured on
// one thread: at 480 × 320 the histograms take 0.4 ms where the sort took 1.7).
constexpr size_t kRankHistogramMinimum = size_t(1) << 11;
// At most four fine search steps are prepared at once: 15 thresholds, as many as the levels take.
constexpr int kMaxFineStepsPrepared = 4;
static_assert((1 << kMaxFineStepsPrepared) - 1 <= kMaxFineThresholds, "levels for every prepared threshold");

class FusedPhases final : public Phases {
public:
    FusedPhases(const RunInput& input, const RunKnobs& knobs)
        : in_(input), s_(input.sizes), memory_{knobs.failAllocationAfter},
          stepsPrepared_(std::min(std::max(1, knobs.fineStepsPrepared), kMaxFineStepsPrepared))
    {
        const size_t mSize = s_.mSize;
        devContMatr_ = GC_ALLOCATE(memory_, float, mSize, "cudaMalloc((void**)&devContMatr, sizeof(float) * mSize)");
        d_out_ = GC_ALLOCATE(memory_, uchar, mSize, "cudaMalloc((void**)&d_out, sizeof(uchar) * mSize)");
    }

    void roughStrengths() override
    {
        // One fused pass; the reduced embedding is made two rows at a time.
        hostRoughStrength(in_.pixels, int(s_.mHeight), int(s_.mWidth), in_.rowBytes, devContMatr_.get());
    }

    void orderRoughStrengths(const std::vector<int>& firstRanks) override
    {
        const size_t mSize = s_.mSize;
        if (mSize >= kRankHistogramMinimum) {
            // The searches ask for a few ranks of the order only: they are found from histograms
            // of the strengths, in place, which then stay until the fine search is over.
            ranks_.reset(new RankHistogram(makeRankHistogram(devContMatr_.get(), mSize)));
            std::vector<size_t> wanted;
            for (const int first : firstRanks) {
                for (const int rank : thresholdSearchRanksAhead(0, static_cast<int>(mSize - 1), first, stepsPrepared_))
                    wanted.push_back(size_t(rank));
            }
            findRanks(*ranks_, wanted);
        } else {
            devContMatr2_ =
                GC_ALLOCATE(memory_, float, mSize, "cudaMalloc((void**)&devContMatr2, sizeof(float) * mSize)");
            deviceCopy(devContMatr_.get(), mSize, devContMatr2_.get());
            deviceSortAscending(devContMatr2_.get(), mSize);
        }
    }

    // The rough strength at `rank` of the ascending order.
    float thresholdAt(int rank)
    {
        return ranks_ != nullptr ? valueAtRank(*ranks_, size_t(rank)) : devContMatr2_.get()[rank];
    }

    BoxCounts measureRough(int rank) override
    {
        int res[2] = {0, 0};
        const float t = thresholdAt(rank);
        hostThresholdAndCount(devContMatr_.get(), t, d_out_.get(), int(s_.mHeight), int(s_.mWidth),
                              int(s_.tHeight), int(s_.tWidth), res);
        return BoxCounts{t, res[0], res[1]};
    }

    void endRoughSearch() override
    {
        if (ranks_ == nullptr) devContMatr_.release();
    }

    void prepareFine() override
    {
        ensureFineWindows();
        if (in_.strength != nullptr) kept_.assign(s_.mSize2, 0.0f);
        const size_t mSize = s_.mSize;
        prepare(SearchResult{0, static_cast<int>(mSize - 1), thresholdSearchFirstRank(mSize), 0, 0.0f});
    }

    BoxCounts measureFine(const SearchResult& s) override
    {
        // Each measurement from the levels; the fine stage runs again from the image should the
        // search go beyond the thresholds prepared for.
        const float t = thresholdAt(s.sr);
        int res[2] = {0, 0};
        if (!countsAtThreshold(levels_, t, res)) {
            prepare(s);
            countsAtThreshold(levels_, t, res);
        }
        last_ = t;
        return BoxCounts{t, res[0], res[1]};
    }

    void finish() override
    {
        // The levels are the mask's bytes; the mask is written once, at the search's last threshold.
        levelsToMask(levels_, last_);
        if (in_.strength != nullptr) expandKeptStrengths(kept_.data(), band_, in_.strength);
    }

private:
    // Measures the fine strengths against every threshold the fine search can ask for in its
    // next few measurements, from state s on, writing their levels where the mask goes.
    void prepare(const SearchResult& s)
    {
        const int steps = std::max(1, std::min(stepsPrepared_, 6 - s.count));
        const std::vector<int> ahead = thresholdSearchRanksAhead(s.begin, s.end, s.sr, steps);
        if (ranks_ != nullptr) findRanks(*ranks_, std::vector<size_t>(ahead.begin(), ahead.end()));
        std::vector<float> values;
        for (const int rank : ahead) values.push_back(thresholdAt(rank));
        levels_.thresholds = levelThresholds(values);
        levels_.levels = in_.mask;
        levels_.boxRows = static_cast<int>(s_.pHeight);
        levels_.boxCols = static_cast<int>(s_.pWidth);
        hostFineStrength(in_.pixels, in_.rowBytes, in_.rows, in_.cols, d_out_.get(), int(s_.mHeight), int(s_.mWidth), constMat1,
                         constMat2, constMat3, levels_, band_, kept_.empty() ? nullptr : kept_.data());
    }

    RunInput in_;
    PipelineSizes s_;
    DeviceAllocator memory_;
    int stepsPrepared_;
    DeviceBuffer<float> devContMatr_;
    DeviceBuffer<float> devContMatr2_;
    DeviceBuffer<uchar> d_out_;
    std::unique_ptr<RankHistogram> ranks_;
    FineLevels levels_;
    FineBand band_;
    std::vector<float> kept_;
    float last_ = 0.0f;
};

} // namespace

std::unique_ptr<Phases> makeFusedPhases(const RunInput& input, const RunKnobs& knobs)
{
    return std::unique_ptr<Phases>(new FusedPhases(input, knobs));
}
