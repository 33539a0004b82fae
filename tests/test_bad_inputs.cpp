// SPDX-License-Identifier: Apache-2.0
// Inputs from anywhere, run as real processes: each ends either with a correct GC.bmp and status 0
// or with its documented message and status, and never with a crash.
#include "driver/image_header.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef __has_feature
// Compilers without this feature test could not parse the #if in the out-of-memory test. With 0
// those terms are false, and the __SANITIZE_ macros decide alone.
#define __has_feature(x) 0
#endif

namespace fs = std::filesystem;

namespace {

const std::string kPhotos = "/usr/share/doc/opencv-doc/examples/data/";

// A file that cannot be opened reads as an empty string, so callers check that it exists first.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before gc or the header peek opens it. An existing file is replaced.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string encoded(const cv::Mat& image, const std::string& extension)
{
    std::vector<unsigned char> bytes;
    cv::imencode(extension, image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

void putBigEndian(std::string& s, size_t at, uint32_t v)
{
    // Most significant byte first, as PNG stores its integers: 100000 is 0x000186A0 and becomes 00
    // 01 86 A0. The string must already reach to at + 4, as nothing is appended.
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

// A PNG signature and a valid IHDR chunk declaring width × height, and nothing after it.
std::string pngHeader(uint32_t width, uint32_t height)
{
    // 33 bytes are the 8 of the signature and the whole IHDR chunk: 4 of length, 4 of type, 13 of
    // data and 4 of checksum. The 2 × 2 image only supplies valid values for the fields that stay
    // as they are.
    std::string png = encoded(cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)), ".png").substr(0, 33);
    putBigEndian(png, 16, width);
    putBigEndian(png, 20, height);
    // The checksum covers the chunk's type and data, the 17 bytes from offset 12, so it has to be
    // computed after both sides are in place.
    putBigEndian(png, 29, crc32(png.substr(12, 17)));
    return png;
}

// A JPEG start and a baseline frame header declaring width × height.
std::string jpegHeader(uint16_t width, uint16_t height)
{
    // The frame segment's length, 0x11 = 17, counts its own 2 bytes, the precision, the two sides,
    // the component count and 3 bytes for each of 3 components. JPEG puts the height before the
    // width.
    const unsigned char bytes[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, uint8_t(height >> 8), uint8_t(height),
                                   uint8_t(width >> 8), uint8_t(width), 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01,
                                   0x03, 0x11, 0x01};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

const std::string kUnreadable = "(!) Error reading images \n\n";
const std::regex kTooSmall("gc: image of [0-9]+ x [0-9]+ pixels is too small: width and height must be at least 6 pixels\n");
const std::regex kTooLarge("gc: image of [0-9]+ x [0-9]+ pixels is too large: at most 1431655765 pixels are supported\n");

} // namespace

// Each case writes its input into a fresh scratch directory, runs gc there, and is then judged by
// its expected status: 0 needs a valid GC.bmp, while the other statuses need their message and no
// GC.bmp.
TEST(BadInputs, TableOfFiles)
{
    struct Case {
        std::string name;
        // Some of these capture `photo` by reference, so it has to be declared before the table
        // and outlive it.
        std::function<std::string(ScratchDir&)> make; // writes the input, returns its path
        int status;                                  // expected exit status
        cv::Size output;                             // GC.bmp for status 0
        std::string reason;                          // for status 254: why, after "gc: cannot read PATH: "
    };
    const std::string damaged = "damaged, or not an image this build can decode";
    // 60 rows by 80 columns. The cases that succeed on it expect {75, 55}, because cv::Size takes
    // the width first and each side loses 5.
    const cv::Mat photo = squareImage(60, 80).mat;
    // The small cases are named width x height, while stripesImage takes rows first: "6 x 40" is
    // stripesImage(40, 6) and gives a mask 1 wide and 35 high. They sit on both sides of the
    // limit, with 5 refused and 6 accepted, in each direction.
    const Case cases[] = {
        {"truncated PNG",
         [&](ScratchDir& d) {
             const std::string png = encoded(photo, ".png");
             writeFile(d.file("cut.png"), png.substr(0, png.size() / 2));
             return d.file("cut.png");
         },
         254, {}, damaged},
        {"zero-byte file", [](ScratchDir& d) { writeFile(d.file("zero.jpg"), ""); return d.file("zero.jpg"); }, 254, {}, "an empty file"},
        {"text with an image extension",
         [](ScratchDir& d) {
             writeFile(d.file("text.jpg"), "just some words\n");
             return d.file("text.jpg");
         },
         254, {}, damaged},
        {"PNG header claiming 100000 x 100000",
         [](ScratchDir& d) {
             // 100000 × 100000 is 10,000,000,000 pixels, which also overflows 32 bits. The file
             // ends after the header, so the refusal must come from the declared size alone.
             writeFile(d.file("huge.png"), pngHeader(100000, 100000));
             return d.file("huge.png");
         },
         252, {}},
        {"JPEG header claiming 65535 x 65535",
         [](ScratchDir& d) {
             // The largest sides a JPEG's 16-bit fields can declare: 4294836225 pixels, above the
             // limit of 1431655765.
             writeFile(d.file("huge.jpg"), jpegHeader(65535, 65535));
             return d.file("huge.jpg");
         },
         252, {}},
        {"PNG header claiming 33000 x 33000 (within gc's limits, beyond the loader's)",
         [](ScratchDir& d) {
             // 33000 × 33000 is 1089000000 pixels, between OpenCV's 1073741824 and gc's own
             // 1431655765. The expected status is therefore that of an unreadable file, not 252.
             writeFile(d.file("big.png"), pngHeader(33000, 33000));
             return d.file("big.png");
         },
         254, {},
         "too large for the image decoder: the header declares 33000 x 33000 pixels, and OpenCV decodes at most "
         "1073741824 pixels, 1048576 a side"},
        {"16-bit PNG",
         [&](ScratchDir& d) {
             cv::Mat wide;
             // A factor of 257 stretches 8 bits over the full 16-bit range: 255 × 257 = 65535.
             photo.convertTo(wide, CV_16UC3, 257.0);
             cv::imwrite(d.file("deep.png"), wide);
             return d.file("deep.png");
         },
         0, {75, 55}},
        {"PNG with alpha",
         [&](ScratchDir& d) {
             cv::Mat rgba;
             cv::cvtColor(photo, rgba, cv::COLOR_BGR2BGRA);
             cv::imwrite(d.file("alpha.png"), rgba);
             return d.file("alpha.png");
         },
         0, {75, 55}},
        {"1 x 50", [](ScratchDir& d) { cv::imwrite(d.file("a.png"), stripesImage(50, 1).mat); return d.file("a.png"); }, 253, {}},
        {"50 x 1", [](ScratchDir& d) { cv::imwrite(d.file("a.png"), stripesImage(1, 50).mat); return d.file("a.png"); }, 253, {}},
        {"5 x 40", [](ScratchDir& d) { cv::imwrite(d.file("a.png"), stripesImage(40, 5).mat); return d.file("a.png"); }, 253, {}},
        {"40 x 5", [](ScratchDir& d) { cv::imwrite(d.file("a.png"), stripesImage(5, 40).mat); return d.file("a.png"); }, 253, {}},
        {"6 x 40", [](ScratchDir& d) { cv::imwrite(d.file("a.png"), stripesImage(40, 6).mat); return d.file("a.png"); }, 0, {1, 35}},
        {"40 x 6", [](ScratchDir& d) { cv::imwrite(d.file("a.png"), stripesImage(6, 40).mat); return d.file("a.png"); }, 0, {35, 1}},
        {"a directory", [](ScratchDir& d) { fs::create_directory(d.file("dir.png")); return d.file("dir.png"); }, 254, {}, "a directory"},
        {"BMP", [&](ScratchDir& d) { cv::imwrite(d.file("in.bmp"), photo); return d.file("in.bmp"); }, 0, {75, 55}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string input = c.make(dir);
        const RunResult r = runGc({input}, dir.path());
        // ASSERT returns from the whole test, so a wrong status also ends the cases after it. The
        // switch below can then rely on the status being the expected one.
        ASSERT_EQ(r.status, c.status) << r.out << r.err;
        const bool written = fs::exists(dir.file("GC.bmp"));
        switch (c.status) {
        case 0: {
            ASSERT_TRUE(written);
            const cv::Mat mask = cv::imread(dir.file("GC.bmp"), cv::IMREAD_UNCHANGED);
            // A GC.bmp that cannot be decoded gives an empty matrix, whose size of 0 x 0 fails
            // here.
            EXPECT_EQ(mask.size(), c.output);
            EXPECT_EQ(mask.type(), CV_8UC1);
            EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0);
            // Nothing, or the notes on searches that did not converge.
            EXPECT_TRUE(std::regex_match(r.err, std::regex("(gc: note: [^\n]*\n)*"))) << r.err;
            break;
        }
        case 254: {
            // One line that names the file and the reason, last on standard error: the image
            // decoders may add lines of their own before it.
            EXPECT_EQ(r.out, kUnreadable);
            const std::string line = "gc: cannot read " + input + ": " + c.reason + "\n";
            // Must stay fatal: with a shorter r.err the subtraction on the next lines would wrap
            // around.
            ASSERT_GE(r.err.size(), line.size()) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
            // The first "gc:" in the output is the one that opens this last line, so gc printed no
            // other message of its own before it.
            EXPECT_EQ(r.err.find("gc:"), r.err.size() - line.size()) << r.err;
            EXPECT_FALSE(written);
            break;
        }
        case 253:
            EXPECT_TRUE(std::regex_match(r.err, kTooSmall)) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(written);
            break;
        case 252:
            EXPECT_TRUE(std::regex_match(r.err, kTooLarge)) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(written);
            break;
        default:
            ADD_FAILURE() << "unexpected status";
        }
    }
}

TEST(BadInputs, TruncatedJpegDecodesWhatIsThere)
{
    // libjpeg fills the missing part of a truncated JPEG with grey and reports success, so the run
    // succeeds on what was decoded.
    if (!fs::exists(kPhotos + "fruits.jpg")) GTEST_SKIP() << "opencv-doc is not installed";
    ScratchDir dir;
    const std::string jpeg = readFile(kPhotos + "fruits.jpg");
    // The frame header, with the full size, stands near the start of the file and survives the
    // cut. The mask is therefore expected at full size, 5 less a side.
    writeFile(dir.file("cut.jpg"), jpeg.substr(0, jpeg.size() / 3));
    const RunResult r = runGc({dir.file("cut.jpg")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cv::imread(dir.file("GC.bmp"), cv::IMREAD_UNCHANGED).size(), cv::Size(507, 475));
}

TEST(BadInputs, UnreadableFile)
{
    ScratchDir dir;
    cv::imwrite(dir.file("locked.png"), squareImage(40, 40).mat);
    // Replaces all permission bits, so a process without root's privileges cannot open the file
    // even as its owner.
    fs::permissions(dir.file("locked.png"), fs::perms::none);
    const RunResult r = runGc({dir.file("locked.png")}, dir.path());
    if (geteuid() == 0) {
        // Permission bits do not stop root: the file is read like any other.
        EXPECT_EQ(r.status, 0);
    } else {
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.out, kUnreadable);
        EXPECT_EQ(r.err, "gc: cannot read " + dir.file("locked.png") + ": permission denied\n");
    }
}

TEST(BadInputs, ReadOnlyWorkingDirectory)
{
    ScratchDir dir;
    cv::imwrite(dir.file("in.png"), squareImage(40, 40).mat);
    const std::string out = dir.file("out");
    fs::create_directory(out);
    // Read and execute let gc use the directory as its working directory, and the missing write
    // bit stops it from creating GC.bmp. The input lies outside it, so reading still works.
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec);
    const RunResult r = runGc({dir.file("in.png")}, out);
    if (geteuid() == 0) {
        EXPECT_EQ(r.status, 0); // root writes into read-only directories
    } else {
        EXPECT_EQ(r.status, 251);
        EXPECT_EQ(r.err, "gc: could not write GC.bmp in the working directory\n");
        EXPECT_FALSE(fs::exists(out + "/GC.bmp"));
    }
}

TEST(BadInputs, LargeImageRunsWithinItsMemory)
{
    // 8000 × 8000: peak resident memory of the whole run, loading included, under 40 bytes a pixel.
    ScratchDir dir;
    cv::Mat image(8000, 8000, CV_8UC3);
    // randu excludes its upper bound, so 256 is needed for 255 to occur.
    cv::randu(image, cv::Scalar(0, 0, 0), cv::Scalar(256, 256, 256));
    cv::imwrite(dir.file("large.bmp"), image);
    // Frees 192,000,000 bytes of pixels that the test process no longer needs before gc starts.
    image.release();
    const RunResult r = runGc({dir.file("large.bmp")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The bound comes to 2,560,000,000 bytes for the 64,000,000 pixels.
    EXPECT_LT(double(r.peakBytes) / (8000.0 * 8000.0), 40.0);
    EXPECT_EQ(cv::imread(dir.file("GC.bmp"), cv::IMREAD_UNCHANGED).size(), cv::Size(7995, 7995));
}

TEST(ImageHeader, SizesFromHeaders)
{
    ScratchDir dir;
    // 37 rows by 53 columns: the unequal sides would reveal a width and height taken the wrong way
    // round.
    const cv::Mat image = squareImage(37, 53).mat;
    for (const char* extension : {".png", ".jpg", ".bmp"}) {
        const std::string path = dir.file(std::string("im") + extension);
        cv::imwrite(path, image);
        int64_t width = 0, height = 0;
        ASSERT_TRUE(peekImageSize(path.c_str(), width, height)) << extension;
        EXPECT_EQ(width, 53);
        EXPECT_EQ(height, 37);
    }
    // 2147483647 is the largest side PNG allows. The peek must report it as it stands, since it
    // only reads sizes and does not apply gc's pixel limit.
    writeFile(dir.file("h.png"), pngHeader(2147483647u, 7));
    int64_t width = 0, height = 0;
    ASSERT_TRUE(peekImageSize(dir.file("h.png").c_str(), width, height));
    EXPECT_EQ(width, 2147483647);
    // Nothing, two signatures cut off before any size, and plain text. The explicit length 3 goes
    // with the raw JPEG bytes.
    for (const std::string& junk : {std::string(), std::string("BM"), std::string("\xFF\xD8\xFF", 3), std::string("text")}) {
        writeFile(dir.file("junk"), junk);
        EXPECT_FALSE(peekImageSize(dir.file("junk").c_str(), width, height));
    }
    EXPECT_FALSE(peekImageSize(dir.file("missing").c_str(), width, height));
}

namespace {

// Runs `body` in a child process that SIGALRM ends after 10 seconds; true when it returned true in time.
bool returnsInTime(const std::function<bool()>& body)
{
    // The child inherits a copy of anything still buffered, which could be printed twice if the
    // child flushed it.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // SIGALRM's default action kills the child. WIFEXITED is then false, so a hang is reported
        // as false rather than stopping the tests.
        alarm(10);
        // _exit skips the exit handlers and static destructors that the child shares with the test
        // process.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    // The check on pid comes first because a failed fork gives -1, and waitpid would take that to
    // mean any child.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

TEST(BadInputs, OnlyRegularFilesAreRead)
{
    // Each is unreadable at once: nothing waits for a FIFO's writer or reads a device without end.
    ScratchDir dir;
    // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would
    // wait for ever.
    ASSERT_EQ(mkfifo(dir.file("fifo.jpg").c_str(), 0600), 0);
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit in sun_path: a truncated one would create the socket under a name other
    // than the one passed to gc.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", dir.file("socket.png").c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    fs::create_directory(dir.file("folder.png"));
    // Opening follows the link, so the expected reason is that of its target, the FIFO.
    fs::create_symlink(dir.file("fifo.jpg"), dir.file("link-to-fifo.jpg"));
    for (const std::string& input : {dir.file("fifo.jpg"), dir.file("socket.png"), std::string("/dev/zero"),
                                     std::string("/dev/null"), dir.file("folder.png"), dir.file("link-to-fifo.jpg")}) {
        SCOPED_TRACE(input);
        RunLimits limits;
        limits.timeoutSeconds = 20;
        const RunResult r = runGc({input}, dir.path(), limits);
        EXPECT_EQ(r.status, 254) << r.err;
        EXPECT_EQ(r.out, kUnreadable);
        const std::string reason = input == dir.file("folder.png") ? "a directory" : "not a regular file";
        EXPECT_EQ(r.err, "gc: cannot read " + input + ": " + reason + "\n");
        EXPECT_FALSE(fs::exists(dir.file("GC.bmp")));
        // The same inputs go straight to the functions gc's reading is tested through, in a child
        // process because a blocked open here would hang the whole test program.
        EXPECT_TRUE(returnsInTime([&] {
            int64_t width = 0, height = 0;
            return openRegularFile(input.c_str()) == -1 && !peekImageSize(input.c_str(), width, height);
        }));
    }
    close(listening);
}

TEST(BadInputs, RunningOutOfMemoryIsReported)
{
    // gc under a growing address-space limit, from the least it starts with to the first limit it
    // runs under: every run either succeeds or ends with status 1 and one line naming what could
    // not be had; none dies of a signal or an abort from inside a thread.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || __has_feature(address_sanitizer) || \
    __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any limit here";
#endif
    ScratchDir dir;
    cv::Mat image(2000, 3000, CV_8UC3);
    cv::randu(image, cv::Scalar(0, 0, 0), cv::Scalar(256, 256, 256));
    cv::GaussianBlur(image, image, cv::Size(0, 0), 2.0);
    cv::imwrite(dir.file("photo.bmp"), image);
    image.release();
    // Two kinds of failure are accepted: memory that ran out, in an allocation of stated size, in
    // a stage of the run or in decoding, and a worker thread that could not start. The size reads
    // 3000 x 2000, width first, for 2000 rows.
    const std::regex report("gc: error: (out of memory (allocating [0-9]+ bytes: .+|in .+ of a 3000 x 2000 image|"
                            "decoding the image: .+)|could not start a worker thread in .+ of a 3000 x 2000 image: .+)\n");
    constexpr long kMiB = 1L << 20;
    long limit = 64 * kMiB;
    RunLimits limits;
    limits.timeoutSeconds = 60;
    // Below this limit a failure would come from the program's own start, before gc can report
    // anything.
    for (;; limit += 4 * kMiB) { // the least limit under which gc starts at all
        ASSERT_LT(limit, 2048 * kMiB);
        limits.addressSpaceBytes = limit;
        // Status 255 is what gc returns when run without an input, so reaching it shows that the
        // program started.
        if (runGc({}, dir.path(), limits).status == 255) break;
    }
    int failures = 0, allocations = 0;
    // Continues from the limit just found, in steps of 2 MiB. The first success ends the sweep and
    // leaves the GC.bmp that is checked at the end.
    for (;; limit += 2 * kMiB) {
        ASSERT_LT(limit, 4096 * kMiB) << "never ran";
        limits.addressSpaceBytes = limit;
        const RunResult r = runGc({dir.file("photo.bmp")}, dir.path(), limits);
        SCOPED_TRACE(std::to_string(limit / kMiB) + " MiB");
        if (r.status == 0) break;
        ASSERT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(std::regex_match(r.err, report)) << r.err;
        // All runs share one directory, so this also shows that no earlier failed run left a file.
        EXPECT_FALSE(fs::exists(dir.file("GC.bmp")));
        ++failures;
        // Adds 1 when the message names an allocation's size, else 0.
        allocations += r.err.find("out of memory allocating") != std::string::npos;
    }
    // Guards against a sweep that tests nothing: five failures mean the first success came at
    // least 10 MiB above the starting limit, and two of them must be reported allocations.
    EXPECT_GE(failures, 5);
    EXPECT_GE(allocations, 2);
    EXPECT_EQ(cv::imread(dir.file("GC.bmp"), cv::IMREAD_UNCHANGED).size(), cv::Size(2995, 1995));
}
