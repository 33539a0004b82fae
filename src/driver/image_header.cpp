// Header parsing for PNG (IHDR), BMP (BITMAPINFOHEADER and later) and JPEG (the first start-of-
// frame marker). Only sizes are read, and only from a header that is valid as far as it is read;
// everything else is left to the decoder.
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

// The CRC-32 that PNG chunks carry (polynomial 0xEDB88320, reflected), bit by bit over n bytes.
uint32_t pngCrc(const unsigned char* p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Bit depths a PNG colour type allows: grey 1-16, RGB 8 or 16, palette 1-8, grey+alpha and RGBA 8 or 16.
bool pngDepthAllowed(unsigned colourType, unsigned depth)
{
    switch (colourType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

// Signature (8 bytes), then IHDR as the first chunk: length 13, type, width, height, bit depth,
// colour type, compression, filter, interlace (13 bytes) and the CRC of type and data.
bool pngSize(std::FILE* f, int64_t& width, int64_t& height)
{
    unsigned char h[33];
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!readBytes(f, h, sizeof h)) return false;
    for (int i = 0; i < 8; ++i)
        if (h[i] != signature[i]) return false;
    if (bigEndian32(h + 8) != 13 || h[12] != 'I' || h[13] != 'H' || h[14] != 'D' || h[15] != 'R') return false;
    if (pngCrc(h + 12, 17) != bigEndian32(h + 29)) return false;
    const uint32_t w = bigEndian32(h + 16);
    const uint32_t ht = bigEndian32(h + 20);
    constexpr uint32_t kPngMaxSide = 0x7FFFFFFFu;
    if (w == 0 || ht == 0 || w > kPngMaxSide || ht > kPngMaxSide) return false;
    if (!pngDepthAllowed(h[25], h[24]) || h[26] != 0 || h[27] != 0 || h[28] > 1) return false;
    width = w;
    height = ht;
    return true;
}

// File header (14 bytes), then the info header's size, width and height, little-endian; a negative
// height means rows stored top-down.
bool bmpSize(std::FILE* f, int64_t& width, int64_t& height)
{
    unsigned char h[26];
    if (!readBytes(f, h, sizeof h) || h[0] != 'B' || h[1] != 'M') return false;
    if (littleEndian32(h + 14) < 40) return false; // the old OS/2 header keeps 16-bit sizes elsewhere
    const int32_t w = littleEndian32(h + 18);
    const int32_t ht = littleEndian32(h + 22);
    if (w <= 0 || ht == 0 || ht == INT32_MIN) return false; // INT32_MIN has no top-down counterpart
    width = w;
    height = ht < 0 ? -int64_t(ht) : int64_t(ht);
    return true;
}

// Markers up to the first start-of-frame segment: length, precision, height, width, component
// count, then three bytes a component. The whole segment must be there, and its length must be
// exactly that of its components, as the decoder requires.
bool jpegSize(std::FILE* f, int64_t& width, int64_t& height)
{
    constexpr long kLongestFrame = 8 + 3 * 255;
    unsigned char h[kLongestFrame];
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
            if (length < 8 || length > kLongestFrame || !readBytes(f, h + 2, size_t(length - 2))) return false;
            const uint32_t rows = bigEndian16(h + 3);
            const uint32_t cols = bigEndian16(h + 5);
            const long components = h[7];
            if (components < 1 || length != 8 + 3 * components || rows == 0 || cols == 0) return false;
            height = rows;
            width = cols;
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
