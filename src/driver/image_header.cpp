// SPDX-License-Identifier: Apache-2.0
// Header parsing for every format the decoder may be handed: only sizes are read, only from a
// header that is valid as far as it is read, and only by pread on a descriptor of a regular file;
// everything else is left to the decoder.
#include "driver/image_header.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Random access to the file's bytes, through a window of the file kept in memory, so that a
// parser walking a byte at a time (a JPEG's fill bytes, an OpenEXR attribute's name) costs one
// system call a window, not one a byte.
class Source {
public:
    explicit Source(int fd) : fd_(fd), window_(kWindow) {}
    // The n bytes at `offset`; false when the file ends first or the read fails.
    bool read(uint64_t offset, unsigned char* out, size_t n) const
    {
        if (offset > uint64_t(INT64_MAX) - n) return false;
        if (n <= kWindow && !(offset >= windowStart_ && offset + n <= windowStart_ + windowLength_)) {
            windowStart_ = offset;
            windowLength_ = 0;
            if (!readAt(offset, window_.data(), kWindow, windowLength_)) return false;
        }
        if (offset >= windowStart_ && offset + n <= windowStart_ + windowLength_) {
            std::memcpy(out, window_.data() + (offset - windowStart_), n);
            return true;
        }
        size_t got = 0;
        return readAt(offset, out, n, got) && got == n;
    }
    // Up to n bytes from the start, as text for the formats whose headers are text.
    std::string head(size_t n) const
    {
        std::string s(n, '\0');
        size_t have = 0;
        while (have < n) {
            const ssize_t got = ::pread(fd_, &s[have], n - have, off_t(have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            have += size_t(got);
        }
        s.resize(have);
        return s;
    }

private:
    static constexpr size_t kWindow = size_t(64) << 10;

    // Up to n bytes at `offset` into out; `got` says how many (fewer where the file ends).
    bool readAt(uint64_t offset, unsigned char* out, size_t n, size_t& got) const
    {
        got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, out + got, n - got, off_t(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r == 0) break;
            got += size_t(r);
        }
        return true;
    }

    int fd_;
    mutable std::vector<unsigned char> window_;
    mutable uint64_t windowStart_ = 0;
    mutable size_t windowLength_ = 0;
};

uint32_t bigEndian32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t bigEndian16(const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint64_t bigEndian64(const unsigned char* p) { return uint64_t(bigEndian32(p)) << 32 | bigEndian32(p + 4); }
uint32_t littleEndian16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t littleEndian24(const unsigned char* p) { return littleEndian16(p) | uint32_t(p[2]) << 16; }
uint32_t littleEndian32u(const unsigned char* p) { return littleEndian24(p) | uint32_t(p[3]) << 24; }
int32_t littleEndian32(const unsigned char* p) { return int32_t(littleEndian32u(p)); }
uint64_t littleEndian64(const unsigned char* p) { return uint64_t(littleEndian32u(p + 4)) << 32 | littleEndian32u(p); }

bool sizes(int64_t w, int64_t h, int64_t& width, int64_t& height)
{
    if (w <= 0 || h <= 0) return false;
    width = w;
    height = h;
    return true;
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
bool pngSize(const Source& f, int64_t& width, int64_t& height)
{
    unsigned char h[33];
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!f.read(0, h, sizeof h) || std::memcmp(h, signature, 8) != 0) return false;
    if (bigEndian32(h + 8) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0) return false;
    if (pngCrc(h + 12, 17) != bigEndian32(h + 29)) return false;
    const uint32_t w = bigEndian32(h + 16);
    const uint32_t ht = bigEndian32(h + 20);
    constexpr uint32_t kPngMaxSide = 0x7FFFFFFFu;
    if (w > kPngMaxSide || ht > kPngMaxSide) return false;
    if (!pngDepthAllowed(h[25], h[24]) || h[26] != 0 || h[27] != 0 || h[28] > 1) return false;
    return sizes(w, ht, width, height);
}

// File header (14 bytes), then the info header's size, width and height, little-endian: 32-bit
// and signed from BITMAPINFOHEADER on (a negative height means rows stored top-down), 16-bit and
// unsigned in the 12-byte OS/2 header.
bool bmpSize(const Source& f, int64_t& width, int64_t& height)
{
    unsigned char h[26];
    if (!f.read(0, h, sizeof h) || h[0] != 'B' || h[1] != 'M') return false;
    const int32_t infoSize = littleEndian32(h + 14);
    if (infoSize == 12) return sizes(littleEndian16(h + 18), littleEndian16(h + 20), width, height);
    if (infoSize < 40) return false;
    const int32_t w = littleEndian32(h + 18);
    const int32_t ht = littleEndian32(h + 22);
    if (ht == INT32_MIN) return false; // no top-down counterpart
    return sizes(w, ht < 0 ? -int64_t(ht) : int64_t(ht), width, height);
}

// Markers up to the first start-of-frame segment: length, precision, height, width, component
// count, then three bytes a component. The whole segment must be there, and its length must be
// exactly that of its components, as the decoder requires.
bool jpegSize(const Source& f, int64_t& width, int64_t& height)
{
    constexpr long kLongestFrame = 8 + 3 * 255;
    unsigned char h[kLongestFrame];
    uint64_t at = 2;
    if (!f.read(0, h, 2) || h[0] != 0xFF || h[1] != 0xD8) return false;
    for (;;) {
        if (!f.read(at++, h, 1) || h[0] != 0xFF) return false;
        do {
            if (!f.read(at++, h, 1)) return false;
        } while (h[0] == 0xFF);
        const int marker = h[0];
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue; // no length
        if (!f.read(at, h, 2)) return false;
        const long length = long(bigEndian16(h));
        if (length < 2) return false;
        const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            if (length < 8 || length > kLongestFrame || !f.read(at + 2, h + 2, size_t(length - 2))) return false;
            const long components = h[7];
            if (components < 1 || length != 8 + 3 * components) return false;
            return sizes(bigEndian16(h + 5), bigEndian16(h + 3), width, height);
        }
        if (marker == 0xD9 || marker == 0xDA) return false; // end of image or scan before any frame
        at += uint64_t(length);
    }
}

// The logical screen: "GIF87a" or "GIF89a", then width and height, 16-bit little-endian.
bool gifSize(const Source& f, int64_t& width, int64_t& height)
{
    unsigned char h[10];
    if (!f.read(0, h, sizeof h) || (std::memcmp(h, "GIF87a", 6) != 0 && std::memcmp(h, "GIF89a", 6) != 0)) return false;
    return sizes(littleEndian16(h + 6), littleEndian16(h + 8), width, height);
}

// RIFF container of type WEBP whose first chunk is the picture: lossy ("VP8 ": a key frame's start
// code, then 14-bit sides), lossless ("VP8L": signature byte, then sides less one in 14 bits each)
// or extended ("VP8X": the canvas, sides less one in 24 bits each).
bool webpSize(const Source& f, int64_t& width, int64_t& height)
{
    unsigned char h[30];
    if (!f.read(0, h, 16) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WEBP", 4) != 0) return false;
    const bool lossless = std::memcmp(h + 12, "VP8L", 4) == 0;
    if (!f.read(16, h + 16, lossless ? 9 : 14)) return false;
    if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
        if ((h[20] & 1) != 0 || h[23] != 0x9D || h[24] != 0x01 || h[25] != 0x2A) return false;
        return sizes(littleEndian16(h + 26) & 0x3FFF, littleEndian16(h + 28) & 0x3FFF, width, height);
    }
    if (lossless) {
        if (h[20] != 0x2F) return false;
        const uint32_t bits = littleEndian32u(h + 21);
        return sizes((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, width, height);
    }
    if (std::memcmp(h + 12, "VP8X", 4) == 0) return sizes(int64_t(littleEndian24(h + 24)) + 1, int64_t(littleEndian24(h + 27)) + 1, width, height);
    return false;
}

// The first image directory of a TIFF ("II" or "MM", 42, 32-bit offsets and 12-byte entries) or
// BigTIFF (43, 8, 0, 64-bit offsets and 20-byte entries): ImageWidth (256) and ImageLength (257),
// each a single SHORT, LONG or (BigTIFF) LONG8 held in the entry itself.
bool tiffSize(const Source& f, int64_t& width, int64_t& height)
{
    unsigned char h[16];
    if (!f.read(0, h, sizeof h)) return false;
    const bool little = h[0] == 'I' && h[1] == 'I';
    if (!little && !(h[0] == 'M' && h[1] == 'M')) return false;
    const auto u16 = [little](const unsigned char* p) { return little ? littleEndian16(p) : bigEndian16(p); };
    const auto u32 = [little](const unsigned char* p) { return little ? littleEndian32u(p) : bigEndian32(p); };
    const auto u64 = [little](const unsigned char* p) { return little ? littleEndian64(p) : bigEndian64(p); };
    const unsigned kind = u16(h + 2);
    const bool big = kind == 43;
    if (kind != 42 && !(big && u16(h + 4) == 8 && u16(h + 6) == 0)) return false;
    const uint64_t directory = big ? u64(h + 8) : u32(h + 4);
    const size_t countBytes = big ? 8 : 2;
    const size_t entryBytes = big ? 20 : 12;
    if (!f.read(directory, h, countBytes)) return false;
    const uint64_t entries = big ? u64(h) : u16(h);
    if (entries > 0xFFFF) return false;
    int64_t sides[2] = {0, 0};
    for (uint64_t i = 0; i < entries; ++i) {
        unsigned char e[20];
        if (!f.read(directory + countBytes + i * entryBytes, e, entryBytes)) return false;
        const unsigned tag = u16(e);
        if (tag != 256 && tag != 257) continue;
        const unsigned type = u16(e + 2);
        const uint64_t count = big ? u64(e + 4) : u32(e + 4);
        const unsigned char* value = e + (big ? 12 : 8);
        uint64_t v = 0;
        if (count != 1) return false;
        if (type == 3) v = u16(value);
        else if (type == 4) v = u32(value);
        else if (type == 16 && big) v = u64(value);
        else return false;
        if (v > 0xFFFFFFFFu) return false; // the decoder keeps sides in 32 bits
        sides[tag - 256] = int64_t(v);
    }
    return sizes(sides[0], sides[1], width, height);
}

// A JPEG 2000 codestream at `at`: SOC, then SIZ with its length, capabilities, the reference
// grid's extent and the image's offset in it (each 32-bit), the tiling (four 32-bit values) and
// the component count, which fixes the length. The image is the extent less the offset.
bool codestreamSize(const Source& f, uint64_t at, int64_t& width, int64_t& height)
{
    unsigned char h[42];
    if (!f.read(at, h, sizeof h) || h[0] != 0xFF || h[1] != 0x4F || h[2] != 0xFF || h[3] != 0x51) return false;
    const uint32_t components = bigEndian16(h + 40);
    if (components < 1 || components > 16384 || bigEndian16(h + 4) != 38 + 3 * components) return false;
    const uint32_t xEnd = bigEndian32(h + 8), yEnd = bigEndian32(h + 12);
    const uint32_t xStart = bigEndian32(h + 16), yStart = bigEndian32(h + 20);
    if (xEnd <= xStart || yEnd <= yStart) return false;
    return sizes(int64_t(xEnd) - xStart, int64_t(yEnd) - yStart, width, height);
}

// JP2: the signature box, then boxes (32-bit length and type; length 1: a 64-bit length follows;
// length 0: up to the end of the file) up to the contiguous codestream box "jp2c", whose SIZ is
// what the decoder sizes its image by.
bool jpeg2000Size(const Source& f, int64_t& width, int64_t& height)
{
    static const unsigned char signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
    unsigned char h[16];
    if (!f.read(0, h, 4)) return false;
    if (h[0] == 0xFF && h[1] == 0x4F) return codestreamSize(f, 0, width, height);
    if (!f.read(0, h, 12) || std::memcmp(h, signature, 12) != 0) return false;
    uint64_t at = 12;
    for (int box = 0; box < 1024; ++box) {
        if (!f.read(at, h, 8)) return false;
        uint64_t length = bigEndian32(h);
        uint64_t header = 8;
        if (length == 1) {
            if (!f.read(at + 8, h + 8, 8)) return false;
            length = bigEndian64(h + 8);
            header = 16;
        }
        if (std::memcmp(h + 4, "jp2c", 4) == 0) return codestreamSize(f, at + header, width, height);
        if (length < header) return false; // length 0 (the rest of the file) on any other box ends the search
        if (length > uint64_t(INT64_MAX) - at) return false;
        at += length;
    }
    return false;
}

// Text headers: whitespace-separated fields and comments from '#' to the end of the line.
class Fields {
public:
    Fields(std::string text, size_t from) : text_(std::move(text)), at_(from) {}
    // The next field; empty when the text ends.
    std::string next()
    {
        for (;;) {
            while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
            if (at_ < text_.size() && text_[at_] == '#') {
                while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r') ++at_;
                continue;
            }
            break;
        }
        const size_t start = at_;
        while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_])) && text_[at_] != '#') ++at_;
        // A field that runs to the end of what was read may be cut short: not a field.
        if (at_ == text_.size()) return std::string();
        return text_.substr(start, at_ - start);
    }
    // The rest of the current line is skipped.
    void skipLine()
    {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
    }

