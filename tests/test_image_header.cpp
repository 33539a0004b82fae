// SPDX-License-Identifier: Apache-2.0
// Sizes read from image headers: hand-made headers of every format the decoder takes, valid and
// corrupt, given to peekImageSize and to gc as a real process. Only a valid header that declares too many pixels
// gets 252; a corrupt one is left to the decoder and gets 254.
#include "driver/image_header.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps `\n` and `\x1A` bytes as they are on platforms that translate text. The stream
// is a temporary, so the file is flushed and closed when the statement ends, before a reader opens
// it. An existing file is truncated.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Overwrites four bytes in place and does not grow the string, so `at + 4` must not exceed its
// size. 300 (0x12C) becomes 00 00 01 2C.
void putBigEndian32(std::string& s, size_t at, uint32_t v)
{
    // The shifts run 24, 16, 8, 0, and the cast to `char` keeps the low eight bits of each result.
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

// Same contract as putBigEndian32, with the lowest byte first: 54 becomes 36 00 00 00.
void putLittleEndian32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

// A PNG chunk: length, type, data and the CRC of type and data.
std::string pngChunk(const std::string& type, const std::string& data)
{
    // Four zero bytes hold the place of the length, which the next line fills in.
    std::string chunk(4, '\0');
    // The length counts the data alone, without type or CRC, so an IHDR of 13 bytes says 13
    // although the chunk takes 25.
    putBigEndian32(chunk, 0, uint32_t(data.size()));
    chunk += type + data + std::string(4, '\0');
    // The CRC goes over the four zero bytes just appended, so the offset is taken from the end and
    // fits data of any length.
    putBigEndian32(chunk, chunk.size() - 4, crc32(type + data));
    return chunk;
}

// IHDR data for an 8-bit RGB image, not interlaced.
std::string ihdrData(uint32_t width, uint32_t height)
{
    // The bytes not set below stay zero: compression method, filter method and interlace, at
    // offsets 10 to 12. The table tests change offsets 8, 9 and 12 to make other variants.
    std::string data(13, '\0');
    putBigEndian32(data, 0, width);
    putBigEndian32(data, 4, height);
    // Bit depth. It must suit the colour type in the next byte: 8 is valid with RGB, 4 is not.
    data[8] = 8;
    // Colour type 2 is RGB without a palette or alpha.
    data[9] = 2;
    return data;
}

// The hex escape `\x89` ends at `P`, which is no hex digit, so the literal gives the eight bytes
// the length asks for.
const std::string kPngSignature("\x89PNG\r\n\x1A\n", 8);

// A PNG signature and IHDR chunk, and nothing after it.
std::string pngHeader(uint32_t width, uint32_t height) { return kPngSignature + pngChunk("IHDR", ihdrData(width, height)); }

// A BMP file header and BITMAPINFOHEADER for 24-bit pixels, and no pixels.
std::string bmpHeader(int32_t width, int32_t height)
{
    // 54 is the 14-byte file header plus the 40-byte info header. Zeroed fields, such as the
    // compression, need no further setting.
    std::string bmp(54, '\0');
    bmp[0] = 'B';
    bmp[1] = 'M';
    // The file size field: the headers are the whole file.
    putLittleEndian32(bmp, 2, 54);
    // The offset of the pixels, which would start right after the headers.
    putLittleEndian32(bmp, 10, 54);
    // The info header's own size, which tells this layout from the 12-byte one in os2BmpHeader.
    putLittleEndian32(bmp, 14, 40);
    // The cast keeps the two's complement bits, so a negative side reaches the file unchanged:
    // -300 is stored as D4 FE FF FF.
    putLittleEndian32(bmp, 18, uint32_t(width));
    // A negative height marks rows stored top-down, so -200 means 200 rows. -2^31 has no positive
    // counterpart in 32 bits.
    putLittleEndian32(bmp, 22, uint32_t(height));
    bmp[26] = 1;  // planes
    bmp[28] = 24; // bits a pixel
    return bmp;
}

// A JPEG start, an APP0 segment and a frame header (baseline unless `marker` says otherwise) with
// `components` components; `lengthDelta` is added to the frame's length field.
std::string jpegHeader(uint16_t width, uint16_t height, int components = 3, int lengthDelta = 0, uint8_t marker = 0xC0)
{
    // The length argument is needed because the literal holds zero bytes. APP0 declares 16
    // (0x0010), which counts its own two length bytes but not the marker: 2 + 2 + 16 makes the 20
    // bytes.
    std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    // 8 covers the length field itself (2), precision (1), height (2), width (2) and component
    // count (1). Three components give 8 + 9 = 17. The delta changes the declared length and not
    // the bytes written, so a nonzero one makes the two disagree.
    const int length = 8 + 3 * components + lengthDelta;
    // A JPEG frame stores the height before the width, both big-endian. The 8 after the length is
    // the sample precision.
    const unsigned char frame[] = {0xFF, marker, uint8_t(length >> 8), uint8_t(length), 8, uint8_t(height >> 8),
                                   uint8_t(height), uint8_t(width >> 8), uint8_t(width), uint8_t(components)};
    jpeg.append(reinterpret_cast<const char*>(frame), sizeof frame);
    // Three bytes a component: its id from 1, its sampling factors and its quantisation table. The
    // first is sampled 2 x 2 and uses table 0, the others 1 x 1 and table 1. The braces build the
    // string from a list of characters, so the zero byte is kept.
    for (int c = 0; c < components; ++c) jpeg += std::string{char(c + 1), c == 0 ? '\x22' : '\x11', char(c > 0)};
    return jpeg;
}


// Fixed-width integers as bytes.
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }
// Bits above the low 24 are dropped. 2^24 - 1, the largest value that fits, gives FF FF FF.
std::string le24(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16)}; }
// le16 keeps the low 16 bits of its argument, so the first call needs no mask.
std::string le32(uint32_t v) { return le16(v) + le16(v >> 16); }
std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }
std::string be16(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v); }
// The high half comes first, the reverse of le64.
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }

