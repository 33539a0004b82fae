// Header parsing for PNG (IHDR), BMP (BITMAPINFOHEADER and later) and JPEG (the first start-of-
// frame marker). Only sizes are read; everything else is left to the decoder.
#include "driver/image_header.h"

#include <cstdio>
#include <initializer_list>
#include <memory>

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool readBytes(std::FILE* f, unsigned char* out, size_t n) { return std::fread(out, 1, n, f) == n; }

uint32_t bigEndian32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t bigEndian16(const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; }
int32_t littleEndian32(const unsigned char* p)
{
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

bool pngSize(std::FILE* f, int64_t& width, int64_t& height)
{
    unsigned char h[24];
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!readBytes(f, h, sizeof h)) return false;
    for (int i = 0; i < 8; ++i)
        if (h[i] != signature[i]) return false;
    if (h[12] != 'I' || h[13] != 'H' || h[14] != 'D' || h[15] != 'R') return false;
    width = bigEndian32(h + 16);
    height = bigEndian32(h + 20);
    return true;
}

bool bmpSize(std::FILE* f, int64_t& width, int64_t& height)
{
    unsigned char h[26];
    if (!readBytes(f, h, sizeof h) || h[0] != 'B' || h[1] != 'M') return false;
    if (littleEndian32(h + 14) < 40) return false; // the old OS/2 header keeps 16-bit sizes elsewhere
    width = littleEndian32(h + 18);
    height = littleEndian32(h + 22);
    if (height < 0) height = -height; // top-down rows
    return true;
}

bool jpegSize(std::FILE* f, int64_t& width, int64_t& height)
{
    unsigned char h[9];
    if (!readBytes(f, h, 2) || h[0] != 0xFF || h[1] != 0xD8) return false;
    for (;;) {
        int c = std::fgetc(f);
        if (c != 0xFF) return false;
        do c = std::fgetc(f);
        while (c == 0xFF);
        if (c == EOF) return false;
        const int marker = c;
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue; // no length
        if (!readBytes(f, h, 2)) return false;
        const long length = long(bigEndian16(h));
        if (length < 2) return false;
        const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            if (length < 7 || !readBytes(f, h, 5)) return false;
            height = bigEndian16(h + 1);
            width = bigEndian16(h + 3);
            return true;
        }
        if (marker == 0xD9 || marker == 0xDA) return false; // end of image or scan before any frame
        if (std::fseek(f, length - 2, SEEK_CUR) != 0) return false;
    }
}

} // namespace

bool peekImageSize(const char* path, int64_t& width, int64_t& height)
{
    const File f(std::fopen(path, "rb"));
    if (!f) return false;
    for (auto parse : {pngSize, bmpSize, jpegSize}) {
        if (std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
        if (parse(f.get(), width, height)) return true;
    }
    return false;
}
