// SPDX-License-Identifier: Apache-2.0
// Fixtures shared by the tests.
#include "test_support.h"

#include "kernels/fine_metric.h"
#include "numerics/numerics.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Builds the inputs the tests share and runs gc as a child process. The image builders return
// matrices that own their pixels. A run forks, applies the limits in the child and replaces it
// with gc, while the parent waits and reads the output back from files in a scratch directory of
// its own. The checksum helpers work on bytes already in memory, and the window upload fills
// global arrays, so it must come before the kernel that reads them.
Bgr uniformImage(int rows, int cols, cv::Scalar colour) { return Bgr{cv::Mat(rows, cols, CV_8UC3, colour)}; }

Bgr stripesImage(int rows, int cols)
{
    Bgr image{cv::Mat(rows, cols, CV_8UC3)};
    // Integer division picks the stripe: columns 0 to 7 give 0 and are light grey, 8 to 15 give 1
    // and are coloured.
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            image.mat.at<cv::Vec3b>(y, x) = (x / 8) % 2 ? cv::Vec3b(40, 90, 200) : cv::Vec3b(230, 230, 230);
    return image;
}

Bgr squareImage(int rows, int cols)
{
    Bgr image = uniformImage(rows, cols, cv::Scalar(255, 255, 255));
    // Rounds down: 48 rows by 64 columns give a side of 16, placed at x 24, y 16.
    const int side = std::min(rows, cols) / 3;
    cv::rectangle(image.mat, cv::Rect((cols - side) / 2, (rows - side) / 2, side, side), cv::Scalar(30, 30, 30), cv::FILLED);
    return image;
}

ScratchDir::ScratchDir()
{
    // mkdtemp overwrites the six X's in place, so the string must be writable.
    std::string pattern = (fs::temp_directory_path() / "gc-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    // Returns to the earlier directory first, so the process isn't left in a deleted one. Owner
    // permissions are then added back, in case a test took them off the directory.
    if (!previous_.empty()) leave();
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void ScratchDir::enter()
{
    // Calls don't nest: a second enter() before leave() would overwrite the directory to return
    // to.
    previous_ = fs::current_path().string();
    fs::current_path(path_);
}

void ScratchDir::leave()
{
    fs::current_path(previous_);
    previous_.clear();
}

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

RunResult runGc(const std::vector<std::string>& args, const std::string& cwd, const RunLimits& limits)
{
    ScratchDir capture;
    const std::string outPath = capture.file("out");
    const std::string errPath = capture.file("err");
    std::vector<std::string> argv = {GC_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened before the chdir and the change of user, because mkdtemp's directory admits only
        // its owner. Exit codes 120 to 124 mark a setup step that failed, and reach the caller as
        // the status.
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(120);
        const struct rlimit fileSize = {rlim_t(limits.fileSizeBytes), rlim_t(limits.fileSizeBytes)};
        if (limits.fileSizeBytes >= 0 && setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(122);
        const struct rlimit addressSpace = {rlim_t(limits.addressSpaceBytes), rlim_t(limits.addressSpaceBytes)};
        if (limits.addressSpaceBytes >= 0 && setrlimit(RLIMIT_AS, &addressSpace) != 0) _exit(124);
        if (limits.timeoutSeconds > 0) alarm(limits.timeoutSeconds); // kept across execv
        const uid_t nobody = 65534;
        // Groups go first and the user last, since after setuid the process may no longer change
        // its groups.
        if (limits.unprivileged && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(123);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(121);
    }
    RunResult r;
    int status = 0;
    struct rusage usage {};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        // Death by a signal, the timeout's included, gives -1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.peakBytes = usage.ru_maxrss * 1024L;
    }
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

unsigned long long pixelHash(const cv::Mat& mat)
{
    unsigned long long h = 1469598103934665603ull;
    // Going by row pointer leaves out any padding between rows.
    for (int y = 0; y < mat.rows; ++y) {
        const unsigned char* row = mat.ptr<unsigned char>(y);
        for (size_t k = 0; k < size_t(mat.cols) * mat.elemSize(); ++k) h = (h ^ row[k]) * 1099511628211ull;
    }
    return h;
}

void uploadFineWindows()
{
    float m[7][25];
    genericMatr(m[0], m[1], m[2], m[3], m[4], m[5], m[6], 5);
    std::memcpy(constMat1, m[2], sizeof constMat1);
    std::memcpy(constMat2, m[3], sizeof constMat2);
    std::memcpy(constMat3, m[4], sizeof constMat3);
}

uint32_t crc32(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
