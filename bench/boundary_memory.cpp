// SPDX-License-Identifier: Apache-2.0
// The memory gc::boundaries adds beyond its result, at one thread, for both models and images of
// one pixel count in several shapes (rows x cols): 3000 x 4000, 250 x 48,000, 50 x 240,000,
// 12 x 1,000,000, and 6 x 20,000,000 (ten times the pixels). Each call runs in a fresh process
// limited to 8 GiB of address space; its figure is the high-water mark of resident memory during
// the call less what was resident before it (the image already made) and less the result (the
// probability and the contours, 5 bytes a pixel). MB are 2^20 bytes.
//
//   boundary_memory [accurate|fast] [ROWS COLS]
#include "gc/gc.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A resident-memory figure of /proc/self/status in bytes ("VmRSS" or "VmHWM").
long long statusBytes(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key) + 1) * 1024;
    return -1;
}

// Stripes and a gradient, so that the map has contours to mark and follow.
std::vector<unsigned char> imageOf(int rows, int cols)
{
    std::vector<unsigned char> pixels(size_t(rows) * size_t(cols) * 3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            unsigned char* p = &pixels[(size_t(y) * size_t(cols) + size_t(x)) * 3];
            const bool stripe = ((x / 7) + (y / 5)) % 3 == 0;
            p[0] = stripe ? 200 : 40;
            p[1] = static_cast<unsigned char>((x * 3 + y) & 255);
            p[2] = stripe ? 30 : 180;
        }
    return pixels;
}

// One call in this process: prints the MB beyond the result and the seconds, or the error.
void measure(gc::BoundaryModel model, int rows, int cols)
{
    const rlimit limit{8ull << 30, 8ull << 30};
    setrlimit(RLIMIT_AS, &limit);
    std::vector<unsigned char> pixels = imageOf(rows, cols);
    const long long before = statusBytes("VmRSS:");
    gc::BoundaryOptions options;
    options.model = model;
    options.threads = 1;
    const auto start = std::chrono::steady_clock::now();
    try {
        const gc::Boundaries b = gc::boundaries(gc::ImageView{pixels.data(), rows, cols, size_t(cols) * 3}, options);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long long peak = statusBytes("VmHWM:");
        const long long result = (long long)b.probability.size() * 4 + (long long)b.contours.size();
        std::printf("%-8s %9d x %-10d %10.1f %10.1f %8.2f\n", model == gc::BoundaryModel::fast ? "fast" : "accurate",
                    rows, cols, double(peak - before - result) / 1048576.0, double(result) / 1048576.0, seconds);
    } catch (const std::exception& e) {
        std::printf("%-8s %9d x %-10d %s\n", model == gc::BoundaryModel::fast ? "fast" : "accurate", rows, cols,
                    e.what());
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<gc::BoundaryModel> models = {gc::BoundaryModel::accurate, gc::BoundaryModel::fast};
    std::vector<std::pair<int, int>> shapes = {{3000, 4000}, {250, 48000}, {50, 240000}, {12, 1000000}, {6, 20000000}};
    if (argc > 1) models = {std::strcmp(argv[1], "fast") == 0 ? gc::BoundaryModel::fast : gc::BoundaryModel::accurate};
    if (argc > 3) shapes = {{std::atoi(argv[2]), std::atoi(argv[3])}};
    std::printf("%-8s %22s %10s %10s %8s\n", "model", "rows x cols", "beyond MB", "result MB", "s");
    for (const gc::BoundaryModel model : models)
        for (const auto& [rows, cols] : shapes) {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                measure(model, rows, cols);
                _exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            if (!WIFEXITED(status))
                std::printf("%-8s %9d x %-10d the process ended by signal %d\n",
                            model == gc::BoundaryModel::fast ? "fast" : "accurate", rows, cols, WTERMSIG(status));
        }
    return 0;
}
