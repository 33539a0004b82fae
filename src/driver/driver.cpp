// SPDX-License-Identifier: Apache-2.0
// gc's entry: argument check (--help, -h and --version aside), the refusal of an input that is
// GC.bmp itself, header peek, image loading (an unreadable file's reason on standard error), size
// checks, size lines, page-locked staging, warm-up, the timed detect() and the write of GC.bmp,
// the time line, and a note for a degenerate mask (empty, or mostly contour). Pixels are
// OpenCV's 8-bit BGR, rows packed.
#include "driver/driver.h"

#include "driver/atomic_write.h"
#include "driver/clock.h"
#include "driver/image_header.h"
#include "runtime/CUDA_common.h"
#if !defined(GC_WITH_CUDA)
#include "runtime/host_parallel.h"
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

// The output, in the working directory.
constexpr const char* kOutput = "GC.bmp";

// The fine window's edge and the searches' targets and tolerance.
constexpr size_t kWindowEdge = 5;
constexpr float kDimRough = 1.7f;
constexpr float kDimFine = 1.5f;
constexpr float kEps = 0.15f;

// A mask with more than this share of contour pixels is degenerate, and noted.
constexpr double kDegenerateShare = 0.5;

cv::Mat loadColourImage(const std::string& path)
{
    try {
        return cv::imread(path, 1);
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw gc::resource_error("out of memory decoding the image: " + e.err);
        // Some damaged files make a decoder throw instead of returning an empty matrix.
        return cv::Mat();
    }
}

} // namespace

namespace {

// Where a worker's failure that cannot reach the run happened (oneTBB starts workers from its
// workers too, and an exception on a worker's own thread ends the process): set once the image's
// size is known.
char workerFailureWhere[96] = "the run";
// Who ends the process: kRunning until then, kByWorker when such a failure reports and ends it,
// kByMain when main has its status (in `mainStatus`) and ends it.
enum : int { kRunning = 0, kByWorker = 1, kByMain = 2 };
std::atomic<int> ender{kRunning};
std::atomic<int> mainStatus{kExitRuntimeFailure};
std::atomic<bool> mainStatusSet{false};

// The end of the process in place of an abort, for the failures the thread library leaves on a
// thread of its own: a worker that could not be started, and memory that ran out there. Without
// an exception in flight, the runtime could not allocate the exception itself (it calls terminate
// then): memory ran out too. One line on standard error, the temporary output removed, status 1.
[[noreturn]] void endOnWorkerFailure()
{
    // No allocation here: memory may be what ran out.
    char reason[512];
    std::snprintf(reason, sizeof reason, "out of memory in %s", workerFailureWhere);
    try {
        if (std::exception_ptr pending = std::current_exception()) std::rethrow_exception(pending);
    } catch (const std::bad_alloc&) {
    } catch (const std::runtime_error& e) {
        if (std::strstr(e.what(), "pthread_create") == nullptr) std::abort();
        std::snprintf(reason, sizeof reason, "could not start a worker thread in %s: %s", workerFailureWhere, e.what());
    } catch (...) {
        std::abort();
    }
    int expected = kRunning;
    if (!ender.compare_exchange_strong(expected, kByWorker)) {
        if (expected == kByWorker) {
            for (;;) pause(); // another worker is reporting and ending the process
        }
        // main has its status (its report written, if any): the process ends with it, one report.
        for (int i = 0; i < 5000 && !mainStatusSet.load(); ++i) usleep(1000);
        _exit(mainStatus.load());
    }
    removeTemporaryNow();
    std::fflush(stdout);
    std::fprintf(stderr, "gc: error: %s\n", reason);
    std::fflush(stderr);
    _exit(kExitRuntimeFailure);
}

} // namespace

void endWorkerFailuresWithStatus()
{
    std::set_terminate(endOnWorkerFailure);
}

bool claimProcessEnd()
{
    int expected = kRunning;
    return ender.compare_exchange_strong(expected, kByMain) || expected == kByMain;
}

void noteProcessStatus(int status)
{
    mainStatus.store(status);
    mainStatusSet.store(true);
}