// An OS/2 bitmap: file header and the 12-byte info header with 16-bit sides.
std::string os2BmpHeader(uint16_t width, uint16_t height)
{
    // 26 is the 14-byte file header plus the 12-byte info header, used both as the file size and
    // as the pixel offset. The 12 after it is the info header's size; one plane and 24 bits a
    // pixel follow the sides.
    return "BM" + le32(26) + le32(0) + le32(26) + le32(12) + le16(width) + le16(height) + le16(1) + le16(24);
}

// A GIF's header and logical screen descriptor, and its trailer.
std::string gifHeader(uint16_t width, uint16_t height, const char* version = "GIF89a")
{
    // The three zeros are the flags (no global colour table), the background index and the aspect
    // ratio; `;` is the trailer. The sides take bytes 6 to 9, so a file cut to nine bytes lacks
    // half of its height.
    return version + le16(width) + le16(height) + std::string("\0\0\0;", 4);
}

// The outer length counts what follows it: "WEBP", the chunk type and the chunk length, four bytes
// each, and then the data. The 10 data bytes of a VP8X chunk give 22.
std::string riff(const std::string& chunk, const std::string& data)
{
    return "RIFF" + le32(uint32_t(12 + data.size())) + "WEBP" + chunk + le32(uint32_t(data.size())) + data;
}

// The canvas sides are stored less one, so 300 is written as 299 and 2^24 just fits in 24 bits as
// 0xFFFFFF. A side of zero cannot be expressed. The leading four zero bytes are the flags and
// reserved bits.
std::string webpExtended(uint32_t width, uint32_t height) { return riff("VP8X", le32(0) + le24(width - 1) + le24(height - 1)); }

std::string webpLossless(uint32_t width, uint32_t height)
{
    // After the signature byte 0x2F come 14 bits of width less one, then 14 bits of height less
    // one. `<<` binds tighter than `|`, so 300 x 200 packs to 299 + 199 * 16384 = 3260715. 16384
    // is the largest side that fits.
    return riff("VP8L", '\x2F' + le32((width - 1) | (height - 1) << 14) + std::string(4, '\0'));
}

// A lossy key frame: frame tag, start code, 14-bit sides.
std::string webpLossy(uint32_t width, uint32_t height, char frameTag = '\x10')
{
    // The low bit of the frame tag is 0 for a key frame, so '\x11' makes an inter frame, which
    // carries no sides. Sides are stored as they are, with two scaling bits above the 14 bits of
    // size. The RIFF and chunk headers take 20 bytes, so the start code lies at offsets 23 to 25.
    return riff("VP8 ", std::string{frameTag, '\0', '\0', '\x9D', '\x01', '\x2A'} + le16(width) + le16(height) + std::string(4, '\0'));
}

// A TIFF with one directory of an ImageWidth and an ImageLength entry (and a compression entry
// between them), little- or big-endian, classic or BigTIFF, with the sides' type.
std::string tiffHeader(uint64_t width, uint64_t height, bool little, bool big = false, uint16_t type = 4, uint32_t count = 1)
{
    // These three pick the byte order once, so the rest of the function is written the same for
    // both.
    const auto u16 = [&](uint32_t v) { return little ? le16(v) : be16(v); };
    const auto u32 = [&](uint32_t v) { return little ? le32(v) : be32(v); };
    const auto u64 = [&](uint64_t v) { return little ? le64(v) : be64(v); };
    // The value field: the value at its start, as wide as its type, padded with zeros.
    const auto value = [&](uint64_t v, uint16_t t) {
        // The value field of a directory entry is four bytes in a classic TIFF and eight in a
        // BigTIFF.
        const size_t field = big ? 8 : 4;
        // Type 3 is a 16-bit value, 4 a 32-bit one, and others are written as 64 bits, as type 16
        // is. In a classic TIFF the field has no room for 64 bits, and `substr` cuts them to four
        // bytes to keep the entry's size right.
        const std::string bytes = (t == 3 ? u16(uint32_t(v)) : t == 4 ? u32(uint32_t(v)) : u64(v)).substr(0, field);
        // Padding goes after the value in both byte orders: a big-endian 16-bit 300 in a classic
        // file is 01 2C 00 00.
        return bytes + std::string(field - bytes.size(), '\0');
    };
    // An entry is tag, type, count and value: 12 bytes in a classic TIFF, 20 in a BigTIFF, where
    // count and value are both 64-bit.
    const auto entry = [&](uint16_t tag, uint16_t t, uint64_t v, uint32_t n) {
        return u16(tag) + u16(t) + (big ? u64(n) : u32(n)) + value(v, t);
    };
    std::string tiff = little ? "II" : "MM";
    // 42 marks a classic file and 43 a BigTIFF, which also states its offset size (8) and a zero.
    // The last number is where the directory starts, right after this header: byte 8 or byte 16.
    tiff += big ? u16(43) + u16(8) + u16(0) + u64(16) : u16(42) + u32(8);
    // The number of entries, which must match the three appended next.
    tiff += big ? u64(3) : u16(3);
    // Tag 256 is the width and 257 the height. Tag 259 with value 1 means no compression, and it
    // keeps its own type and count whatever the sides use.
    tiff += entry(256, type, width, count) + entry(259, 3, 1, 1) + entry(257, type, height, count);
    // A next-directory offset of zero ends the chain.
    tiff += big ? u64(0) : u32(0);
    return tiff;
}

