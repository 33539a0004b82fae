// SPDX-License-Identifier: Apache-2.0
// Soak of the library call: many gc::detect calls on images of varied sizes in one process,
// printing the resident memory every so often and the median time per call, so that growth after
// the warm-up shows.
//
//   gc_soak [CALLS] [THREADS] [LARGEST_SIDE]   (default: 10000 calls, threads 0, sides up to 400;
//                                               threads -1 changes the count from call to call)
#include "gc/gc.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

long residentKiB()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
    const int largest = argc > 3 ? std::max(6, std::atoi(argv[3])) : 400;
    std::mt19937 rng(12345);
    // Twenty images of random sizes from 6 × 6 to largest × largest: smooth noise with edges.
    std::vector<std::vector<std::uint8_t>> pixels;
    std::vector<gc::ImageView> views;
    for (int i = 0; i < 20; ++i) {
        const int rows = 6 + int(rng() % unsigned(largest - 5));
        const int cols = 6 + int(rng() % unsigned(largest - 5));
        std::vector<std::uint8_t> p(size_t(rows) * cols * 3);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                for (int c = 0; c < 3; ++c)
                    p[(size_t(y) * cols + x) * 3 + c] = std::uint8_t(((x / 17 + y / 13 + c) % 3) * 90 + rng() % 30);
        pixels.push_back(std::move(p));
        views.push_back(gc::ImageView{pixels.back().data(), rows, cols, size_t(cols) * 3});
    }
    std::printf("gc %s, kernels %s, %d calls, threads %d, sides 6 to %d\n", gc::version(), gc::kernel_target(), calls,
                threads, largest);
    std::printf("%8s %12s %14s\n", "calls", "resident KiB", "median ms/call");
    std::vector<double> ms;
    long warm = 0;
    for (int call = 1; call <= calls; ++call) {
        gc::Options options;
        options.threads = threads >= 0 ? threads : call % 4; // -1: a different count each call
        options.soft = call % 7 == 0;
        const auto t0 = std::chrono::steady_clock::now();
        const gc::Result r = gc::detect(views[size_t(call) % views.size()], options);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (r.mask.empty()) return 1;
        if (call == std::min(calls, 500)) warm = residentKiB();
        if (call % std::max(1, calls / 10) == 0 || call == calls) {
            std::vector<double> sorted = ms;
            std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
            std::printf("%8d %12ld %14.2f\n", call, residentKiB(), sorted[sorted.size() / 2]);
            ms.clear();
        }
    }
    std::printf("resident after the warm-up (500 calls): %ld KiB, at the end: %ld KiB, growth %ld KiB\n", warm,
                residentKiB(), residentKiB() - warm);
    return 0;
}
