// SPDX-License-Identifier: Apache-2.0
// gc as a real process: the command line, bad inputs, output size and format, and whole runs on
// synthetic images whose contours can be reasoned about.
#include "gc/gc.hpp"
#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string kUnreadable = "(!) Error reading images \n\n";
const std::string kWrongArguments = "Wrong number of arguments!\n";
const std::string kUsageLine = "Usage: gc IMAGE \\(gc --help for more\\)\n"; // pattern
const std::string kUnknownOption = " \\(unknown option\\? the options are --help, -h and --version\\)\n"; // pattern

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string slurpFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The four lines of a successful run.
void expectRunLines(const std::string& out, int width, int height)
{
    const std::regex lines("Width of image: " + std::to_string(width) + "\nHeight of image: " + std::to_string(height) +
                           "\n\nGC time \\(ms\\): [0-9]+\n");
    EXPECT_TRUE(std::regex_match(out, lines)) << out;
}

cv::Mat readMask(const std::string& path) { return cv::imread(path, cv::IMREAD_UNCHANGED); }

// The note gc adds on standard error for a degenerate mask (mostly contour, or none).
const std::regex kNote("gc: note: the mask (is [0-9.]+ % contour|has no contour pixel) [^\n]*\n");

// Standard error of a run: nothing, or the note on its mask only.
bool onlyNotes(const std::string& err)
{
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line + "\n", kNote)) return false;
    }
    return true;
}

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
        std::string err; // standard error's pattern for a refused file; a run's may hold the note only
    };
    const std::string imageDir = "in";
    const Case cases[] = {
        {"no argument", [](ScratchDir&) { return std::vector<std::string>{}; }, 255, kWrongArguments, {}, kUsageLine},
        {"two arguments",
         [](ScratchDir& d) {
             cv::imwrite(d.file("a.png"), stripesImage(40, 40).mat);
             return std::vector<std::string>{d.file("a.png"), d.file("a.png")};
         },
         255, kWrongArguments, {}, kUsageLine},
        {"missing file", [](ScratchDir& d) { return std::vector<std::string>{d.file("nothing.png")}; }, 254, kUnreadable,
         {}, "gc: cannot read .*/nothing\\.png: no such file\n"},
        {"text file",
         [](ScratchDir& d) {
             writeText(d.file("notes.txt"), "not an image\n");
             return std::vector<std::string>{d.file("notes.txt")};
         },
         254, kUnreadable, {}, "gc: cannot read .*/notes\\.txt: damaged, or not an image this build can decode\n"},
        {"empty file",
         [](ScratchDir& d) {
             writeText(d.file("empty.png"), "");
             return std::vector<std::string>{d.file("empty.png")};
         },
         254, kUnreadable, {}, "gc: cannot read .*/empty\\.png: an empty file\n"},
        {"directory",
         [](ScratchDir& d) {
             fs::create_directory(d.file("folder.png"));
             return std::vector<std::string>{d.file("folder.png")};
         },
         254, kUnreadable, {}, "gc: cannot read .*/folder\\.png: a directory\n"},
        {"broken link",
         [](ScratchDir& d) {
             fs::create_symlink(d.file("gone.png"), d.file("link.png"));
             return std::vector<std::string>{d.file("link.png")};
         },
         254, kUnreadable, {}, "gc: cannot read .*/link\\.png: broken link\n"},
        {"a path through a file",
         [](ScratchDir& d) {
             writeText(d.file("plain"), "x");
             return std::vector<std::string>{d.file("plain") + "/a.png"};
         },
         254, kUnreadable, {}, "gc: cannot read .*/plain/a\\.png: not a directory\n"},
        // Not one of the three flags, so an image: a missing file, which may have been meant as an option.
        {"an unknown option", [](ScratchDir&) { return std::vector<std::string>{"--verbose"}; }, 254, kUnreadable, {},
         "gc: cannot read --verbose: no such file" + kUnknownOption},
        {"a mistyped option", [](ScratchDir&) { return std::vector<std::string>{"--hlep"}; }, 254, kUnreadable, {},
         "gc: cannot read --hlep: no such file" + kUnknownOption},
        {"a short option", [](ScratchDir&) { return std::vector<std::string>{"-v"}; }, 254, kUnreadable, {},
         "gc: cannot read -v: no such file" + kUnknownOption},
        // A dash before a path that exists but is unreadable for another reason is no option.
        {"a directory named like an option",
         [](ScratchDir& d) {
             fs::create_directory(d.file("-x"));
             return std::vector<std::string>{"-x"};
         },
         254, kUnreadable, {}, "gc: cannot read -x: a directory\n"},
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
            EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        } else {
            const cv::Mat in = cv::imread(args.at(0), cv::IMREAD_COLOR);
            expectRunLines(r.out, in.cols, in.rows);
            const cv::Mat mask = readMask(dir.file("GC.bmp"));
            ASSERT_FALSE(mask.empty());
            EXPECT_EQ(mask.type(), CV_8UC1);
            EXPECT_EQ(mask.size(), c.outputSize);
            EXPECT_EQ(strayValues(mask), 0);
            EXPECT_TRUE(onlyNotes(r.err)) << r.err;
        }
    }
}

