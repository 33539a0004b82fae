// SPDX-License-Identifier: Apache-2.0
// libFuzzer target over the header peek: the fuzzer's bytes are the whole file, held in memory.
// Every call must return, and a size it reads must be positive on both sides, with no read outside
// what the file holds.
#include "driver/image_header.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = memfd_create("header", 0);
    if (fd < 0) std::abort();
    if (size > 0 && write(fd, data, size) != ssize_t(size)) std::abort();
    int64_t width = 0, height = 0;
    if (peekImageSize(fd, width, height) && (width <= 0 || height <= 0)) {
        std::fprintf(stderr, "fuzz_header: size %lld x %lld\n", (long long)width, (long long)height);
        std::abort();
    }
    close(fd);
    return 0;
}