// A JPEG 2000 codestream: SOC, SIZ (extent, offset, one tile, `components` 8-bit components), EOC.
std::string codestream(uint32_t xEnd, uint32_t yEnd, uint32_t xStart = 0, uint32_t yStart = 0, int components = 3,
                       int lengthDelta = 0)
{
    // The SIZ length counts itself but not its marker: 38 fixed bytes plus 3 a component, so 47
    // for three. The extent appears twice, the second time as the tile size, with tile offsets of
    // zero after it. The image is extent less offset: 310 - 10 by 205 - 5 is 300 x 200.
    std::string cs = "\xFF\x4F\xFF\x51" + be16(uint32_t(38 + 3 * components + lengthDelta)) + be16(0) + be32(xEnd) +
                     be32(yEnd) + be32(xStart) + be32(yStart) + be32(xEnd) + be32(yEnd) + be32(0) + be32(0) +
                     be16(uint32_t(components));
    // The depth byte is stored less one, so 7 means 8 unsigned bits; the two ones mean no
    // subsampling.
    for (int c = 0; c < components; ++c) cs += std::string("\x07\x01\x01", 3);
    return cs + "\xFF\xD9";
}

// A box length includes its own 8-byte header of length and type, so an empty box says 8.
std::string box(const std::string& type, const std::string& contents) { return be32(uint32_t(8 + contents.size())) + type + contents; }

// JP2: signature, file type, header (image header box) and the codestream box; the image header
// declares its own sides, which the decoder does not size its image by.
std::string jp2(const std::string& cs, bool extendedLength = false, bool withCodestream = true)
{
    // The image header box says 1 x 1, so a reader that took its sides from there would fail the
    // cases that expect 300 x 200.
    std::string file = box("jP  ", "\r\n\x87\n") + box("ftyp", "jp2 " + be32(0) + "jp2 ") +
                       box("jp2h", box("ihdr", be32(1) + be32(1) + be16(3) + std::string("\x07\x07\0\0", 4)));
    // A 32-bit length of 1 means that the real length follows the type as 64 bits. The header is
    // then 4 + 4 + 8 = 16 bytes, and the length counts it.
    if (withCodestream) file += extendedLength ? be32(1) + "jp2c" + be64(16 + cs.size()) + cs : box("jp2c", cs);
    return file;
}

// OpenEXR: magic, version 2, and the attributes a scan-line file needs, the data window among them.
std::string exrHeader(int32_t xMin, int32_t yMin, int32_t xMax, int32_t yMax, const std::string& windowType = "box2i")
{
    // Name and type each end in a zero byte, and the value's size comes before the value. The zero
    // is added as a `char`, since appending the literal "\0" would add nothing.
    const auto attribute = [](const std::string& name, const std::string& type, const std::string& value) {
        return name + '\0' + type + '\0' + le32(uint32_t(value.size())) + value;
    };
    // Both corners belong to the window, so a side is max - min + 1: -10 to 289 is 300 wide, and 0
    // to -1 is empty. From -2^31 to 2^31 - 1 is 2^32, which needs 64-bit arithmetic.
    const std::string window = le32(uint32_t(xMin)) + le32(uint32_t(yMin)) + le32(uint32_t(xMax)) + le32(uint32_t(yMax));
    // The channel list holds one channel, R: its pixel type (1, half float), a zero word, and
    // sampling of 1 in both directions. A zero byte closes the list, and the one at the very end,
    // in place of another attribute name, closes the header.
    return le32(20000630) + le32(2) +
           attribute("channels", "chlist", std::string("R\0", 2) + le32(1) + le32(0) + le32(1) + le32(1) + '\0') +
           attribute("compression", "compression", std::string(1, '\0')) + attribute("dataWindow", windowType, window) +
           attribute("displayWindow", "box2i", window) + attribute("lineOrder", "lineOrder", std::string(1, '\0')) +
           '\0';
}