private:
    std::string text_;
    size_t at_;
};

// A decimal number of 1 to 10 digits up to 2^31 - 1, as the text decoders read sides.
bool decimal(const std::string& field, int64_t& value)
{
    if (field.empty() || field.size() > 10) return false;
    value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= INT32_MAX;
}

constexpr size_t kTextHeader = 4096;

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// PNM ("P1" to "P6") and PFM ("PF", "Pf"): the magic and a whitespace character, then width and height.
bool pnmSize(const Source& f, int64_t& width, int64_t& height)
{
    const std::string text = f.head(kTextHeader);
    if (text.size() < 3 || text[0] != 'P' || !std::isspace(static_cast<unsigned char>(text[2]))) return false;
    if (!((text[1] >= '1' && text[1] <= '6') || text[1] == 'F' || text[1] == 'f')) return false;
    Fields fields(text, 3);
    int64_t w = 0, h = 0;
    if (!decimal(fields.next(), w) || !decimal(fields.next(), h)) return false;
    return sizes(w, h, width, height);
}

// PAM: "P7", then lines of a keyword and its value (WIDTH, HEIGHT, DEPTH, MAXVAL, TUPLTYPE) up to ENDHDR.
bool pamSize(const Source& f, int64_t& width, int64_t& height)
{
    const std::string text = f.head(kTextHeader);
    if (text.size() < 3 || !startsWith(text, "P7") || !std::isspace(static_cast<unsigned char>(text[2]))) return false;
    Fields fields(text, 3);
    int64_t w = 0, h = 0;
    for (;;) {
        const std::string keyword = fields.next();
        if (keyword.empty()) return false;
        if (keyword == "ENDHDR") break;
        if (keyword == "WIDTH" && !decimal(fields.next(), w)) return false;
        else if (keyword == "HEIGHT" && !decimal(fields.next(), h)) return false;
        else if (keyword != "WIDTH" && keyword != "HEIGHT") fields.skipLine();
    }
    return sizes(w, h, width, height);
}

