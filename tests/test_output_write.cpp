// SPDX-License-Identifier: Apache-2.0
// Writing GC.bmp: the atomic writer on its own, the mask's BMP bytes against cv::imwrite's, and gc
// as a real process whose write fails (a file-size limit, a read-only directory) or is interrupted
// by a signal: status 251 or the signal, an earlier GC.bmp left whole, and no temporary file left
// behind.
#include "driver/atomic_write.h"
#include "driver/driver.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Names of the entries of a directory and of its subdirectories, relative to it.
std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.insert(fs::relative(entry.path(), dir).string());
    return names;
}

// Lets user nobody into the scratch directory, for runs that drop root's privileges.
void openToAll(const ScratchDir& dir) { fs::permissions(dir.path(), fs::perms(0755)); }

// Runs `body` in a forked child held to `limits`, with SIGXFSZ ignored as gc ignores it; the
// child's exit status is 0 when `body` returns true, 1 when false, -1 when it did not exit.
int inChild(const RunLimits& limits, const std::function<bool()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit fileSize = {rlim_t(limits.fileSizeBytes), rlim_t(limits.fileSizeBytes)};
        if (limits.fileSizeBytes >= 0 && setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(122);
        if (limits.unprivileged && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(123);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kNotWritten = "gc: could not write GC.bmp in the working directory\n";

// The four lines of a run, whatever its time.
bool runLines(const std::string& out, int width, int height)
{
    return std::regex_match(out, std::regex("Width of image: " + std::to_string(width) + "\nHeight of image: " +
                                            std::to_string(height) + "\n\nGC time \\(ms\\): [0-9]+\n"));
}

} // namespace

TEST(AtomicWrite, WritesAndReplaces)
{
    struct Case {
        std::string name;
        std::string before; // the target's bytes before, or "-" for no target
        std::string bytes;  // written
        mode_t umask;
    };
    const Case cases[] = {
        {"new file", "-", "new bytes", 022},
        {"new empty file", "-", "", 022},
        {"longer file replaced by a shorter one", std::string(10000, 'x'), "short", 022},
        {"file replaced by an empty one", "previous", "", 022},
        {"binary bytes", "-", std::string("\0\xFF\n\r\0", 5), 022},
        {"under a strict umask", "-", "private", 077},
        {"under a group umask", "previous", "shared", 002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        if (c.before != "-") writeFile(dir.file("out.bin"), c.before);
        const mode_t saved = umask(c.umask);
        const bool written = writeFileAtomically(dir.file("out.bin").c_str(), c.bytes.data(), c.bytes.size());
        umask(saved);
        ASSERT_TRUE(written);
        EXPECT_EQ(readFile(dir.file("out.bin")), c.bytes);
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"out.bin"});
        struct stat st {};
        ASSERT_EQ(stat(dir.file("out.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~c.umask);
    }
}

TEST(AtomicWrite, RelativePathInTheWorkingDirectory)
{
    ScratchDir dir;
    dir.enter();
    const bool written = writeFileAtomically("GC.bmp", "abc", 3);
    dir.leave();
    ASSERT_TRUE(written);
    EXPECT_EQ(readFile(dir.file("GC.bmp")), "abc");
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"GC.bmp"});
}

TEST(AtomicWrite, FailuresLeaveTheTargetAlone)
{
    struct Case {
        std::string name;
        std::function<std::string(ScratchDir&)> setup; // returns the target's path
        RunLimits limits;
    };
    const Case cases[] = {
        {"over the file-size limit",
         [](ScratchDir& d) {
             writeFile(d.file("out.bin"), "previous");
             return d.file("out.bin");
         },
         {4096, false}},
        {"over the file-size limit, no earlier file", [](ScratchDir& d) { return d.file("out.bin"); }, {4096, false}},
        {"read-only directory",
         [](ScratchDir& d) {
             openToAll(d);
             fs::create_directory(d.file("ro"));
             writeFile(d.file("ro/out.bin"), "previous");
             fs::permissions(d.file("ro"), fs::perms(0555));
             return d.file("ro/out.bin");
         },
         {-1, true}},
        {"a directory in the way",
         [](ScratchDir& d) {
             fs::create_directory(d.file("out.bin"));
             return d.file("out.bin");
         },
         {-1, false}},
        {"a missing directory", [](ScratchDir& d) { return d.file("missing/out.bin"); }, {-1, false}},
    };
    const std::string bytes(10000, 'n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string target = c.setup(dir);
        const std::set<std::string> before = listing(dir.path());
        const std::string previous = fs::is_regular_file(target) ? readFile(target) : "";
        const int status = inChild(c.limits, [&] { return writeFileAtomically(target.c_str(), bytes.data(), bytes.size()); });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(listing(dir.path()), before);
        if (fs::is_regular_file(target)) EXPECT_TRUE(readFile(target) == previous) << "the target was changed";
        if (fs::exists(dir.file("ro"))) fs::permissions(dir.file("ro"), fs::perms(0755)); // for the removal
    }
}

TEST(WriteMask, SameBytesAsImwrite)
{
    // BMP rows are padded to 4 bytes, so widths 1 to 5 each pad differently.
    const cv::Size sizes[] = {{1, 1}, {2, 1}, {3, 7}, {4, 4}, {5, 2}, {75, 55}, {1, 300}};
    for (const cv::Size size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        ScratchDir dir;
        cv::Mat mask(size, CV_8UC1);
        cv::randu(mask, 0, 256);
        ASSERT_TRUE(writeMask(dir.file("mask.bmp").c_str(), mask.data, mask.rows, mask.cols));
        ASSERT_TRUE(cv::imwrite(dir.file("imwrite.bmp"), mask));
        const std::string bytes = readFile(dir.file("mask.bmp"));
        EXPECT_EQ(bytes.size(), size_t(1078 + size.height * ((size.width + 3) / 4 * 4)));
        EXPECT_TRUE(bytes == readFile(dir.file("imwrite.bmp"))) << "the two files differ";
    }
}

TEST(OutputWrites, FileSizeLimitLeavesTheEarlierOutput)
{
    // 100 × 100 gives a 95 × 95 mask, 10,198 bytes as BMP: past a 4 KiB limit. gc must not be
    // ended by SIGXFSZ, must not touch the earlier GC.bmp, and must leave no temporary file.
    ScratchDir dir;
    cv::imwrite(dir.file("small.png"), squareImage(40, 40).mat);
    cv::imwrite(dir.file("large.png"), squareImage(100, 100).mat);
    ASSERT_EQ(runGc({dir.file("small.png")}, dir.path()).status, 0);
    const std::string earlier = readFile(dir.file("GC.bmp"));
    const std::set<std::string> files = listing(dir.path());

    const RunResult r = runGc({dir.file("large.png")}, dir.path(), {4096, false});
    EXPECT_EQ(r.status, 251);
    EXPECT_TRUE(runLines(r.out, 100, 100)) << r.out;
    EXPECT_EQ(r.err, kNotWritten);
    EXPECT_TRUE(readFile(dir.file("GC.bmp")) == earlier) << "the earlier GC.bmp was changed";
    EXPECT_EQ(listing(dir.path()), files);

    // With room, the same run replaces it.
    ASSERT_EQ(runGc({dir.file("large.png")}, dir.path()).status, 0);
    EXPECT_EQ(readFile(dir.file("GC.bmp")).size(), 10198u);
    EXPECT_EQ(listing(dir.path()), files);
}

TEST(OutputWrites, ReadOnlyDirectoryIsLeftAsItWas)
{
    // Run as user nobody when the tests run as root, whom permission bits do not stop.
    for (const bool earlierOutput : {false, true}) {
        SCOPED_TRACE(earlierOutput ? "with an earlier GC.bmp" : "without an earlier GC.bmp");
        ScratchDir dir;
        openToAll(dir);
        cv::imwrite(dir.file("in.png"), squareImage(60, 80).mat);
        const std::string out = dir.file("out");
        fs::create_directory(out);
        if (earlierOutput) writeFile(out + "/GC.bmp", "earlier");
        fs::permissions(out, fs::perms(0555));
        const RunResult r = runGc({dir.file("in.png")}, out, {-1, true});
        EXPECT_EQ(r.status, 251);
        EXPECT_TRUE(runLines(r.out, 80, 60)) << r.out;
        EXPECT_EQ(r.err, kNotWritten);
        EXPECT_EQ(listing(out), earlierOutput ? std::set<std::string>{"GC.bmp"} : std::set<std::string>{});
        if (earlierOutput) EXPECT_EQ(readFile(out + "/GC.bmp"), "earlier");
        fs::permissions(out, fs::perms(0755)); // for the scratch directory's removal
    }
}

TEST(OutputWrites, SignalsDuringTheWriteLeaveNoTemporary)
{
    // gc's test hold (GC_TEST_HOLD_TEMPORARY_FD) stops it right after the temporary file beside
    // GC.bmp is created and tells the test through a pipe, so the signal arrives at that point and
    // at no other. gc must end by that same signal, with the temporary gone and an earlier
    // GC.bmp whole. A signal ignored when gc starts stays ignored.
    struct Case {
        std::string name;
        std::vector<int> signals; // sent in this order
        int endedBy;
        bool ignoreInterrupt; // SIGINT ignored by the parent, as for a background job
        bool earlierOutput;
    };
    const Case cases[] = {
        {"SIGINT", {SIGINT}, SIGINT, false, false},
        {"SIGTERM", {SIGTERM}, SIGTERM, false, true},
        {"SIGHUP", {SIGHUP}, SIGHUP, false, false},
        {"SIGINT ignored, then SIGTERM", {SIGINT, SIGTERM}, SIGTERM, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        cv::imwrite(dir.file("in.png"), squareImage(60, 80).mat);
        if (c.earlierOutput) writeFile(dir.file("GC.bmp"), "earlier");
        const std::set<std::string> before = listing(dir.path());
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        // The child's environment, made before the fork: the child of a threaded process only execs.
        std::string hold = "GC_TEST_HOLD_TEMPORARY_FD=" + std::to_string(ready[1]);
        std::vector<char*> environment;
        for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
        environment.push_back(hold.data());
        environment.push_back(nullptr);
        char binary[] = GC_BINARY;
        char input[] = "in.png";
        char* const arguments[] = {binary, input, nullptr};
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            const int quiet = open("/dev/null", O_RDWR);
            if (quiet < 0 || chdir(dir.path().c_str()) != 0) _exit(120);
            dup2(quiet, 0);
            dup2(quiet, 1);
            dup2(quiet, 2);
            if (c.ignoreInterrupt) std::signal(SIGINT, SIG_IGN);
            execve(binary, arguments, environment.data());
            _exit(121);
        }
        ASSERT_GT(pid, 0);
        close(ready[1]);
        char byte = 0;
        const ssize_t got = read(ready[0], &byte, 1);
        close(ready[0]);
        if (got == 1) {
            // Held with the temporary in place.
            const std::set<std::string> held = listing(dir.path());
            EXPECT_EQ(held.size(), before.size() + 1);
            EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](const std::string& n) {
                return std::regex_match(n, std::regex("\\.GC\\.bmp\\.[A-Za-z0-9]{6}"));
            }));
            for (const int signal : c.signals) kill(pid, signal);
        } else {
            ADD_FAILURE() << "gc did not stop with its temporary file created";
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.endedBy)
            << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(WEXITSTATUS(status)));
        EXPECT_EQ(listing(dir.path()), before);
        if (c.earlierOutput) EXPECT_EQ(readFile(dir.file("GC.bmp")), "earlier");
    }
}

