// SPDX-License-Identifier: Apache-2.0
// Fixtures shared by the tests: small synthetic BGR images, a scratch working directory, and gc
// run as a real process with its output and exit status.
#pragma once

#include "runtime/runtime.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

// An 8-bit three-channel BGR image, rows packed, as the loader gives it.
struct Bgr {
    cv::Mat mat;
    const uchar3* pixels() const { return reinterpret_cast<const uchar3*>(mat.data); }
};

Bgr uniformImage(int rows, int cols, cv::Scalar colour);
// Vertical stripes 8 pixels wide in alternating colours.
Bgr stripesImage(int rows, int cols);
// A dark square of a third of the smaller side, centred on white.
Bgr squareImage(int rows, int cols);

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void enter(); // make it the working directory
    void leave(); // back to the working directory before enter()
private:
    std::string path_;
    std::string previous_;
};

struct RunResult {
    int status = -1; // exit status, or -1 when the process did not exit normally
    long peakBytes = 0; // peak resident memory
    std::string out;
    std::string err;
};

// What the child is held to before it runs gc.
struct RunLimits {
    long fileSizeBytes = -1; // RLIMIT_FSIZE, or -1 to inherit
    bool unprivileged = false; // when run as root, run gc as user nobody so that permission bits hold
    long addressSpaceBytes = -1; // RLIMIT_AS, or -1 to inherit
    unsigned timeoutSeconds = 0; // when not 0, SIGALRM ends gc after so long, and the status is -1
};

// Runs gc with the given arguments in the working directory `cwd`.
RunResult runGc(const std::vector<std::string>& args, const std::string& cwd, const RunLimits& limits = {});

// Puts the fine stage's three 5 × 5 windows where the fine strength kernel reads them.
void uploadFineWindows();

// The CRC-32 that PNG chunks carry (polynomial 0xEDB88320), for hand-made headers.
uint32_t crc32(const std::string& bytes);

// FNV-1a over the pixel bytes of an 8-bit matrix, row by row.
unsigned long long pixelHash(const cv::Mat& mat);