// Radiance HDR: "#?RADIANCE" or "#?RGBE", header lines up to an empty one, then "-Y height +X width".
bool hdrSize(const Source& f, int64_t& width, int64_t& height)
{
    const std::string text = f.head(kTextHeader);
    if (!startsWith(text, "#?RADIANCE") && !startsWith(text, "#?RGBE")) return false;
    const size_t blank = text.find("\n\n");
    if (blank == std::string::npos) return false;
    Fields fields(text, blank + 2);
    int64_t w = 0, h = 0;
    if (fields.next() != "-Y" || !decimal(fields.next(), h) || fields.next() != "+X" || !decimal(fields.next(), w))
        return false;
    return sizes(w, h, width, height);
}

// OpenEXR: magic and version, then attributes (name, type, 32-bit size, value) up to an empty name;
// the data window ("dataWindow", "box2i": x and y of its first and last pixel) is the image.
bool exrSize(const Source& f, int64_t& width, int64_t& height)
{
    unsigned char h[8];
    if (!f.read(0, h, sizeof h) || littleEndian32u(h) != 20000630u || h[4] != 2) return false;
    const size_t longestName = (h[5] & 0x04) != 0 ? 255 : 31;
    uint64_t at = 8;
    // One name or type, NUL-terminated, at `at`; empty for the header's end.
    const auto word = [&](std::string& out) {
        out.clear();
        for (;;) {
            unsigned char c;
            if (!f.read(at++, &c, 1)) return false;
            if (c == 0) return true;
            if (out.size() == longestName) return false;
            out += char(c);
        }
    };
    std::string name, type;
    for (int attribute = 0; attribute < 4096; ++attribute) {
        if (!word(name) || name.empty() || !word(type) || type.empty()) return false;
        unsigned char s[4];
        if (!f.read(at, s, 4)) return false;
        const int32_t size = littleEndian32(s);
        if (size < 0) return false;
        at += 4;
        if (name == "dataWindow") {
            unsigned char box[16];
            if (type != "box2i" || size != 16 || !f.read(at, box, 16)) return false;
            const int64_t w = int64_t(littleEndian32(box + 8)) - littleEndian32(box) + 1;
            const int64_t ht = int64_t(littleEndian32(box + 12)) - littleEndian32(box + 4) + 1;
            return sizes(w, ht, width, height);
        }
        at += uint64_t(size);
    }
    return false;
}

