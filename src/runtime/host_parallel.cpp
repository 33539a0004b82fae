// SPDX-License-Identifier: Apache-2.0
// Host build only: the per-call thread scopes of the parallel loops, and what a fork leaves of the
// scheduler. See host_parallel.h.
#include "runtime/host_parallel.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

thread_local const HostThreads* activeScope = nullptr;

// Set in the parent just before a fork, copied into the child with the rest of memory.
std::atomic<bool> threadsAtFork{false};
std::atomic<bool> forkedChild{false};

// Threads of this process from /proc/self/status; 2 (that is, "some others") if it cannot be read.
// Called between fork()'s handlers: open, read and close only, no allocation.
int processThreads()
{
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    char text[4096];
    size_t length = 0;
    for (;;) {
        const ssize_t n = read(fd, text + length, sizeof text - 1 - length);
        if (n <= 0) break;
        length += size_t(n);
        if (length == sizeof text - 1) break;
    }
    close(fd);
    text[length] = '\0';
    const char* line = std::strstr(text, "\nThreads:");
    if (line == nullptr) return 2;
    const long threads = std::strtol(line + 9, nullptr, 10);
    return threads > 0 ? int(threads) : 2;
}

// A fork copies the scheduler's state but only the forking thread: workers the state counts on
// and locks they held are gone in the child. A child of a process that had no other thread has
// nothing of the kind to lose and uses the scheduler as usual; any other runs its loops on the
// calling thread. OpenCV and other libraries may have started the same scheduler, so the test
// is the threads the parent ran, not what this library did.
void beforeFork() { threadsAtFork.store(processThreads() > 1, std::memory_order_relaxed); }
void inForkedChild()
{
    if (threadsAtFork.load(std::memory_order_relaxed)) forkedChild.store(true, std::memory_order_relaxed);
}

const bool forkHandlersInstalled = pthread_atfork(beforeFork, nullptr, inForkedChild) == 0;

} // namespace

int hostProcessors()
{
    static const int processors = std::max(1, tbb::info::default_concurrency());
    return processors;
}

void startHostThreads()
{
    if (HostThreads::current() <= 1) return;
    HostThreads::execute([] { tbb::parallel_for(0, hostProcessors(), [](int) {}); });
}

bool forkedFromThreadedProcess()
{
    (void)forkHandlersInstalled;
    return forkedChild.load(std::memory_order_relaxed);
}

HostThreads::HostThreads(int threads) : previous_(activeScope)
{
    const int processors = forkedFromThreadedProcess() ? 1 : hostProcessors();
    threads_ = threads > 0 ? std::min(threads, processors) : processors;
    if (threads_ > 1 && threads_ < processors) arena_.reset(new tbb::task_arena(threads_));
    activeScope = this;
}

HostThreads::~HostThreads() { activeScope = previous_; }

const HostThreads* HostThreads::active() { return activeScope; }

int HostThreads::current()
{
    if (activeScope != nullptr) return activeScope->threads_;
    return forkedFromThreadedProcess() ? 1 : hostProcessors();
}
