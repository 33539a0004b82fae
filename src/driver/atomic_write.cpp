// SPDX-License-Identifier: Apache-2.0
// Atomic replacement of a file through a temporary file beside it: POSIX open with O_EXCL, a
// write loop, close and rename, each checked; the temporary's name kept where a signal handler
// can remove it.
#include "driver/atomic_write.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

// The temporary file in progress, for the signal handler. `state` is kFree, kClaimed (a writer
// owns `temporary` but the file may not exist or may be another writer's), kArmed (the file
// named in `temporary` is ours), kRemoving or kRemoved (a handler has taken the slot for good and
// the process is about to end). The handler may run on any thread, and the writer's thread goes on
// meanwhile; a lock-free atomic is safe to use there.
enum : int { kFree = 0, kClaimed = 1, kArmed = 2, kRemoving = 3, kRemoved = 4 };
std::atomic<int> state{kFree};
char temporary[4096];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the state");

void (*createdHook)() = nullptr;

extern "C" void removeTemporaryAndReraise(int signal)
{
    // Only async-signal-safe calls: unlink, sigaction, raise. The signal is blocked while this
    // runs, so the raised one is delivered, with its default action, when the handler returns.
    // kClaimed is seen only on a thread other than the writer's, which has these signals blocked
    // from the claim until its open has returned and the state says kArmed or kFree: wait for that.
    // Taking the slot from kFree or kArmed stops any later write from claiming it, so the name read
    // here stays put; a handler on another thread that finds it taken waits for the removal.
    for (;;) {
        int seen = state.load(std::memory_order_acquire);
        if (seen == kRemoved) break;
        if (seen == kClaimed || seen == kRemoving) continue;
        if (!state.compare_exchange_weak(seen, kRemoving, std::memory_order_acq_rel)) continue;
        if (seen == kArmed) unlink(temporary);
        state.store(kRemoved, std::memory_order_release);
        break;
    }
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    raise(signal);
}

// For a writer that finds the slot taken by a signal handler on another thread: the process is
// ending, so this thread creates nothing more and waits for the end.
[[noreturn]] void awaitTheEnd()
{
    for (;;) pause();
}

// Takes the handler's slot for `name`; false when another write holds it or the name is too long.
bool claimSlot(const std::string& name)
{
    if (name.size() >= sizeof temporary) return false;
    int expected = kFree;
    if (!state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) {
        if (expected == kRemoving || expected == kRemoved) awaitTheEnd();
        return false;
    }
    std::memcpy(temporary, name.c_str(), name.size() + 1);
    return true;
}

// A name in the target's directory that no other writer uses: ".NAME.XXXXXX", six letters or
// digits drawn from the process id, a per-process counter and the clock.
std::string temporaryName(const std::string& path, unsigned attempt)
{
    static std::atomic<uint64_t> counter{0};
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    uint64_t x = uint64_t(getpid()) * 0x9E3779B97F4A7C15ull ^ counter.fetch_add(1) * 0xBF58476D1CE4E5B9ull ^
                 uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ attempt;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = dir + "." + base + ".";
    for (int i = 0; i < 6; ++i, x /= 62) name += letters[x % 62];
    return name;
}

// Creates a new temporary file for `path`; its name goes to `name`. Mode 0666 lets the umask
// (and a directory's default ACL) decide, as for a file created in place; mkstemp would give 0600.
// With `tracked`, the file is armed for the signal handler as soon as it exists: SIGINT, SIGTERM
// and SIGHUP are blocked on this thread from before the slot is claimed until the state says
// kArmed or kFree, so a signal sent while the file is being created waits, then reaches a handler
// that knows the file. A handler that runs on another thread in that window waits for it to end.
int createTemporary(const std::string& path, std::string& name, bool& tracked)
{
    sigset_t held, saved;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        name = temporaryName(path, attempt);
        const bool blocked = pthread_sigmask(SIG_BLOCK, &held, &saved) == 0;
        tracked = blocked && claimSlot(name);
        int fd;
        do fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        const int openErrno = errno;
        if (fd >= 0 && tracked) state.store(kArmed, std::memory_order_release);
        if (fd < 0 && tracked) state.store(kFree, std::memory_order_release);
        if (blocked) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        errno = openErrno;
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes all `size` bytes, resuming after short writes and interrupted calls.
bool writeAll(int fd, const unsigned char* p, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

bool writeFileAtomically(const char* path, const void* data, size_t size)
{
    std::string name;
    bool tracked = false;
    const int fd = createTemporary(path, name, tracked);
    if (fd < 0) return false;
    if (createdHook != nullptr) createdHook();
    const bool written = writeAll(fd, static_cast<const unsigned char*>(data), size);
    // close is not retried after EINTR: on Linux the descriptor is released either way.
    const bool closed = close(fd) == 0;
    // The temporary stays armed until its name is gone: a signal between the rename and the
    // release below finds no file of that name to remove.
    const bool replaced = written && closed && std::rename(name.c_str(), path) == 0;
    if (!replaced) unlink(name.c_str());
    int armed = kArmed;
    if (tracked && !state.compare_exchange_strong(armed, kFree, std::memory_order_acq_rel)) awaitTheEnd();
    return replaced;
}

void removeTemporaryOnSignals()
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) continue;
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = removeTemporaryAndReraise;
        // The three block one another, so that one handler runs to its end.
        sigemptyset(&action.sa_mask);
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        sigaddset(&action.sa_mask, SIGHUP);
        sigaction(signal, &action, nullptr);
    }
}

void removeTemporaryNow()
{
    if (state.load(std::memory_order_acquire) == kArmed) unlink(temporary);
}

void onTemporaryCreated(void (*hook)()) { createdHook = hook; }