// Sun raster: magic, then width and height, 32-bit big-endian.
bool sunRasterSize(const Source& f, int64_t& width, int64_t& height)
{
    unsigned char h[12];
    if (!f.read(0, h, sizeof h) || bigEndian32(h) != 0x59A66A95u) return false;
    return sizes(int32_t(bigEndian32(h + 4)), int32_t(bigEndian32(h + 8)), width, height);
}

// DICOM: a 128-byte preamble and "DICM", the file meta group (0002) in explicit little-endian
// form naming the transfer syntax, then the data set, implicit or explicit little-endian, whose
// Rows (0028,0010) and Columns (0028,0011) are the image. A sequence of undefined length before
// them, or a big-endian data set, ends the search.
bool dicomSize(const Source& f, int64_t& width, int64_t& height)
{
    unsigned char h[12];
    if (!f.read(128, h, 4) || std::memcmp(h, "DICM", 4) != 0) return false;
    // Explicit VRs whose length is 32-bit, after two reserved bytes.
    const auto longLength = [](const unsigned char* vr) {
        static const char* const kinds[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
        for (const char* kind : kinds)
            if (vr[0] == kind[0] && vr[1] == kind[1]) return true;
        return false;
    };
    uint64_t at = 132;
    bool implicit = false;
    bool meta = true;
    int64_t rows = 0, cols = 0;
    for (int element = 0; element < 100000; ++element) {
        if (!f.read(at, h, 8)) return false;
        const uint32_t group = littleEndian16(h), number = littleEndian16(h + 2);
        if (group != 2) meta = false;
        uint64_t length = 0, header = 8;
        if (implicit && !meta) {
            length = littleEndian32u(h + 4);
        } else if (longLength(h + 4)) {
            if (!f.read(at + 8, h + 8, 4)) return false;
            length = littleEndian32u(h + 8);
            header = 12;
        } else {
            length = littleEndian16(h + 6);
        }
        if (length == 0xFFFFFFFFu) return false;
        if (group > 0x0028) return false;
        if (meta && group == 2 && number == 0x0010) {
            char uid[65] = {};
            if (length > 64 || !f.read(at + header, reinterpret_cast<unsigned char*>(uid), size_t(length))) return false;
            const std::string syntax(uid, strnlen(uid, size_t(length)));
            const std::string trimmed = syntax.substr(0, syntax.find_last_not_of(' ') + 1);
            if (trimmed == "1.2.840.10008.1.2.2") return false; // big-endian
            implicit = trimmed == "1.2.840.10008.1.2";
        }
        if (group == 0x0028 && (number == 0x0010 || number == 0x0011)) {
            if (length != 2 || !f.read(at + header, h, 2)) return false;
            (number == 0x0010 ? rows : cols) = littleEndian16(h);
            if (rows > 0 && cols > 0) return sizes(cols, rows, width, height);
        }
        at += header + length;
    }
    return false;
}

} // namespace