void FirstRun()
{
    static cudaEvent_t start;
    static cudaEvent_t stop;
    cudaSetDevice(0);
    checkCudaErrors(cudaGetLastError());
    checkCudaErrors(cudaEventCreate(&start));
    checkCudaErrors(cudaEventCreate(&stop));
#if !defined(GC_WITH_CUDA)
    // The host build's counterpart of creating the CUDA context: the scheduler's workers start
    // here, before the clock, rather than in the first loop of the run. Workers that cannot be
    // started now (no memory left for a stack or the scheduler's state) are tried again by the
    // run, which reports what it could not have.
    try {
        startHostThreads();
    } catch (const std::bad_alloc&) {
    } catch (const std::runtime_error&) {
    }
#endif
}

bool processImageCUDA(const uchar3* h_imageRGB, size_t height, size_t width, size_t kc2, float dim_rough,
                      float dim_fine, float eps, int& time, gc::Result* details)
{
    if (kc2 != size_t(gc::kMaskMargin)) throw std::invalid_argument("the fine window must be 5 pixels wide");
    gc::ImageView view;
    view.data = reinterpret_cast<const std::uint8_t*>(h_imageRGB);
    view.rows = static_cast<int>(height);
    view.cols = static_cast<int>(width);
    view.row_stride = 3 * width;
    gc::Options options;
    options.rough_dimension = dim_rough;
    options.fine_dimension = dim_fine;
    options.tolerance = eps;
    gc::Result result = gc::detect(view, options);

    // Output step, timed apart from the run.
    const int start2 = static_cast<int>(GetTickCount2());
    const bool written = writeMask(kOutput, result.mask.data(), result.mask_rows, result.mask_cols);
    time += static_cast<int>(GetTickCount2() - static_cast<unsigned int>(start2));
    if (details != nullptr) *details = std::move(result);
    return written;
}

namespace {

int refuseTooLarge(int64_t cols, int64_t rows)
{
    std::cerr << "gc: " << gc::too_large_message(rows, cols) << std::endl;
    return kExitImageTooLarge;
}

// The input, open from the check that it is a regular file to the end of its decoding.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

// The name under which the decoder opens the file already checked: the descriptor's own, so that
// nothing put in the file's place since is read; the path itself where /proc is not mounted.
std::string nameOfOpenFile(int fd, const char* path)
{
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    return ::access(own.c_str(), R_OK) == 0 ? own : std::string(path);
}

// The one line on standard output that every unreadable input gets, and the reason on standard
// error, as "gc: cannot read PATH: REASON".
int refuseUnreadable(const char* path, const std::string& reason)
{
    std::cout << "(!) Error reading images \n" << std::endl;
    std::cerr << "gc: cannot read " << path << ": " << reason << std::endl;
    return kExitUnreadableImage;
}

// A limit of OpenCV's image decoders: its default, or the value of the environment variable
// that changes it (a decimal number; OpenCV reads it the same way).
std::uint64_t decoderLimit(const char* variable, std::uint64_t fallback)
{
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return *end == '\0' && errno == 0 ? value : fallback;
}

// Why a regular file did not decode: empty, declared larger than the decoders take, or damaged
// or in a format this build's OpenCV does not read.
std::string decodeFailure(int fd, bool declared, int64_t width, int64_t height)
{
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size == 0) return "an empty file";
    const std::uint64_t maxSide = decoderLimit("OPENCV_IO_MAX_IMAGE_WIDTH", 1u << 20);
    const std::uint64_t maxHeight = decoderLimit("OPENCV_IO_MAX_IMAGE_HEIGHT", 1u << 20);
    const std::uint64_t maxPixels = decoderLimit("OPENCV_IO_MAX_IMAGE_PIXELS", 1u << 30);
    if (declared && (std::uint64_t(width) > maxSide || std::uint64_t(height) > maxHeight ||
                     std::uint64_t(width) * std::uint64_t(height) > maxPixels)) {
        std::ostringstream m;
        m << "too large for the image decoder: the header declares " << width << " x " << height
          << " pixels, and OpenCV decodes at most " << maxPixels << " pixels, " << maxSide << " a side";
        return m.str();
    }
    return "damaged, or not an image this build can decode";
}