TEST(CommandLine, HelpAndVersion)
{
    // The three flags answer with status 0 and write nothing, even beside a file of that name;
    // anything else of one argument is an image (the table above).
    struct Case {
        const char* argument;
        const char* out; // pattern of standard output
    };
    const std::string version = std::string("gc ") + gc::version() + " \\(" + gc::kernel_target() + "\\)\n";
    const Case cases[] = {
        {"--help", "Usage: gc IMAGE\n\n[\\s\\S]*GC\\.bmp[\\s\\S]*254  IMAGE cannot be read[\\s\\S]*docs/command\\.md[\\s\\S]*"},
        {"-h", "Usage: gc IMAGE\n\n[\\s\\S]*"},
        {"--version", version.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        ScratchDir dir;
        writeText(dir.file(c.argument), "a file named like the flag");
        const RunResult r = runGc({c.argument}, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(dir.file("GC.bmp")));
    }
    // With a second argument they are arguments like any other.
    ScratchDir dir;
    const RunResult r = runGc({"--help", "--version"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kWrongArguments);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(kUsageLine))) << r.err;
}

TEST(CommandLine, ADegenerateMaskIsNoted)
{
    // A mask more than half contour, or without any, gets a note on standard error in the words
    // python -m gcontour warns with (the share floored to one decimal, no ".0"); a sound mask gets
    // none, even where a search ended outside its tolerance. Standard output, status and mask are
    // those of any run.
    struct Case {
        std::string name;
        cv::Mat image; // empty: the photo below
        std::string err;
        bool searchMissed = false; // a search ends outside its tolerance (checked, as the point of the case)
    };
    const auto mostly = [](const std::string& percent) {
        return "gc: note: the mask is " + percent +
               " % contour (nearly all black), not outlines: the image has too few distinct edges for the detector "
               "(a flat image or a simple graphic)\n";
    };
    const std::string photo = "/usr/share/doc/opencv-doc/examples/data/fruits.jpg";
    const Case cases[] = {
        {"flat grey", uniformImage(100, 120, cv::Scalar(128, 128, 128)).mat, mostly("97")},
        {"flat grey, a share with a decimal", uniformImage(60, 80, cv::Scalar(128, 128, 128)).mat, mostly("94.2")},
        {"8 x 8 stripes, an empty mask", stripesImage(8, 8).mat,
         "gc: note: the mask has no contour pixel (all white): the detector found no edge in the image to outline\n"},
        {"a dark square on white: a search short of its target, a sound mask", squareImage(60, 80).mat, "", true},
        {"a photo", cv::Mat(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat image = c.image;
        if (image.empty()) {
            if (!fs::exists(photo)) GTEST_SKIP() << "opencv-doc is not installed: no photo to run";
            image = cv::imread(photo, cv::IMREAD_COLOR);
        }
        ScratchDir dir;
        cv::imwrite(dir.file("in.png"), image);
        const RunResult r = runGc({dir.file("in.png")}, dir.path());
        EXPECT_EQ(r.status, 0);
        expectRunLines(r.out, image.cols, image.rows);
        EXPECT_EQ(r.err, c.err);
        const gc::Result expected = gc::detect({image.data, image.rows, image.cols, image.step[0]});
        if (c.searchMissed) EXPECT_FALSE(expected.rough.converged && expected.fine.converged);
        const cv::Mat mask = readMask(dir.file("GC.bmp"));
        ASSERT_EQ(mask.total(), expected.mask.size());
        EXPECT_TRUE(std::equal(expected.mask.begin(), expected.mask.end(), mask.data));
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
    EXPECT_EQ(r.err, "gc: could not write GC.bmp in the working directory: GC.bmp is a directory\n");
    EXPECT_TRUE(fs::is_directory(dir.file("GC.bmp")));
}

TEST(CommandLine, InputThatIsTheOutputIsLeftAlone)
{
    // When GC.bmp in the working directory is the input itself, by any name, the mask would
    // replace the photo: gc refuses at once with the status of a failed write and touches
    // nothing. Another file named GC.bmp, even with the same bytes, is replaced as always.
    struct Case {
        std::string name;
        std::function<std::string(ScratchDir&)> setup; // makes the files in "work", returns the argument
        bool refused;
    };
    const auto photo = [](const std::string& path) { cv::imwrite(path, squareImage(40, 50).mat); };
    const Case cases[] = {
        {"GC.bmp", [&](ScratchDir& d) { photo(d.file("work/GC.bmp")); return std::string("GC.bmp"); }, true},
        {"./GC.bmp", [&](ScratchDir& d) { photo(d.file("work/GC.bmp")); return std::string("./GC.bmp"); }, true},
        {"its absolute path", [&](ScratchDir& d) { photo(d.file("work/GC.bmp")); return d.file("work/GC.bmp"); }, true},
        {"through a linked directory",
         [&](ScratchDir& d) {
             photo(d.file("work/GC.bmp"));
             fs::create_directory_symlink(d.file("work"), d.file("alias"));
             return d.file("alias/GC.bmp");
         },
         true},
        {"a link to GC.bmp",
         [&](ScratchDir& d) {
             photo(d.file("work/GC.bmp"));
             fs::create_symlink("GC.bmp", d.file("work/photo.bmp"));
             return std::string("photo.bmp");
         },
         true},
        {"GC.bmp a link to the input",
         [&](ScratchDir& d) {
             photo(d.file("photo.png"));
             fs::create_symlink(d.file("photo.png"), d.file("work/GC.bmp"));
             return d.file("photo.png");
         },
         true},
        {"a hard link",
         [&](ScratchDir& d) {
             photo(d.file("photo.png"));
             fs::create_hard_link(d.file("photo.png"), d.file("work/GC.bmp"));
             return d.file("photo.png");
         },
         true},
        {"a copy named GC.bmp",
         [&](ScratchDir& d) {
             photo(d.file("work/GC.bmp"));
             fs::copy_file(d.file("work/GC.bmp"), d.file("copy.bmp"));
             return d.file("copy.bmp");
         },
         false},
        {"GC.bmp of another directory",
         [&](ScratchDir& d) {
             photo(d.file("GC.bmp"));
             return d.file("GC.bmp");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        fs::create_directory(dir.file("work"));
        const std::string argument = c.setup(dir);
        std::map<std::string, std::string> before;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            if (e.is_regular_file()) before[e.path().string()] = slurpFile(e.path().string());
        }
        const RunResult r = runGc({argument}, dir.file("work"));
        if (c.refused) {
            EXPECT_EQ(r.status, 251);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "gc: not writing GC.bmp: it is the input image " + argument +
                                 " itself, which its mask would replace (rename it, or run gc in another directory)\n");
            std::map<std::string, std::string> after;
            for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
                if (e.is_regular_file()) after[e.path().string()] = slurpFile(e.path().string());
            }
            EXPECT_TRUE(after == before) << "a file was changed, added or removed";
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            expectRunLines(r.out, 50, 40);
            EXPECT_EQ(readMask(dir.file("work/GC.bmp")).size(), cv::Size(45, 35));
            EXPECT_EQ(cv::imread(argument, cv::IMREAD_UNCHANGED).size(), cv::Size(50, 40)) << "the input was changed";
        }
    }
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
