// SPDX-License-Identifier: Apache-2.0
// Where the accurate boundary model's time goes, step by step, on one thread: the network's side
// outputs (the host's row form; each layer's share of it by its multiply-adds), their fusion, the
// probability at full size, suppression, then hysteresis, thinning and the rest of gc::boundaries. Medians of
// processor time of the calling thread, at 481 × 321 and at 12 MP, the photo resized.
//
//   network_steps [PHOTO] [RUNS] [avx2]
//
// With avx2, the AVX2 forms run on a processor that has AVX-512 too (Highway's targets narrowed
// for the run, as the tests do per target).
#include "gc/gc.hpp"

#include "backends/fused_host/boundary_host.h"
#include "backends/fused_host/network_host.h"
#include "backends/fused_host/suppression_host.h"
#include "kernels/boundary_network_weights.h"
#include "pipeline/backend.h"
#include "runtime/launch.h"

#include <hwy/targets.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

// Only work done on the calling thread is counted: time spent asleep or waiting adds nothing, and
// work handed to another thread would be missing from the figure.
double threadMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// Needs at least one run, since the median is read out of the timed samples. With an even count it
// takes the upper of the two middle values: for 4 runs, t[2], the third smallest.
double medianMs(int runs, const std::function<void()>& f)
{
    // An untimed first run, so that first touches of memory and cold caches stay out of the
    // samples.
    f();
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const double start = threadMs();
        f();
        t.push_back(threadMs() - start);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Multiply-adds per pixel of each step of the network at the resolution it runs at, over the
// photo's pixels: the stem at ½, then each stage's transition, blocks and side output.
void printShares()
{
    const NetworkWeights w = networkWeights(kNetworkWeights);
    double scale = 0.25, total = 0.0;
    std::vector<std::pair<std::string, double>> steps;
    // Half the rows and half the columns leave a quarter of the pixels, hence the scale of 0.25.
    // Each output channel costs 4 × 4 × 3 = 48 multiply-adds, so 16 channels would give 0.25 × 48
    // × 16 = 192 per photo pixel.
    steps.emplace_back("stem 4x4/2", scale * 48.0 * w.stages[0].channels);
    for (int s = 0; s < kNetworkStages; ++s) {
        const NetworkStageWeights& st = w.stages[s];
        if (s > 0) {
            // Reduced before the transition is counted, so the transition is charged at the
            // smaller resolution: 1/16 for stage 2, 1/64 for stage 3.
            scale /= 4.0;
            steps.emplace_back("stage " + std::to_string(s + 1) + " transition", scale * st.inChannels * st.channels);
        }
        // A block costs 9 per channel (a 3 × 3 filter on each channel alone) plus one per pair of
        // input and output channels. Two blocks of 16 channels at scale 0.25 give 0.25 × 2 × (144
        // + 256) = 200.
        steps.emplace_back("stage " + std::to_string(s + 1) + " blocks",
                           scale * st.blockCount * (9.0 * st.channels + double(st.channels) * st.channels));
        steps.emplace_back("stage " + std::to_string(s + 1) + " side", scale * st.channels);
    }
    for (const auto& s : steps) total += s.second;
    std::printf("multiply-adds per pixel the network sees (the photo with its margin): %.0f\n", total);
    for (const auto& s : steps) std::printf("  %-22s %7.1f  %5.1f %%\n", s.first.c_str(), s.second, 100.0 * s.second / total);
}

} // namespace

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "/usr/share/doc/opencv-doc/examples/data/fruits.jpg";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    const bool avx2 = argc > 3 && std::string(argv[3]) == "avx2";
    if (avx2) hwy::SetSupportedTargetsForTest(HWY_AVX2);
    const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "network_steps: cannot read %s\n", path);
        return 1;
    }
    std::printf("one thread; %s kernels; medians of processor ms of the calling thread\n",
                avx2 ? "avx2 (narrowed)" : gc::kernel_target());
    printShares();
    for (const cv::Size size : {cv::Size(481, 321), cv::Size(4000, 3000)}) {
        cv::Mat image;
        cv::resize(photo, image, size, 0, 0, cv::INTER_CUBIC);
        const int rows = image.rows, cols = image.cols;
        const gc::ImageView view{image.data, rows, cols, image.step[0]};
        const int n = size.area() > 1000000 ? std::max(3, runs / 3) : runs;
        const ThreadLimit one(1, 0);

        const NetworkWeights w = networkWeights(kNetworkWeights);
        NetworkSides sides{};
        std::vector<std::vector<float>> planes(kNetworkStages);
        for (int s = 0, r = rows + 2 * kNetworkMargin, c = cols + 2 * kNetworkMargin; s < kNetworkStages; ++s) {
            r = networkHalf(r);
            c = networkHalf(c);
            sides.rows[s] = r;
            sides.cols[s] = c;
            planes[size_t(s)].assign(size_t(r) * size_t(c), 0.0f);
            sides.plane[s] = planes[size_t(s)].data();
        }
        std::vector<float> probability(size_t(rows) * size_t(cols));
        std::vector<uint8_t> marks(probability.size());
        const gc::BoundaryOptions options{};
        gc::BoundaryOptions oneThread = options;
        oneThread.threads = 1;

        const double sideMs = medianMs(n, [&] { hostNetworkSideOutputs(image.data, image.step[0], rows, cols, w, sides); });
        std::vector<float> kept = planes[0];
        const double fuseMs = medianMs(n, [&] {
            std::copy(kept.begin(), kept.end(), planes[0].begin());
            launchOver<networkFuse>(sides.rows[0], sides.cols[0], w.fuse, w.fuseBias, sides);
        });
        const double copyMs = medianMs(n, [&] { std::copy(kept.begin(), kept.end(), planes[0].begin()); });
        const double probabilityMs = medianMs(n, [&] {
            hostNetworkProbability(sides.plane[0], probability.data(), rows, cols);
        });
        const BoundaryMarks m{2, 1, 255, kNetworkThreshold, kNetworkThreshold * 0.5f};
        const double marksMs = medianMs(n, [&] { hostSuppressionMarks(probability.data(), rows, cols, marks.data(), m); });
        const double wholeMs = medianMs(n, [&] { gc::boundaries(view, oneThread); });
        const double steps = sideMs + (fuseMs - copyMs) + probabilityMs + marksMs;
        std::printf("%d x %d: whole call %.1f ms\n", cols, rows, wholeMs);
        const std::pair<const char*, double> rowsOut[] = {{"network side outputs", sideMs},
                                                           {"fusion at half size", fuseMs - copyMs},
                                                           {"upsampling, sigmoid", probabilityMs},
                                                           {"suppression, marks", marksMs},
                                                           {"hysteresis, thinning, the rest", wholeMs - steps}};
        for (const auto& r : rowsOut) std::printf("  %-22s %9.2f ms  %5.1f %%\n", r.first, r.second, 100.0 * r.second / wholeMs);
    }
    if (avx2) hwy::SetSupportedTargetsForTest(0);
    return 0;
}
