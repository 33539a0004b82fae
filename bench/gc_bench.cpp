// SPDX-License-Identifier: Apache-2.0
// Benchmark of the library call gc::detect against OpenCV's usual edge pipeline, on one real photo
// resized to several sizes, alternating in one process on the same threads. Per size: the median
// of detect() and of each of its phases, the median of grey conversion + 5 × 5 Gaussian blur +
// Canny(50, 150), their ratio, and the peak resident memory of a separate gc run. All of it
// twice: with every large buffer freshly mapped in each run, then with buffers reused, as in a
// program that handles many images.
//
//   gc_bench [PHOTO] [RUNS] [WxH]   (default: opencv-doc's building.jpg, 7 runs after one warm-up,
//                                  the four sizes; WxH runs one size only)
#include "gc/gc.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <malloc.h>
#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Peak resident set of `gc path` run as its own process, in bytes.
long peakResidentBytes(const std::string& path)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
        execl(GC_BINARY, GC_BINARY, path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss * 1024L;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string photo =
        argc > 1 && argv[1][0] != '\0' ? argv[1] : "/usr/share/doc/opencv-doc/examples/data/building.jpg";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const cv::Mat source = cv::imread(photo, cv::IMREAD_COLOR);
    if (source.empty()) {
        std::fprintf(stderr, "cannot read %s\n", photo.c_str());
        return 1;
    }
    const int threads = tbb::info::default_concurrency();
    cv::setNumThreads(threads);
    char scratch[] = "/tmp/gc-bench-XXXXXX";
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) return 1;

    std::printf("photo %s, %d threads, kernels: %s, median of %d runs after a warm-up\n", photo.c_str(), threads,
                gc::kernel_target(), runs);
    std::vector<cv::Size> sizes = {{640, 480}, {1920, 1080}, {4000, 3000}, {6000, 4000}};
    int onlyWidth = 0, onlyHeight = 0;
    if (argc > 3 && std::sscanf(argv[3], "%dx%d", &onlyWidth, &onlyHeight) == 2) sizes = {cv::Size(onlyWidth, onlyHeight)};
    // The peak resident memory of gc itself, run on each image as a file. A child counts what its
    // parent held when it forked, so this comes first, while the benchmark holds little.
    std::vector<long> peaks;
    for (const cv::Size size : sizes) {
        const std::string path = std::string(scratch) + "/input.png";
        {
            cv::Mat image;
            cv::resize(source, image, size, 0, 0, cv::INTER_AREA);
            cv::imwrite(path, image);
        }
        malloc_trim(0);
        peaks.push_back(peakResidentBytes(path));
        std::remove(path.c_str());
    }
    std::vector<cv::Mat> images;
    for (const cv::Size size : sizes) {
        images.emplace_back();
        cv::resize(source, images.back(), size, 0, 0, cv::INTER_AREA);
    }

    // Where the buffers of both pipelines come from decides much of their time here: a fresh
    // mapping costs its first touch of every page. glibc's own choice between its heap and fresh
    // mappings changes as the process runs, so each table fixes it: first every block of 128 KiB
    // or more mapped afresh and unmapped when freed, as in a process that handles one image (gc
    // itself); then every block under 32 MiB kept and reused, as in a long-running process.
    for (const bool reused : {false, true}) {
        if (reused) {
            mallopt(M_MMAP_THRESHOLD, 32 << 20);
            mallopt(M_TRIM_THRESHOLD, 1 << 30);
        } else {
            mallopt(M_MMAP_THRESHOLD, 128 << 10);
            mallopt(M_TRIM_THRESHOLD, 128 << 10);
            malloc_trim(0);
        }
        std::printf("\n%s\n", reused ? "buffers under 32 MiB reused between runs"
                                     : "every buffer of 128 KiB or more freshly mapped in each run");
        std::printf("%-10s %8s %7s %8s %6s %8s %8s %8s %7s %8s %6s\n", "size", "gc ms", "ms/MP", "embed+m", "sort",
                    "rough", "fineprep", "finesrch", "canny", "ratio", "B/px");
        for (const cv::Mat& image : images) {
            const cv::Size size = image.size();
            std::vector<double> total, canny;
            std::vector<double> phases[5];
            for (int run = 0; run <= runs; ++run) {
                const gc::ImageView view{image.data, image.rows, image.cols, image.step[0]};
                const auto t0 = Clock::now();
                const gc::Result result = gc::detect(view);
                const double wall = msSince(t0);
                const gc::Timings& t = result.timings;
                const double phase[5] = {t.embedding_and_metric, t.sort, t.rough_search, t.fine_preparation,
                                         t.fine_search};
                const auto c0 = Clock::now();
                cv::Mat grey, blurred, edges;
                cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
                cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 0);
                cv::Canny(blurred, edges, 50, 150);
                const double cannyMs = msSince(c0);
                if (run == 0) continue; // warm-up
                total.push_back(wall);
                canny.push_back(cannyMs);
                for (int p = 0; p < 5; ++p) phases[p].push_back(phase[p]);
            }
            const double megapixels = double(size.area()) / 1e6;
            const double gcMs = median(total);
            const double cannyMs = median(canny);
            char label[32];
            std::snprintf(label, sizeof label, "%dx%d", size.width, size.height);
            std::printf("%-10s %8.1f %7.1f %8.1f %6.1f %8.1f %8.1f %8.1f %7.1f %8.2f", label, gcMs,
                        gcMs / megapixels, median(phases[0]), median(phases[1]), median(phases[2]), median(phases[3]),
                        median(phases[4]), cannyMs, gcMs / cannyMs);
            if (!reused) std::printf(" %6.1f", double(peaks[size_t(&image - images.data())]) / double(size.area()));
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    std::remove((std::string(scratch) + "/GC.bmp").c_str());
    rmdir(scratch);
    return 0;
}