// A DICOM file: preamble, "DICM", the meta group naming the transfer syntax, then a data set
// (explicit or implicit little-endian) with a sequence element, the image's rows and columns,
// and two bytes of pixels.
std::string dicom(uint16_t rows, uint16_t columns, bool implicit = false, bool undefinedSequence = false)
{
    // Encodes one element. `dataSet` is false for the meta group, which stays explicit even when
    // the data set after it is implicit.
    const auto element = [&](uint16_t group, uint16_t number, const char* vr, const std::string& value, bool dataSet) {
        std::string e = le16(group) + le16(number);
        const std::string kind(vr);
        // In explicit encoding these kinds have two reserved bytes and a 32-bit length; the other
        // kinds used here have a 16-bit length.
        const bool longForm = kind == "OB" || kind == "OW" || kind == "SQ" || kind == "UN";
        // The implicit form leaves out the two letters of the kind and gives a 32-bit length
        // whatever the kind is.
        if (implicit && dataSet) return e + le32(uint32_t(value.size())) + value;
        return e + kind + (longForm ? le16(0) + le32(uint32_t(value.size())) : le16(uint32_t(value.size()))) + value;
    };
    // DICOM values have an even length, so both identifiers, of 17 and 19 characters, are padded
    // with a zero byte to 18 and 20. The explicit sizes keep that byte.
    const std::string syntax = implicit ? std::string("1.2.840.10008.1.2\0", 18) : std::string("1.2.840.10008.1.2.1\0", 20);
    // Built before the file, because the group's first element states how many bytes of the group
    // follow it.
    const std::string metaBody = element(2, 1, "OB", std::string("\0\1", 2), false) + element(2, 0x10, "UI", syntax, false);
    std::string file = std::string(128, '\0') + "DICM" + element(2, 0, "UL", le32(uint32_t(metaBody.size())), false) + metaBody;
    std::string sequence = element(8, 0x1140, "SQ", "", true);
    if (undefinedSequence) {
        // The sequence is empty, so its last four bytes are its length in both encodings. All ones
        // there mean that the length is undefined and a delimiter ends the sequence.
        sequence.replace(sequence.size() - 4, 4, le32(0xFFFFFFFFu));
        // Group and number are each little-endian 16-bit values, group first, so the group FFFE is
        // the low half of this word and the number E0DD the high half. A delimiter has no kind,
        // even in explicit encoding.
        sequence += le32(0xE0DDFFFEu) + le32(0); // the sequence's delimiter
    }
    // Elements follow in ascending order of group and number. Rows (number 0x10) are the height
    // and columns (0x11) the width, so `dicom(200, 300)` is read as 300 x 200.
    return file + element(8, 0x60, "CS", "OT", true) + sequence + element(0x28, 2, "US", le16(1), true) +
           element(0x28, 0x10, "US", le16(rows), true) + element(0x28, 0x11, "US", le16(columns), true) +
           element(0x7FE0, 0x10, "OW", std::string(2, '\0'), true);
}

std::string sunRasterHeader(uint32_t width, uint32_t height)
{
    // Eight big-endian words: magic, width, height, depth of 24 bits, data length, type 1, and a
    // colour map type and length of zero. The width lies in bytes 4 to 7, the height in 8 to 11.
    return be32(0x59A66A95u) + be32(width) + be32(height) + be32(24) + be32(0) + be32(1) + be32(0) + be32(0);
}

// Takes the string by value, so the caller's header stays as it was and calls can be nested to
// change several bytes. `at` must lie inside the string.
std::string withByte(std::string s, size_t at, char value)
{
    s[at] = value;
    return s;
}

} // namespace

