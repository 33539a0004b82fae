// SPDX-License-Identifier: Apache-2.0
// gc as a real process: the command line, bad inputs, output size and format, and whole runs on
// synthetic images whose contours can be reasoned about.
#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

namespace fs = std::filesystem;

namespace {

const std::string kUnreadable = "(!) Error reading images \n\n";
const std::string kWrongArguments = "Wrong number of arguments!\n";

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The four lines of a successful run.
void expectRunLines(const std::string& out, int width, int height)
{
    const std::regex lines("Width of image: " + std::to_string(width) + "\nHeight of image: " + std::to_string(height) +
                           "\n\nGC time \\(ms\\): [0-9]+\n");
    EXPECT_TRUE(std::regex_match(out, lines)) << out;
}

cv::Mat readMask(const std::string& path) { return cv::imread(path, cv::IMREAD_UNCHANGED); }

// Pixels other than 0 and 255.
int strayValues(const cv::Mat& mask)
{
    cv::Mat strays = (mask != 0) & (mask != 255);
    return cv::countNonZero(strays);
}

} // namespace

TEST(CommandLine, TableOfCases)
{
    struct Case {
        std::string name;
        std::function<std::vector<std::string>(ScratchDir&)> setup; // returns the arguments
        int status;
        std::string out; // exact standard output, or "" with outputSize set for a run
        cv::Size outputSize; // GC.bmp expected (width × height), or empty for none
        std::string errPattern;
    };
    const std::string imageDir = "in";
    const Case cases[] = {
        {"no argument", [](ScratchDir&) { return std::vector<std::string>{}; }, 255, kWrongArguments, {}, ""},
        {"two arguments",
         [](ScratchDir& d) {
             cv::imwrite(d.file("a.png"), stripesImage(40, 40).mat);
             return std::vector<std::string>{d.file("a.png"), d.file("a.png")};
         },
         255, kWrongArguments, {}, ""},
        {"missing file", [](ScratchDir& d) { return std::vector<std::string>{d.file("nothing.png")}; }, 254, kUnreadable,
         {}, ""},
        {"text file",
         [](ScratchDir& d) {
             writeText(d.file("notes.txt"), "not an image\n");
             return std::vector<std::string>{d.file("notes.txt")};
         },
         254, kUnreadable, {}, ""},
        {"empty file",
         [](ScratchDir& d) {
             writeText(d.file("empty.png"), "");
             return std::vector<std::string>{d.file("empty.png")};
         },
         254, kUnreadable, {}, ""},
        {"directory",
         [](ScratchDir& d) {
             fs::create_directory(d.file("folder.png"));
             return std::vector<std::string>{d.file("folder.png")};
         },
         254, kUnreadable, {}, ""},
        {"grey-scale PNG",
         [](ScratchDir& d) {
             cv::Mat grey;
             cv::cvtColor(squareImage(48, 64).mat, grey, cv::COLOR_BGR2GRAY);
             cv::imwrite(d.file("grey.png"), grey);
             return std::vector<std::string>{d.file("grey.png")};
         },
         0, "", {59, 43}, ""},
        {"640 x 480",
         [](ScratchDir& d) {
             cv::imwrite(d.file("big.png"), squareImage(480, 640).mat);
             return std::vector<std::string>{d.file("big.png")};
         },
         0, "", {635, 475}, ""},
        {"6 x 6",
         [](ScratchDir& d) {
             cv::imwrite(d.file("six.png"), stripesImage(6, 6).mat);
             return std::vector<std::string>{d.file("six.png")};
         },
         0, "", {1, 1}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::vector<std::string> args = c.setup(dir);
        const RunResult r = runGc(args, dir.path());
        EXPECT_EQ(r.status, c.status);
        if (c.outputSize.empty()) {
            EXPECT_EQ(r.out, c.out);
            EXPECT_FALSE(fs::exists(dir.file("GC.bmp")));
        } else {
            const cv::Mat in = cv::imread(args.at(0), cv::IMREAD_COLOR);
            expectRunLines(r.out, in.cols, in.rows);
            const cv::Mat mask = readMask(dir.file("GC.bmp"));
            ASSERT_FALSE(mask.empty());
            EXPECT_EQ(mask.type(), CV_8UC1);
            EXPECT_EQ(mask.size(), c.outputSize);
            EXPECT_EQ(strayValues(mask), 0);
        }
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, TooSmallImagesAreRejected)
{
    const cv::Size sizes[] = {{1, 1}, {5, 40}, {40, 5}, {1, 100}, {100, 1}, {2, 3}, {5, 5}};
    for (const cv::Size size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        ScratchDir dir;
        cv::imwrite(dir.file("small.png"), stripesImage(size.height, size.width).mat);
        const RunResult r = runGc({dir.file("small.png")}, dir.path());
        EXPECT_EQ(r.status, 253);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_match(r.err, std::regex("gc: image of [0-9]+ x [0-9]+ pixels is too small[^\n]*\n"))) << r.err;
        EXPECT_FALSE(fs::exists(dir.file("GC.bmp")));
    }
}

TEST(CommandLine, UnwritableOutputIsAFailure)
{
    ScratchDir dir;
    cv::imwrite(dir.file("in.png"), squareImage(60, 80).mat);
    fs::create_directory(dir.file("GC.bmp"));
    const RunResult r = runGc({dir.file("in.png")}, dir.path());
    EXPECT_EQ(r.status, 251);
    expectRunLines(r.out, 80, 60);
    EXPECT_EQ(r.err, "gc: could not write GC.bmp in the working directory\n");
    EXPECT_TRUE(fs::is_directory(dir.file("GC.bmp")));
}

TEST(CommandLine, ExistingOutputIsReplaced)
{
    ScratchDir dir;
    cv::imwrite(dir.file("in.png"), squareImage(60, 80).mat);
    writeText(dir.file("GC.bmp"), "stale");
    const RunResult r = runGc({dir.file("in.png")}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readMask(dir.file("GC.bmp")).size(), cv::Size(75, 55));
}