TEST(OutputWrites, SignalAsTheTemporaryAppearsLeavesNoTemporary)
{
    // A child rewrites a file over and over; the test sends SIGINT the moment inotify reports a
    // temporary created beside it, so that many signals land inside the open call that creates
    // it, before the file is armed for the handler. The signals are held off over that window, so
    // each round ends by SIGINT with no temporary left. Without the hold, about one round in four
    // left one behind. Odd rounds run a second, idle thread in the child.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchDir dir;
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
        const std::string target = dir.file("GC.bmp");
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            removeTemporaryOnSignals();
            // An idle thread, as gc has its pool's: a signal may be delivered to it while the
            // writer holds these signals off.
            if (round % 2 == 1) std::thread([] { for (;;) pause(); }).detach();
            const std::string bytes(512, 'x');
            for (;;) writeFileAtomically(target.c_str(), bytes.data(), bytes.size());
        }
        ASSERT_GT(pid, 0);
        alignas(inotify_event) char events[4096];
        ASSERT_GT(read(watch, events, sizeof events), 0);
        kill(pid, SIGINT);
        close(watch);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
        const std::set<std::string> left = listing(dir.path());
        std::string names;
        for (const std::string& name : left) names += " " + name;
        EXPECT_TRUE(left.empty() || left == std::set<std::string>{"GC.bmp"}) << "left:" << names;
    }
}
