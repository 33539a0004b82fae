// SPDX-License-Identifier: Apache-2.0
// gc::detect as a caller sees it: the same mask as gc's GC.bmp, views with any row stride, calls
// from several threads at once, the documented errors, options that move the result the way the
// targets say, and soft strengths that agree with the mask.
#include "gc/gc.hpp"
#include "gc/opencv.hpp"
#include "runtime/host_parallel.h"
#include "pipeline/pipeline.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <atomic>
#include <thread>
#include <typeinfo>
#include <vector>

#include <tbb/task_arena.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef __has_feature
#define __has_feature(x) 0
#endif

namespace fs = std::filesystem;

namespace {

const std::string kPhotos = "/usr/share/doc/opencv-doc/examples/data/";

gc::ImageView viewOf(const cv::Mat& m) { return gc::ImageView{m.data, m.rows, m.cols, m.step[0]}; }

cv::Mat noise(int rows, int cols, unsigned seed)
{
    cv::Mat m(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(3, 3), 0);
    return m;
}

// Real photos where installed, the shared conformance images where they sit beside the project,
// and synthetic images.
std::vector<std::pair<std::string, cv::Mat>> images()
{
    std::vector<std::pair<std::string, cv::Mat>> all;
    const fs::path conformance = fs::path(GC_SOURCE_DIR) / ".." / "shared" / "conformance" / "images";
    if (fs::is_directory(conformance)) {
        for (const auto& entry : fs::directory_iterator(conformance))
            all.emplace_back(entry.path().filename().string(), cv::imread(entry.path().string(), cv::IMREAD_COLOR));
    }
    for (const char* name : {"fruits.jpg", "baboon.jpg", "butterfly.jpg"}) {
        if (fs::exists(kPhotos + name)) all.emplace_back(name, cv::imread(kPhotos + name, cv::IMREAD_COLOR));
    }
    all.emplace_back("square 100x130", squareImage(100, 130).mat);
    all.emplace_back("stripes 23x200", stripesImage(23, 200).mat);
    all.emplace_back("noise 61x97", noise(61, 97, 7));
    all.emplace_back("white 6x6", uniformImage(6, 6, cv::Scalar(255, 255, 255)).mat);
    return all;
}

long contourPixels(const std::vector<std::uint8_t>& mask)
{
    long n = 0;
    for (const std::uint8_t v : mask) n += v != 255;
    return n;
}

} // namespace

TEST(Library, MaskIsGcBmp)
{
    ScratchDir dir;
    for (const auto& [name, image] : images()) {
        ASSERT_FALSE(image.empty()) << name;
        const std::string path = dir.file("input.png");
        ASSERT_TRUE(cv::imwrite(path, image));
        const RunResult run = runGc({path}, dir.path());
        ASSERT_EQ(run.status, 0) << name << ": " << run.err;
        const cv::Mat bmp = cv::imread(dir.file("GC.bmp"), cv::IMREAD_UNCHANGED);

        const gc::Result r = gc::detect(viewOf(image));
        EXPECT_EQ(r.rows, image.rows);
        EXPECT_EQ(r.cols, image.cols);
        ASSERT_EQ(r.mask_rows, bmp.rows) << name;
        ASSERT_EQ(r.mask_cols, bmp.cols) << name;
        ASSERT_EQ(r.mask.size(), bmp.total()) << name;
        EXPECT_TRUE(std::equal(r.mask.begin(), r.mask.end(), bmp.data)) << name;
        EXPECT_TRUE(r.strength.empty());
        EXPECT_FALSE(r.rough.trace.empty());
        EXPECT_EQ(r.fine.rank, r.fine.trace.back().rank);
        EXPECT_EQ(r.fine.threshold, r.fine.trace.back().threshold);
        EXPECT_GE(r.timings.total, r.timings.fine_search);
    }
}

