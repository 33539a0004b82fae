// SPDX-License-Identifier: Apache-2.0
// Host build only: the parallel loops behind every host kernel, on oneTBB's work-stealing
// scheduler. A loop hands out chunks of an index range to whichever workers are free, and idle
// workers sleep rather than spin, so a core taken by another process delays only the chunk it
// holds. Each call of the library runs under a HostThreads scope that bounds its workers.
#pragma once

#include "runtime/cancel.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <memory>

#if defined(GC_TSAN)
#include <sanitizer/tsan_interface.h>
// ThreadSanitizer does not see oneTBB hand tasks between threads (the library and its headers are
// not instrumented): these tell it that a loop's start comes before each of its chunks, and each
// chunk before the loop's end.
#define GC_TSAN_RELEASE(address) __tsan_release(address)
#define GC_TSAN_ACQUIRE(address) __tsan_acquire(address)
#else
#define GC_TSAN_RELEASE(address) ((void)(address))
#define GC_TSAN_ACQUIRE(address) ((void)(address))
#endif

// The processors this process may run on, as the scheduler counts them.
int hostProcessors();

// Starts the scheduler's workers, where loops may use them, so that the first loop does not wait
// for them to start.
void startHostThreads();

// Whether this process was forked from one that was running other threads. Their copies of the
// scheduler's state describe workers that do not exist here, so loops then run on the calling
// thread alone.
bool forkedFromThreadedProcess();

// While it lives, the calling thread's loops use at most `threads` threads (0: every processor)
// and run on the calling thread alone when `threads` is 1. Other threads, and the process, are
// not touched: a bound below the processors gets a task arena of that size for this scope only.
class HostThreads {
public:
    explicit HostThreads(int threads);
    ~HostThreads();
    HostThreads(const HostThreads&) = delete;
    HostThreads& operator=(const HostThreads&) = delete;

    // The threads the calling thread's loops may use now (1 outside any scope after a fork).
    static int current();
    // Runs f in the calling thread's arena, where its loops' tasks go.
    template <class F> static void execute(const F& f)
    {
        const HostThreads* scope = active();
        if (scope != nullptr && scope->arena_ != nullptr) {
            scope->arena_->execute(f);
        } else {
            f();
        }
    }

private:
    static const HostThreads* active();
    int threads_ = 0;
    std::unique_ptr<tbb::task_arena> arena_;
    const HostThreads* previous_ = nullptr;
};

// body(lo, hi) over chunks of [begin, end), in parallel where the scope allows more than one thread
// and the range is longer than `grain`, else as one call on the calling thread. The range is halved
// while a part is longer than `grain`, so every chunk holds at least half of it (⌈grain / 2⌉
// indices) and two threads get balanced shares even when the range holds few grains; a call may
// cover several neighbouring chunks. Calls may run in any order, on any thread. Under a
// CancelScope whose flag is set, chunks not yet begun are skipped and the loop throws
// gc::cancelled on the calling thread once the chunks begun have ended; on one thread the range
// then goes in chunks of `grain`, with the flag read before each. A body whose chunks are long may
// read CancelScope::flag() (taken on the calling thread) itself and return early.
template <class Body> void parallelChunks(long long begin, long long end, long long grain, const Body& body)
{
    if (end <= begin) return;
    if (grain < 1) grain = 1;
    const std::atomic<bool>* cancel = CancelScope::flag();
    if (end - begin <= grain || HostThreads::current() <= 1) {
        if (cancel == nullptr) {
            body(begin, end);
            return;
        }
        for (long long lo = begin; lo < end; lo += grain) {
            throwIfCancelled();
            body(lo, std::min(end, lo + grain));
        }
        throwIfCancelled();
        return;
    }
    char start = 0;
    char finish = 0;
    GC_TSAN_RELEASE(&start);
    HostThreads::execute([&] {
        tbb::parallel_for(tbb::blocked_range<long long>(begin, end, size_t(grain)),
                          [&](const tbb::blocked_range<long long>& r) {
                              GC_TSAN_ACQUIRE(&start);
                              if (!cancelRequested(cancel)) body(r.begin(), r.end());
                              GC_TSAN_RELEASE(&finish);
                          });
    });
    GC_TSAN_ACQUIRE(&finish);
    throwIfCancelled();
}

// Scratch kept per thread across the chunks of one loop, made on a thread's first chunk.
template <class T> using PerThread = tbb::enumerable_thread_specific<T>;
