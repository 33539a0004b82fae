// SPDX-License-Identifier: Apache-2.0
// A call's cancellation: the flag its caller handed in (gc::Options::cancel), kept for the calling
// thread while the call runs. The host's parallel loops read it at each chunk and the run between
// its steps; a set flag ends the call with gc::cancelled. Per call and per thread, nothing
// process-wide: another thread's calls never see this one's flag.
#pragma once

#include "gc/gc.hpp"

#include <atomic>

// While it lives, the calling thread's loops stop at their next chunk once `flag` (may be null)
// is set. Scopes nest; the innermost one counts.
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>* flag) : previous_(current_) { current_ = flag; }
    ~CancelScope() { current_ = previous_; }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    // The calling thread's flag, or null outside any scope.
    static const std::atomic<bool>* flag() { return current_; }

private:
    inline static thread_local const std::atomic<bool>* current_ = nullptr;
    const std::atomic<bool>* previous_;
};

inline bool cancelRequested(const std::atomic<bool>* flag)
{
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// Throws gc::cancelled when the calling thread's flag is set.
inline void throwIfCancelled()
{
    if (cancelRequested(CancelScope::flag())) throw gc::cancelled("the call was cancelled by its caller");
}