TEST(Library, StridedViewsEqualPackedCopies)
{
    const cv::Mat big = fs::exists(kPhotos + "fruits.jpg") ? cv::imread(kPhotos + "fruits.jpg", cv::IMREAD_COLOR)
                                                            : noise(300, 400, 3);
    const cv::Mat region = big(cv::Rect(37, 21, 201, 150)); // a region: rows far apart, odd offset
    cv::Mat padded(150, 201 * 3 + 7, CV_8UC1, cv::Scalar(99)); // 7 bytes of padding after each row
    for (int r = 0; r < region.rows; ++r) std::memcpy(padded.ptr(r), region.ptr(r), 3 * 201);
    const cv::Mat packed = region.clone();

    // Both backends: the fused forms read the rows in place, the kernels' upload packs them.
    for (const bool generic : {false, true}) {
        RunKnobs knobs;
        knobs.genericKernels = generic;
        gc::Options soft;
        soft.soft = true;
        const gc::Result expected = detectWith(viewOf(packed), soft, knobs);
        const gc::Result fromRegion = detectWith(viewOf(region), soft, knobs);
        const gc::Result fromPadded = detectWith(gc::ImageView{padded.data, 150, 201, padded.step[0]}, soft, knobs);
        EXPECT_TRUE(fromRegion.mask == expected.mask) << generic;
        EXPECT_TRUE(fromPadded.mask == expected.mask) << generic;
        EXPECT_TRUE(fromRegion.strength == expected.strength) << generic;
        EXPECT_TRUE(fromPadded.strength == expected.strength) << generic;
    }
}

// A cancellation flag: left clear, the same bits as without one (on one thread the loops then go
// chunk by chunk); set, gc::cancelled, on one thread and on all, for detect() and both boundary
// models. (Python's tests set it part-way through a call, by interrupting it.)
TEST(Library, CancelFlagStopsTheCallAndChangesNoBits)
{
    const cv::Mat image = noise(768, 1024, 5);
    for (const int threads : {1, 0}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::atomic<bool> cancel{false};
        gc::Options options;
        options.soft = true;
        options.threads = threads;
        const gc::Result plain = gc::detect(viewOf(image), options);
        options.cancel = &cancel;
        const gc::Result flagged = gc::detect(viewOf(image), options);
        EXPECT_TRUE(flagged.mask == plain.mask && flagged.strength == plain.strength);
        cancel = true;
        EXPECT_THROW(gc::detect(viewOf(image), options), gc::cancelled);
        for (const gc::BoundaryModel model : {gc::BoundaryModel::accurate, gc::BoundaryModel::fast}) {
            SCOPED_TRACE(model == gc::BoundaryModel::fast ? "fast" : "accurate");
            gc::BoundaryOptions o;
            o.model = model;
            o.threads = threads;
            const gc::Boundaries b = gc::boundaries(viewOf(image), o);
            cancel = false;
            o.cancel = &cancel;
            const gc::Boundaries c = gc::boundaries(viewOf(image), o);
            EXPECT_TRUE(c.probability == b.probability && c.contours == b.contours);
            cancel = true;
            EXPECT_THROW(gc::boundaries(viewOf(image), o), gc::cancelled);
        }
    }
}

// The loops' chunks may run on any thread in any order: an image large enough for them gives the
// same bits on one thread, on two, and on every core, with both backends.
TEST(Library, ThreadCountsGiveTheSameBits)
{
    const cv::Mat image = noise(768, 1024, 5);
    for (const bool generic : {false, true}) {
        RunKnobs knobs;
        knobs.genericKernels = generic;
        gc::Options options;
        options.soft = true;
        options.threads = 1;
        const gc::Result one = detectWith(viewOf(image), options, knobs);
        for (const int threads : {2, 0}) {
            options.threads = threads;
            const gc::Result many = detectWith(viewOf(image), options, knobs);
            EXPECT_TRUE(many.mask == one.mask) << generic << " " << threads;
            EXPECT_TRUE(many.strength == one.strength) << generic << " " << threads;
            EXPECT_EQ(many.fine.threshold, one.fine.threshold);
        }
    }
}