TEST(ImageHeader, PeekTableOfHeaders)
{
    // Where `read` is false the sides are zeros that the loop does not compare.
    struct Case {
        std::string name;
        std::string bytes;
        bool read;       // peekImageSize believes the header
        int64_t width;   // and these are the sizes it reads
        int64_t height;
    };
    // The file is 33 bytes: signature 8, length 4, type 4, data 13, CRC 4. Byte 32 is thus the
    // CRC's last byte, and the first 29 bytes are everything up to the CRC.
    const std::string png = pngHeader(300, 200);
    // Cuts and changes are placed to hit one field. The JPEG is 39 bytes, so 35 ends inside the
    // component list and 28 between the two bytes of the width. The TIFF is 50 bytes, so a
    // directory offset of 0x70 (112) points past its end.
    const Case cases[] = {
        {"PNG", png, true, 300, 200},
        {"PNG, largest sides", pngHeader(0x7FFFFFFF, 0x7FFFFFFF), true, 0x7FFFFFFF, 0x7FFFFFFF},
        {"PNG, more chunks after IHDR", png + pngChunk("IEND", ""), true, 300, 200},
        {"PNG, interlaced, 16-bit grey",
         kPngSignature + pngChunk("IHDR", withByte(withByte(withByte(ihdrData(5, 6), 8, 16), 9, 0), 12, 1)), true, 5, 6},
        {"PNG, wrong CRC", withByte(png, 32, char(png[32] ^ 1)), false, 0, 0},
        {"PNG, width 2^31", pngHeader(0x80000000u, 10), false, 0, 0},
        {"PNG, height 2^32 - 1", pngHeader(10, 0xFFFFFFFFu), false, 0, 0},
        {"PNG, zero width", pngHeader(0, 10), false, 0, 0},
        {"PNG, zero height", pngHeader(10, 0), false, 0, 0},
        {"PNG, IHDR cut short", png.substr(0, 30), false, 0, 0},
        {"PNG, IHDR without its CRC", png.substr(0, 29), false, 0, 0},
        {"PNG, IHDR length 12", kPngSignature + pngChunk("IHDR", ihdrData(300, 200).substr(0, 12)), false, 0, 0},
        {"PNG, IHDR length 14", kPngSignature + pngChunk("IHDR", ihdrData(300, 200) + '\0'), false, 0, 0},
        {"PNG, IHDR not first", kPngSignature + pngChunk("tEXt", "a\0b") + pngChunk("IHDR", ihdrData(300, 200)), false, 0, 0},
        {"PNG, bad colour type", kPngSignature + pngChunk("IHDR", withByte(ihdrData(300, 200), 9, 5)), false, 0, 0},
        {"PNG, RGB at 4 bits", kPngSignature + pngChunk("IHDR", withByte(ihdrData(300, 200), 8, 4)), false, 0, 0},
        {"PNG, unknown interlace", kPngSignature + pngChunk("IHDR", withByte(ihdrData(300, 200), 12, 2)), false, 0, 0},
        {"BMP", bmpHeader(300, 200), true, 300, 200},
        {"BMP, top-down rows", bmpHeader(300, -200), true, 300, 200},
        {"BMP, largest top-down height", bmpHeader(1, -0x7FFFFFFF), true, 1, 0x7FFFFFFF},
        {"BMP, height -2^31", bmpHeader(300, INT32_MIN), false, 0, 0},
        {"BMP, negative width", bmpHeader(-300, 200), false, 0, 0},
        {"BMP, width -2^31", bmpHeader(INT32_MIN, 200), false, 0, 0},
        {"BMP, zero width", bmpHeader(0, 200), false, 0, 0},
        {"BMP, zero height", bmpHeader(300, 0), false, 0, 0},
        {"BMP, cut short", bmpHeader(300, 200).substr(0, 25), false, 0, 0},
        {"JPEG", jpegHeader(300, 200), true, 300, 200},
        {"JPEG, largest sides", jpegHeader(65535, 65535), true, 65535, 65535},
        {"JPEG, grey", jpegHeader(300, 200, 1), true, 300, 200},
        {"JPEG, progressive", jpegHeader(300, 200, 3, 0, 0xC2), true, 300, 200},
        {"JPEG, zero height (left for a DNL marker)", jpegHeader(300, 0), false, 0, 0},
        {"JPEG, zero width", jpegHeader(0, 200), false, 0, 0},
        {"JPEG, no components", jpegHeader(300, 200, 0), false, 0, 0},
        {"JPEG, frame longer than its components", jpegHeader(300, 200, 3, 3), false, 0, 0},
        {"JPEG, frame shorter than its components", jpegHeader(300, 200, 3, -3), false, 0, 0},
        {"JPEG, frame cut short", jpegHeader(300, 200).substr(0, 35), false, 0, 0},
        {"JPEG, sides cut short", jpegHeader(300, 200).substr(0, 28), false, 0, 0},
        {"BMP, OS/2 header", os2BmpHeader(300, 200), true, 300, 200},
        {"BMP, OS/2 header, largest sides", os2BmpHeader(65535, 65535), true, 65535, 65535},
        {"BMP, OS/2 header, zero width", os2BmpHeader(0, 200), false, 0, 0},
        {"GIF", gifHeader(300, 200), true, 300, 200},
        {"GIF87a, largest sides", gifHeader(65535, 65535, "GIF87a"), true, 65535, 65535},
        {"GIF, zero height", gifHeader(300, 0), false, 0, 0},
        {"GIF, unknown version", gifHeader(300, 200, "GIF88a"), false, 0, 0},
        {"GIF, cut short", gifHeader(300, 200).substr(0, 9), false, 0, 0},
        {"WebP, extended", webpExtended(300, 200), true, 300, 200},
        {"WebP, extended, largest canvas", webpExtended(1u << 24, 1u << 24), true, 1 << 24, 1 << 24},
        {"WebP, lossless", webpLossless(300, 200), true, 300, 200},
        {"WebP, lossless, largest sides", webpLossless(16384, 16384), true, 16384, 16384},
        {"WebP, lossless, bad signature", withByte(webpLossless(300, 200), 20, '\x2E'), false, 0, 0},
        {"WebP, lossy", webpLossy(300, 200), true, 300, 200},
        {"WebP, lossy, scaling bits ignored", webpLossy(300 | 0x4000, 200 | 0x8000), true, 300, 200},
        {"WebP, lossy, not a key frame", webpLossy(300, 200, '\x11'), false, 0, 0},
        {"WebP, lossy, bad start code", withByte(webpLossy(300, 200), 24, '\x02'), false, 0, 0},
        {"WebP, lossy, zero width", webpLossy(0, 200), false, 0, 0},
        {"RIFF of another kind", withByte(webpExtended(300, 200), 8, 'X'), false, 0, 0},
        {"TIFF, little-endian", tiffHeader(300, 200, true), true, 300, 200},
        {"TIFF, big-endian, short sides", tiffHeader(300, 200, false, false, 3), true, 300, 200},
        {"TIFF, largest sides", tiffHeader(0xFFFFFFFFu, 0xFFFFFFFFu, false), true, 0xFFFFFFFFll, 0xFFFFFFFFll},
        {"BigTIFF, long sides", tiffHeader(300, 200, true, true), true, 300, 200},
        {"BigTIFF, 64-bit sides", tiffHeader(300, 200, false, true, 16), true, 300, 200},
        {"BigTIFF, side of 2^32", tiffHeader(1ull << 32, 200, true, true, 16), false, 0, 0},
        {"TIFF, 64-bit sides outside BigTIFF", tiffHeader(300, 200, true, false, 16), false, 0, 0},
        {"TIFF, two values a side", tiffHeader(300, 200, true, false, 4, 2), false, 0, 0},
        {"TIFF, zero width", tiffHeader(0, 200, true), false, 0, 0},
        {"TIFF, directory cut short", tiffHeader(300, 200, true).substr(0, 30), false, 0, 0},
        {"TIFF, directory past the end", withByte(tiffHeader(300, 200, true), 4, '\x70'), false, 0, 0},
        {"TIFF, wrong version", withByte(tiffHeader(300, 200, true), 2, 41), false, 0, 0},
        {"JPEG 2000 codestream", codestream(300, 200), true, 300, 200},
        {"JPEG 2000 codestream, image offset on its grid", codestream(310, 205, 10, 5), true, 300, 200},
        {"JPEG 2000 codestream, largest grid", codestream(0xFFFFFFFFu, 0xFFFFFFFFu), true, 0xFFFFFFFFll, 0xFFFFFFFFll},
        {"JPEG 2000 codestream, offset beyond the extent", codestream(300, 200, 300, 0), false, 0, 0},
        {"JPEG 2000 codestream, SIZ length wrong", codestream(300, 200, 0, 0, 3, 1), false, 0, 0},
        {"JPEG 2000 codestream, no components", codestream(300, 200, 0, 0, 0), false, 0, 0},
        {"JPEG 2000 codestream, cut short", codestream(300, 200).substr(0, 40), false, 0, 0},
        {"JP2", jp2(codestream(300, 200)), true, 300, 200},
        {"JP2, codestream box with a 64-bit length", jp2(codestream(300, 200), true), true, 300, 200},
        {"JP2 without a codestream", jp2(codestream(300, 200), false, false), false, 0, 0},
        {"JP2, bad signature", withByte(jp2(codestream(300, 200)), 10, 0), false, 0, 0},
        {"PPM", "P6\n300 200\n255\n", true, 300, 200},
        {"PGM with comments", "P5 # grey\n# made by hand\n300\t200 # sides\n255\n", true, 300, 200},
        {"PBM, text", "P1\r\n300 200\n0 1 0", true, 300, 200},
        {"PBM, binary, largest sides", "P4\n2147483647 2147483647\n", true, 2147483647, 2147483647},
        {"PPM, side of 2^31", "P6\n2147483648 1\n255\n", false, 0, 0},
        {"PPM, zero width", "P6\n0 200\n255\n", false, 0, 0},
        {"PPM, cut short", "P6\n300 20", false, 0, 0},
        {"PPM, sign in a side", "P6\n+300 200\n255\n", false, 0, 0},
        {"PPM, no space after the magic", "P6300 200\n255\n", false, 0, 0},
        {"P8", "P8\n300 200\n255\n", false, 0, 0},
        {"PFM", "PF\n300 200\n-1.0\n", true, 300, 200},
        {"PFM, grey", "Pf\n300 200\n1.0\n", true, 300, 200},
        {"PAM", "P7\nWIDTH 300\nHEIGHT 200\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", true, 300, 200},
        {"PAM, height first, a comment", "P7\n# hand-made\nHEIGHT 200\nTUPLTYPE GRAYSCALE\nWIDTH 300\nENDHDR\n", true, 300, 200},
        {"PAM without ENDHDR", "P7\nWIDTH 300\nHEIGHT 200\nDEPTH 3\n", false, 0, 0},
        {"PAM without a height", "P7\nWIDTH 300\nDEPTH 3\nENDHDR\n", false, 0, 0},
        {"Radiance HDR", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 200 +X 300\n", true, 300, 200},
        {"Radiance HDR, RGBE signature", "#?RGBE\nEXPOSURE=1\n\n-Y 200 +X 300\n", true, 300, 200},
        {"Radiance HDR, rows bottom-up", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n+Y 200 +X 300\n", false, 0, 0},
        {"Radiance HDR, no empty line", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n-Y 200 +X 300\n", false, 0, 0},
        {"OpenEXR", exrHeader(0, 0, 299, 199), true, 300, 200},
        {"OpenEXR, window off the origin", exrHeader(-10, 5, 289, 204), true, 300, 200},
        {"OpenEXR, widest window", exrHeader(INT32_MIN, 0, INT32_MAX, 0), true, 0x100000000ll, 1},
        {"OpenEXR, empty window", exrHeader(0, 0, -1, 199), false, 0, 0},
        {"OpenEXR, window of another type", exrHeader(0, 0, 299, 199, "box2f"), false, 0, 0},
        {"OpenEXR, cut before the window", exrHeader(0, 0, 299, 199).substr(0, 60), false, 0, 0},
        {"Sun raster", sunRasterHeader(300, 200), true, 300, 200},
        {"Sun raster, negative width", sunRasterHeader(0x80000000u, 200), false, 0, 0},
        {"Sun raster, cut short", sunRasterHeader(300, 200).substr(0, 10), false, 0, 0},
        {"DICOM, explicit", dicom(200, 300), true, 300, 200},
        {"DICOM, implicit", dicom(200, 300, true), true, 300, 200},
        {"DICOM, largest sides", dicom(65535, 65535), true, 65535, 65535},
        {"DICOM, zero rows", dicom(0, 300), false, 0, 0},
        {"DICOM, a sequence of undefined length first", dicom(200, 300, false, true), false, 0, 0},
        {"DICOM, cut before the sides", dicom(200, 300).substr(0, 200), false, 0, 0},
        {"empty", "", false, 0, 0},
        {"text", "just some words\n", false, 0, 0},
    };
    // One directory serves the whole table: each row overwrites the same file, and writeFile
    // truncates it, so no bytes of a longer header remain.
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("h"), c.bytes);
        // Set anew in each row to a size no case expects, so a value left from the row before
        // cannot pass.
        int64_t width = -1, height = -1;
        // A mismatch ends the test here, and the rows after it are not run.
        ASSERT_EQ(peekImageSize(dir.file("h").c_str(), width, height), c.read);
        if (c.read) {
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
        }
    }
}

TEST(ImageHeader, GcTableOfHeaders)
{
    struct Case {
        std::string name;
        std::string bytes;
        int status;
        std::string err; // exact standard error for 252
    };
    // Shared by rows that damage it. Byte 30 lies in the CRC. The first 24 bytes still hold both
    // sides complete, so that row shows that readable sides do not count while the chunk is
    // incomplete.
    const std::string huge = pngHeader(100000, 100000);
    // Builds the exact message for a size given as width x height. A top-down BMP is reported with
    // its height made positive.
    const auto tooLarge = [](const std::string& size) {
        return "gc: image of " + size + " pixels is too large: at most 1431655765 pixels are supported\n";
    };
    // Rows with 252 have valid headers whose product passes the limit, some of them narrowly:
    // 16777216 x 100 is 1677721600, against 1431655765. Rows with 254 and huge numbers have a
    // header that fails a check, such as a PNG width of 2^31.
    const Case cases[] = {
        {"PNG of 100000 x 100000", huge, 252, tooLarge("100000 x 100000")},
        {"PNG of 2^31 - 1 x 1", pngHeader(0x7FFFFFFF, 1), 252, tooLarge("2147483647 x 1")},
        {"the same PNG with a wrong CRC", withByte(huge, 30, char(huge[30] ^ 0x40)), 254, ""},
        {"PNG with its IHDR cut short", huge.substr(0, 24), 254, ""},
        {"PNG of 2^31 x 10", pngHeader(0x80000000u, 10), 254, ""},
        {"PNG of 4294967295 x 536883232", pngHeader(0xFFFFFFFFu, 536883232u), 254, ""},
        {"BMP of 100000 x -100000 (top-down)", bmpHeader(100000, -100000), 252, tooLarge("100000 x 100000")},
        {"BMP with height -2^31", bmpHeader(100000, INT32_MIN), 254, ""},
        {"BMP with negative width", bmpHeader(-100000, 100000), 254, ""},
        {"JPEG of 65535 x 65535", jpegHeader(65535, 65535), 252, tooLarge("65535 x 65535")},
        {"JPEG of 65535 x 65535 with its frame cut short", jpegHeader(65535, 65535).substr(0, 36), 254, ""},
        {"OS/2 BMP of 65535 x 65535", os2BmpHeader(65535, 65535), 252, tooLarge("65535 x 65535")},
        {"GIF of 65535 x 30000", gifHeader(65535, 30000), 252, tooLarge("65535 x 30000")},
        {"WebP canvas of 2^24 x 100", webpExtended(1u << 24, 100), 252, tooLarge("16777216 x 100")},
        {"TIFF of 100000 x 20000", tiffHeader(100000, 20000, true), 252, tooLarge("100000 x 20000")},
        {"BigTIFF of 100000 x 20000", tiffHeader(100000, 20000, false, true, 16), 252, tooLarge("100000 x 20000")},
        {"JPEG 2000 codestream of 100000 x 20000", codestream(100000, 20000), 252, tooLarge("100000 x 20000")},
        {"JP2 of 100000 x 20000", jp2(codestream(100000, 20000)), 252, tooLarge("100000 x 20000")},
        {"PPM of 100000 x 20000", "P6\n100000 20000\n255\n", 252, tooLarge("100000 x 20000")},
        {"PAM of 100000 x 20000", "P7\nWIDTH 100000\nHEIGHT 20000\nDEPTH 3\nMAXVAL 255\nENDHDR\n", 252,
         tooLarge("100000 x 20000")},
        {"PFM of 100000 x 20000", "PF\n100000 20000\n-1\n", 252, tooLarge("100000 x 20000")},
        {"Radiance HDR of 100000 x 20000", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 20000 +X 100000\n", 252,
         tooLarge("100000 x 20000")},
        {"OpenEXR of 100000 x 20000", exrHeader(0, 0, 99999, 19999), 252, tooLarge("100000 x 20000")},
        {"Sun raster of 100000 x 20000", sunRasterHeader(100000, 20000), 252, tooLarge("100000 x 20000")},
        {"DICOM of 65535 x 30000", dicom(30000, 65535), 252, tooLarge("65535 x 30000")},
        {"GIF of 300 x 200 (no decoder, or no pixels)", gifHeader(300, 200), 254, ""},
        {"JPEG 2000 codestream of 300 x 200 without tiles", codestream(300, 200), 254, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each row, so the check for GC.bmp at the end of the loop cannot
        // see a file left by another run.
        ScratchDir dir;
        writeFile(dir.file("in"), c.bytes);
        const RunResult r = runGc({dir.file("in")}, dir.path());
        // Both output streams are added to the failure message, since the status alone would not
        // tell why gc stopped.
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 252) {
            EXPECT_EQ(r.out, "");
            // The whole of standard error is compared, so a line from an image decoder would fail
            // a 252 row too.
            EXPECT_EQ(r.err, c.err);
        } else {
            // gc's one line with the reason comes last; the image decoders may add lines of their
            // own before it.
            EXPECT_EQ(r.out, "(!) Error reading images \n\n");
            // The fixed start of the line; the reason after it is not compared.
            const std::string line = "gc: cannot read " + dir.file("in") + ": ";
            // The first "gc:" must be where the last such line starts, so gc printed nothing under
            // its own name before it. If both searches find nothing they are equal as well, which
            // is why the next check is needed.
            EXPECT_EQ(r.err.find("gc:"), r.err.rfind(line)) << r.err;
            EXPECT_NE(r.err.rfind(line), std::string::npos) << r.err;
            // The first newline after the start of that line must be the last character, so the
            // message is a single line and nothing follows it.
            EXPECT_EQ(r.err.find('\n', r.err.rfind(line)), r.err.size() - 1) << r.err;
        }
        // Checked for both statuses: a refused or unreadable input must leave no result image.
        EXPECT_FALSE(fs::exists(dir.file("GC.bmp")));
    }
}

TEST(ImageHeader, PeekAgreesWithTheEncoders)
{
    // Every format this OpenCV writes, written at 53 x 37, is read back at that size.
    ScratchDir dir;
    // The sides differ so that a reader that swaps width and height is caught: 37 rows by 53
    // columns must come back as width 53 and height 37.
    const cv::Mat image = squareImage(37, 53).mat;
    cv::Mat wide, grey;
    // Scales 8-bit values to floats from 0 to 1, for the formats that store floating-point pixels.
    image.convertTo(wide, CV_32FC3, 1.0 / 255);
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    int written = 0;
    // Fourteen formats, of which the last check allows one to be left out.
    for (const char* extension : {".png", ".jpg", ".bmp", ".webp", ".tif", ".jp2", ".ppm", ".pgm", ".pbm", ".pam",
                                  ".pfm", ".hdr", ".exr", ".ras"}) {
        SCOPED_TRACE(extension);
        const std::string path = dir.file(std::string("im") + extension);
        const bool floats = std::string(extension) == ".pfm" || std::string(extension) == ".hdr" ||
                            std::string(extension) == ".exr";
        try {
            const bool oneChannel = std::string(extension) == ".pgm" || std::string(extension) == ".pbm";
            // An encoder can also report failure by returning false. Such a format is skipped, as
            // one that throws is, and neither is counted.
            if (!cv::imwrite(path, floats ? wide : oneChannel ? grey : image)) continue;
        } catch (const cv::Exception&) {
            continue; // an encoder this build leaves out
        }
        // Counted before the size is read, so the total is of files written and not of sizes that
        // agreed.
        ++written;
        int64_t width = 0, height = 0;
        ASSERT_TRUE(peekImageSize(path.c_str(), width, height));
        EXPECT_EQ(width, 53);
        EXPECT_EQ(height, 37);
    }
    // Without this lower bound the test would pass even if every encoder were skipped and nothing
    // compared.
    EXPECT_GE(written, 13);
}
