// SPDX-License-Identifier: Apache-2.0
// Large host results: a vector sized to n elements whose pages the kernel may back with huge pages
// where it offers them on request (Linux's transparent huge pages in "madvise" mode), so that the
// first touch of tens of megabytes costs tens of page faults, not thousands. Only a hint: the
// contents and the size are as resize(n) gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

template <class T> void resizeLarge(std::vector<T>& v, size_t n)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(1) << 21;
    if (n * sizeof(T) >= 4 * kHuge && v.capacity() < n) {
        v.reserve(n);
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(v.data()) + n * sizeof(T)) & ~(kHuge - 1);
        if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    v.resize(n);
}
