// SPDX-License-Identifier: Apache-2.0
// Atomic replacement of a file through a temporary file beside it: POSIX open with O_EXCL, a
// write loop, close and rename, each checked.
#include "driver/atomic_write.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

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
int createTemporary(const std::string& path, std::string& name)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        name = temporaryName(path, attempt);
        int fd;
        do fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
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
    const int fd = createTemporary(path, name);
    if (fd < 0) return false;
    const bool written = writeAll(fd, static_cast<const unsigned char*>(data), size);
    // close is not retried after EINTR: on Linux the descriptor is released either way.
    const bool closed = close(fd) == 0;
    if (written && closed && std::rename(name.c_str(), path) == 0) return true;
    unlink(name.c_str());
    return false;
}