// What the usage text and --version print, on standard output.
void printUsage()
{
    std::cout << "Usage: gc IMAGE\n"
                 "\n"
                 "Finds the contours of the photo IMAGE (any file OpenCV reads: JPEG, PNG, BMP, TIFF, WebP, ...;\n"
                 "grey images are read as colour) and writes them to GC.bmp in the working directory: an 8-bit\n"
                 "grey BMP, 5 pixels narrower and lower than the photo, contour pixels 0 (black), all others 255\n"
                 "(white). Prints the image's width and height and the processing time in milliseconds.\n"
                 "\n"
                 "Exit statuses:\n"
                 "  0    GC.bmp written\n"
                 "  255  not exactly one argument\n"
                 "  254  IMAGE cannot be read (the reason follows on standard error)\n"
                 "  253  IMAGE is 5 pixels or less wide or high\n"
                 "  252  IMAGE has more than 1431655765 pixels\n"
                 "  251  GC.bmp could not be written, or is IMAGE itself (left as it is)\n"
                 "  1    a runtime failure: memory ran out, a GPU call failed\n"
                 "\n"
                 "  gc --help, gc -h   this text\n"
                 "  gc --version       the version\n"
                 "\n"
                 "The library (gc::detect), the Python package (gcontour) and the batch tool (gc-batch) give\n"
                 "the same mask; documentation: docs/command.md and the other pages of docs/ in the source tree."
              << std::endl;
}

// A note on standard error when the mask is degenerate, in the words python -m gcontour warns
// with: no contour pixel at all, or more than half of its pixels contour (a flat image, a simple
// graphic). A search that ended outside its tolerance on an image whose mask is sound is no reason
// for a note. The share is given as a floored percent with one decimal, no trailing ".0".
// Standard output and the exit status stay as for any run.
void noteDegenerateMask(const gc::Result& result)
{
    const std::int64_t pixels = std::int64_t(result.mask_rows) * std::int64_t(result.mask_cols);
    if (pixels <= 0) return;
    const std::int64_t contour = std::count(result.mask.begin(), result.mask.end(), std::uint8_t(0));
    if (contour == 0) {
        std::cerr << "gc: note: the mask has no contour pixel (all white): the detector found no edge in the image "
                     "to outline"
                  << std::endl;
        return;
    }
    const double share = static_cast<double>(contour) / static_cast<double>(pixels);
    if (share <= kDegenerateShare) return;
    char percent[32];
    std::snprintf(percent, sizeof percent, "%g", std::floor(share * 1000.0) / 10.0);
    std::cerr << "gc: note: the mask is " << percent
              << " % contour (nearly all black), not outlines: the image has too few distinct edges for the "
                 "detector (a flat image or a simple graphic)"
              << std::endl;
}

// True when the file open as `fd` is also "GC.bmp" in the working directory (that very name, a
// symbolic link either way, a hard link: the same device and inode), which the write would replace.
bool isTheOutput(int fd)
{
    struct stat input {};
    struct stat output {};
    return ::fstat(fd, &input) == 0 && ::stat(kOutput, &output) == 0 && input.st_dev == output.st_dev &&
           input.st_ino == output.st_ino;
}

// The staging buffer, page-locked, freed on every path.
struct HostFree {
    void operator()(uchar3* p) const { cudaFreeHost(p); }
};

} // namespace