namespace {

// Why open(path) failed with `error`, in the words python -m gcontour and gc-batch use.
std::string openFailure(const char* path, int error)
{
    struct stat st {};
    // A socket, for one, cannot be opened at all (ENXIO): what it is says more than the error.
    if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? "a directory" : "not a regular file";
    switch (error) {
    case ENOENT:
        return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? "broken link" : "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case ELOOP:
        return "a link loop";
    default: {
        std::string words = std::strerror(error);
        for (char& c : words) c = char(std::tolower(static_cast<unsigned char>(c)));
        return words;
    }
    }
}

} // namespace

int openRegularFile(const char* path, std::string* reason)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (reason != nullptr) *reason = openFailure(path, errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (reason != nullptr) *reason = S_ISDIR(st.st_mode) ? "a directory" : "not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool peekImageSize(int fd, int64_t& width, int64_t& height)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const Source source(fd);
    for (auto parse : {pngSize, bmpSize, jpegSize, gifSize, webpSize, tiffSize, jpeg2000Size, pnmSize, pamSize,
                       hdrSize, exrSize, sunRasterSize, dicomSize}) {
        if (parse(source, width, height)) return true;
    }
    return false;
}

bool peekImageSize(const char* path, int64_t& width, int64_t& height)
{
    const int fd = openRegularFile(path);
    if (fd < 0) return false;
    const bool read = peekImageSize(fd, width, height);
    ::close(fd);
    return read;
}