TEST(Library, ConcurrentCallsEqualSequentialOnes)
{
    // Four threads, each running several images with its own options and thread count, against the
    // same calls made one after another.
    // One image large enough for parallel loops, so that calls with their own arenas overlap.
    std::vector<cv::Mat> inputs{noise(768, 1024, 3)};
    for (const auto& entry : images()) inputs.push_back(entry.second);
    std::vector<gc::Options> options(4);
    options[1].threads = 1;
    options[2].threads = 2;
    options[2].fine_dimension = 1.3f;
    options[3].soft = true;
    options[3].rough_dimension = 1.6f;

    const size_t perThread = std::min<size_t>(inputs.size(), 6);
    std::vector<std::vector<gc::Result>> sequential(4), concurrent(4);
    for (int t = 0; t < 4; ++t)
        for (size_t i = 0; i < perThread; ++i)
            sequential[t].push_back(gc::detect(viewOf(inputs[(i + t) % inputs.size()]), options[t]));

    // A call's thread count is its own: the calling thread's scheduler setting is as it was.
    std::vector<int> concurrencyBefore(4), concurrencyAfter(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            concurrencyBefore[t] = tbb::this_task_arena::max_concurrency();
            for (size_t i = 0; i < perThread; ++i)
                concurrent[t].push_back(gc::detect(viewOf(inputs[(i + t) % inputs.size()]), options[t]));
            concurrencyAfter[t] = tbb::this_task_arena::max_concurrency();
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(concurrencyBefore, concurrencyAfter);
    for (int t = 0; t < 4; ++t) {
        for (size_t i = 0; i < perThread; ++i) {
            EXPECT_TRUE(concurrent[t][i].mask == sequential[t][i].mask) << t << " " << i;
            EXPECT_TRUE(concurrent[t][i].strength == sequential[t][i].strength) << t << " " << i;
            EXPECT_EQ(concurrent[t][i].fine.threshold, sequential[t][i].fine.threshold);
        }
    }
}

// A process forked after parallel calls (ours and OpenCV's, whose worker threads the child does
// not have) detects with the default threads, on its calling thread, and gets the parent's bits;
// so does a process forked from that one.
TEST(Library, ForkedChildrenDetectAsTheParent)
{
    const cv::Mat image = noise(800, 1000, 7); // large enough for parallel loops
    cv::Mat blurred;
    cv::GaussianBlur(image, blurred, cv::Size(5, 5), 0);
    const gc::Result parent = gc::detect(viewOf(image));
    auto childRun = [&] {
        alarm(60); // a child that hangs is killed, and the test fails
        const gc::Result child = gc::detect(viewOf(image));
        const bool same = child.mask == parent.mask && child.fine.threshold == parent.fine.threshold;
        return same && forkedFromThreadedProcess() && HostThreads::current() == 1;
    };
    auto exitCodeOf = [](pid_t pid) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    const pid_t pid = fork();
    if (pid == 0) {
        if (!childRun()) _exit(1);
        const pid_t grandchild = fork();
        if (grandchild == 0) _exit(childRun() ? 0 : 1);
        _exit(exitCodeOf(grandchild) == 0 ? 0 : 2);
    }
    EXPECT_EQ(exitCodeOf(pid), 0) << "1: the child's run differs; 2: the grandchild's";
    EXPECT_FALSE(forkedFromThreadedProcess());
}

TEST(Library, BadInputsThrowTheDocumentedTypes)
{
    const cv::Mat image = squareImage(40, 50).mat;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void(gc::ImageView&, gc::Options&)> change;
        const char* type; // "small", "large", "image", "options"
        const char* named; // in the message
    };
    const Case cases[] = {
        {"null data", [](gc::ImageView& v, gc::Options&) { v.data = nullptr; }, "image", "null"},
        // Null data is told before the size: an empty cv::Mat (imread of a missing file) has no rows
        // either, and is not a "too small" image.
        {"empty cv::Mat", [](gc::ImageView& v, gc::Options&) { v = {cv::Mat().data, 0, 0, 0}; }, "image", "null"},
        {"null data, too small", [](gc::ImageView& v, gc::Options&) { v.data = nullptr; v.rows = 3; }, "image", "null"},
        {"null data, too large",
         [](gc::ImageView& v, gc::Options&) {
             v.data = nullptr;
             v.rows = v.cols = 40000;
         },
         "image", "null"},
        {"5 rows", [](gc::ImageView& v, gc::Options&) { v.rows = 5; }, "small", "50 x 5"},
        {"5 columns", [](gc::ImageView& v, gc::Options&) { v.cols = 5; }, "small", "5 x 40"},
        {"no pixels", [](gc::ImageView& v, gc::Options&) { v.rows = v.cols = 0; }, "small", "0 x 0"},
        {"negative rows", [](gc::ImageView& v, gc::Options&) { v.rows = -7; }, "image", "-7"},
        {"over the pixel limit",
         [](gc::ImageView& v, gc::Options&) {
             v.rows = 40000;
             v.cols = 40000;
             v.row_stride = 120000;
         },
         "large", "40000 x 40000"},
        {"stride under 3 cols", [](gc::ImageView& v, gc::Options&) { v.row_stride = 149; }, "image", "149"},
        {"no channels", [](gc::ImageView& v, gc::Options&) { v.channels = 0; }, "image", "channels"},
        {"2 channels", [](gc::ImageView& v, gc::Options&) { v.channels = 2; }, "image", "got 2"},
        {"5 channels", [](gc::ImageView& v, gc::Options&) { v.channels = 5; }, "image", "got 5"},
        {"negative channels", [](gc::ImageView& v, gc::Options&) { v.channels = -3; }, "image", "got -3"},
        // The 3-channel rows of this image are too short for 4 channels a pixel.
        {"stride under 4 cols", [](gc::ImageView& v, gc::Options&) { v.channels = 4; }, "image", "4 * cols = 200"},
        {"stride under 1 col", [](gc::ImageView& v, gc::Options&) { v.channels = 1; v.row_stride = 49; }, "image",
         "1 * cols = 50"},
        {"rough target 0", [](gc::ImageView&, gc::Options& o) { o.rough_dimension = 0.0f; }, "options", "rough_dimension"},
        {"fine target above 2", [](gc::ImageView&, gc::Options& o) { o.fine_dimension = 2.5f; }, "options", "2.5"},
        {"NaN target", [nan](gc::ImageView&, gc::Options& o) { o.fine_dimension = nan; }, "options", "nan"},
        {"tolerance 0", [](gc::ImageView&, gc::Options& o) { o.tolerance = 0.0f; }, "options", "tolerance"},
        {"NaN tolerance", [nan](gc::ImageView&, gc::Options& o) { o.tolerance = nan; }, "options", "nan"},
        {"negative threads", [](gc::ImageView&, gc::Options& o) { o.threads = -1; }, "options", "-1"},
        // Values are printed exactly: six digits would show these two as 2 and -1.4013e-45.
        {"rough target just above 2", [](gc::ImageView&, gc::Options& o) { o.rough_dimension = 2.0000002f; }, "options",
         "got 2.0000002"},
        {"smallest negative tolerance", [](gc::ImageView&, gc::Options& o) { o.tolerance = -1e-45f; }, "options",
         "got -1e-45"},
    };
    for (const Case& c : cases) {
        gc::ImageView view = viewOf(image);
        gc::Options options;
        c.change(view, options);
        try {
            gc::detect(view, options);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const gc::image_too_small_error& e) {
            EXPECT_STREQ(c.type, "small") << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
        } catch (const gc::image_too_large_error& e) {
            EXPECT_STREQ(c.type, "large") << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
        } catch (const gc::invalid_image& e) {
            EXPECT_STREQ(c.type, "image") << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
        } catch (const gc::invalid_options& e) {
            EXPECT_STREQ(c.type, "options") << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // All of them are std::invalid_argument.
    EXPECT_THROW(gc::detect(gc::ImageView{}), std::invalid_argument);
}

TEST(Library, GreyAndAlphaViewsEqualTheirBgrCopies)
{
    // Grey pixels give the bits of the same image converted to BGR first, and BGRA those of its
    // BGR channels: the alpha, random here, is ignored. Regions check that the rows are found by
    // the stride, not by cols × channels; the cv::Mat overloads make the same views.
    const cv::Mat photo = fs::exists(kPhotos + "fruits.jpg") ? cv::imread(kPhotos + "fruits.jpg", cv::IMREAD_COLOR)
                                                              : noise(300, 400, 5);
    std::vector<std::pair<std::string, cv::Mat>> bases = {{"photo region", photo(cv::Rect(31, 17, 203, 151))},
                                                          {"noise 61x97", noise(61, 97, 9)},
                                                          {"square 6x7", squareImage(6, 7).mat}};
    for (const auto& [name, bgr] : bases) {
        cv::Mat grey, greyAsBgr, bgra;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(grey, greyAsBgr, cv::COLOR_GRAY2BGR);
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        cv::Mat alpha(bgr.size(), CV_8UC1);
        cv::randu(alpha, 0, 256);
        cv::insertChannel(alpha, bgra, 3);
        // The same pixels inside wider matrices, so that each row is followed by other bytes.
        cv::Mat greyWide(grey.rows, grey.cols + 3, CV_8UC1, cv::Scalar(7));
        grey.copyTo(greyWide(cv::Rect(2, 0, grey.cols, grey.rows)));
        cv::Mat bgraWide(bgra.rows, bgra.cols + 1, CV_8UC4, cv::Scalar(1, 2, 3, 4));
        bgra.copyTo(bgraWide(cv::Rect(1, 0, bgra.cols, bgra.rows)));
        const cv::Mat greyRegion = greyWide(cv::Rect(2, 0, grey.cols, grey.rows));
        const cv::Mat bgraRegion = bgraWide(cv::Rect(1, 0, bgra.cols, bgra.rows));
        struct Case {
            std::string what;
            gc::ImageView view;
            const cv::Mat* asMat; // the same pixels as a matrix
            const cv::Mat* equivalent; // the BGR image of the same bits
        };
        const Case cases[] = {
            {"BGR", viewOf(bgr), &bgr, &bgr},
            {"grey", {grey.data, grey.rows, grey.cols, grey.step[0], 1}, &grey, &greyAsBgr},
            {"grey region", {greyRegion.data, grey.rows, grey.cols, greyRegion.step[0], 1}, &greyRegion, &greyAsBgr},
            {"BGRA", {bgra.data, bgra.rows, bgra.cols, bgra.step[0], 4}, &bgra, &bgr},
            {"BGRA region", {bgraRegion.data, bgra.rows, bgra.cols, bgraRegion.step[0], 4}, &bgraRegion, &bgr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(name + ", " + c.what);
            const cv::Mat packed = c.equivalent->clone();
            const gc::Result expected = gc::detect(viewOf(packed));
            for (const gc::Result& got : {gc::detect(c.view), gc::detect(*c.asMat)}) {
                EXPECT_TRUE(got.mask == expected.mask) << contourPixels(got.mask) << " contour pixels, not "
                                                       << contourPixels(expected.mask);
                EXPECT_EQ(got.fine.threshold, expected.fine.threshold);
            }
            for (const gc::BoundaryModel model : {gc::BoundaryModel::fast, gc::BoundaryModel::accurate}) {
                gc::BoundaryOptions options;
                options.model = model;
                const gc::Boundaries want = gc::boundaries(viewOf(packed), options);
                for (const gc::Boundaries& got : {gc::boundaries(c.view, options), gc::boundaries(*c.asMat, options)}) {
                    EXPECT_TRUE(got.contours == want.contours) << "model " << int(model);
                    EXPECT_EQ(0, std::memcmp(got.probability.data(), want.probability.data(),
                                             want.probability.size() * sizeof(float)))
                        << "model " << int(model);
                }
            }
        }
    }
}

TEST(Library, MatricesOfOtherTypesAreInvalidImages)
{
    const int sizes[] = {8, 9, 10};
    const struct {
        const char* what;
        cv::Mat image;
        const char* named; // in the message
    } cases[] = {
        {"16-bit BGR", cv::Mat(40, 50, CV_16UC3, cv::Scalar::all(1000)), "CV_16UC3"},
        {"2 channels", cv::Mat(40, 50, CV_8UC2, cv::Scalar::all(9)), "CV_8UC2"},
        {"float grey", cv::Mat(40, 50, CV_32FC1, cv::Scalar::all(0.5)), "CV_32FC1"},
        {"3 dimensions", cv::Mat(3, sizes, CV_8UC3, cv::Scalar::all(9)), "3-dimensional"},
        {"empty", cv::Mat(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool boundaries : {false, true}) {
            try {
                if (boundaries) {
                    gc::boundaries(c.image);
                } else {
                    gc::detect(c.image);
                }
                ADD_FAILURE() << "no exception";
            } catch (const gc::invalid_image& e) {
                EXPECT_EQ(typeid(e), typeid(gc::invalid_image)) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
            }
        }
    }
}

TEST(Library, TargetsMoveTheResult)
{
    const cv::Mat photo = fs::exists(kPhotos + "baboon.jpg") ? cv::imread(kPhotos + "baboon.jpg", cv::IMREAD_COLOR)
                                                              : noise(300, 300, 11);
    gc::Options lower;
    lower.fine_dimension = 1.2f;
    const gc::Result usual = gc::detect(viewOf(photo));
    const gc::Result fewer = gc::detect(viewOf(photo), lower);
    EXPECT_LT(contourPixels(fewer.mask), contourPixels(usual.mask));
    EXPECT_LE(fewer.fine.dimension, usual.fine.dimension);
    EXPECT_TRUE(fewer.rough.trace.size() == usual.rough.trace.size() && fewer.rough.rank == usual.rough.rank)
        << "the rough search does not depend on the fine target";
}

TEST(Library, SoftStrengthsAgreeWithTheMask)
{
    for (const auto& [name, image] : images()) {
        gc::Options soft;
        soft.soft = true;
        const gc::Result r = gc::detect(viewOf(image), soft);
        ASSERT_EQ(r.strength.size(), r.mask.size()) << name;
        EXPECT_TRUE(r.mask == gc::detect(viewOf(image)).mask) << name;
        long mismatches = 0;
        for (size_t i = 0; i < r.mask.size(); ++i) {
            const bool contour = !(r.strength[i] < r.fine.threshold); // NaN is a contour, as in the mask
            mismatches += contour != (r.mask[i] == 0);
        }
        EXPECT_EQ(mismatches, 0) << name;
    }
}

namespace {

long residentBytes()
{
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

} // namespace

TEST(Library, RepeatedCallsDoNotGrowMemory)
{
    // A few hundred calls on images of varied sizes; after a warm-up the resident size stays put.
    // (Under the sanitizers the calls still run, for LeakSanitizer, but their allocators keep
    // freed memory aside, so the size is not compared.)
    std::vector<cv::Mat> inputs;
    for (int i = 0; i < 12; ++i) inputs.push_back(noise(6 + 11 * i, 160 - 9 * i, unsigned(i)));
    long warm = 0;
    for (int call = 0; call < 300; ++call) {
        gc::Options options;
        options.soft = call % 3 == 0;
        options.threads = call % 4;
        const gc::Result r = gc::detect(viewOf(inputs[size_t(call) % inputs.size()]), options);
        ASSERT_FALSE(r.mask.empty());
        if (call == 59) warm = residentBytes();
    }
    const long after = residentBytes();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !__has_feature(address_sanitizer) && \
    !__has_feature(thread_sanitizer)
    EXPECT_LT(after - warm, 4L << 20) << "resident " << warm << " bytes after the warm-up, " << after << " at the end";
#else
    (void)after;
    (void)warm;
#endif
}