int gcMain(int argc, char** argv)
{
    // gc reports its own failures; OpenCV's log lines would only repeat them on standard error.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    if (argc != 2) {
        std::cout << "Wrong number of arguments!" << std::endl;
        std::cerr << "Usage: gc IMAGE (gc --help for more)" << std::endl;
        return kExitWrongArguments;
    }
    // These three words are not images; every other argument is one.
    const std::string argument = argv[1];
    if (argument == "--help" || argument == "-h") {
        printUsage();
        return kExitSuccess;
    }
    if (argument == "--version") {
        std::cout << "gc " << gc::version() << " (" << gc::kernel_target() << ")" << std::endl;
        return kExitSuccess;
    }
    // Only a regular file is an input: a FIFO, a socket, a device or a directory is unreadable at
    // once, before anything waits on it or reads it.
    std::string reason;
    const Descriptor input{openRegularFile(argv[1], &reason)};
    if (input.fd < 0) {
        // A mistyped option is an image path like any other; say what it may have been meant as.
        if (reason == "no such file" && argument[0] == '-') {
            reason += " (unknown option? the options are --help, -h and --version)";
        }
        return refuseUnreadable(argv[1], reason);
    }
    // The mask would replace the photo it is made from: refused before any work.
    if (isTheOutput(input.fd)) {
        std::cerr << "gc: not writing GC.bmp: it is the input image " << argv[1]
                  << " itself, which its mask would replace (rename it, or run gc in another directory)"
                  << std::endl;
        return kExitOutputNotWritten;
    }
    // A header that declares too many pixels is refused before the decoder allocates for them.
    int64_t declaredWidth = 0;
    int64_t declaredHeight = 0;
    const bool declared = peekImageSize(input.fd, declaredWidth, declaredHeight);
    if (declared && gc::image_too_large(declaredHeight, declaredWidth)) {
        return refuseTooLarge(declaredWidth, declaredHeight);
    }
    if (declared)
        std::snprintf(workerFailureWhere, sizeof workerFailureWhere, "the decoding and run of a %lld x %lld image",
                      static_cast<long long>(declaredWidth), static_cast<long long>(declaredHeight));
    cv::Mat image = loadColourImage(nameOfOpenFile(input.fd, argv[1]));
    if (image.empty() || image.data == nullptr) {
        return refuseUnreadable(argv[1], decodeFailure(input.fd, declared, declaredWidth, declaredHeight));
    }
    if (gc::image_too_small(image.rows, image.cols)) {
        std::cerr << "gc: " << gc::too_small_message(image.rows, image.cols) << std::endl;
        return kExitImageTooSmall;
    }
    if (gc::image_too_large(image.rows, image.cols)) return refuseTooLarge(image.cols, image.rows);
    if (!image.isContinuous()) image = image.clone();

    std::cout << "Width of image: " << image.cols << std::endl;
    std::cout << "Height of image: " << image.rows << std::endl;
    std::cout << std::endl;

    uchar3* imageRGB = nullptr;
    prepareImagePointers1<uchar3>(image, &imageRGB);
    const unsigned int imageBytes = 3u * static_cast<unsigned int>(image.rows) * static_cast<unsigned int>(image.cols);
    uchar3* h_imageRGB = nullptr;
    const cudaError_t staged = cudaMallocHost(&h_imageRGB, imageBytes, 0);
    const std::unique_ptr<uchar3, HostFree> staging(h_imageRGB);
    if (staged == cudaErrorMemoryAllocation) throwOutOfMemory("the page-locked copy of the image", imageBytes);
    checkCudaErrors(staged);
    std::memcpy(h_imageRGB, imageRGB, imageBytes);

    FirstRun();

    int time = 0;
    gc::Result result;
    const unsigned int startTick = GetTickCount();
    const bool written = processImageCUDA(h_imageRGB, static_cast<size_t>(image.rows), static_cast<size_t>(image.cols),
                                          kWindowEdge, kDimRough, kDimFine, kEps, time, &result);
    const unsigned int endTick = GetTickCount();
    std::cout << "GC time (ms): " << ElapsedMilliseconds(startTick, endTick, time) << std::endl;

    image.release();
    if (!written) {
        struct stat output {};
        const bool directory = ::lstat(kOutput, &output) == 0 && S_ISDIR(output.st_mode);
        std::cerr << "gc: could not write GC.bmp in the working directory"
                  << (directory ? ": GC.bmp is a directory" : "") << std::endl;
        return kExitOutputNotWritten;
    }
    noteDegenerateMask(result);
    return kExitSuccess;
}
