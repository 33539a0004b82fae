// Sizes read from image headers: hand-made PNG, BMP and JPEG headers, valid and corrupt, given to
// peekImageSize and to gc as a real process. Only a valid header that declares too many pixels
// gets 252; a corrupt one is left to the decoder and gets 254.
#include "driver/image_header.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void putBigEndian32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

void putLittleEndian32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

// A PNG chunk: length, type, data and the CRC of type and data.
std::string pngChunk(const std::string& type, const std::string& data)
{
    std::string chunk(4, '\0');
    putBigEndian32(chunk, 0, uint32_t(data.size()));
    chunk += type + data + std::string(4, '\0');
    putBigEndian32(chunk, chunk.size() - 4, crc32(type + data));
    return chunk;
}

// IHDR data for an 8-bit RGB image, not interlaced.
std::string ihdrData(uint32_t width, uint32_t height)
{
    std::string data(13, '\0');
    putBigEndian32(data, 0, width);
    putBigEndian32(data, 4, height);
    data[8] = 8;
    data[9] = 2;
    return data;
}

const std::string kPngSignature("\x89PNG\r\n\x1A\n", 8);

// A PNG signature and IHDR chunk, and nothing after it.
std::string pngHeader(uint32_t width, uint32_t height) { return kPngSignature + pngChunk("IHDR", ihdrData(width, height)); }

// A BMP file header and BITMAPINFOHEADER for 24-bit pixels, and no pixels.
std::string bmpHeader(int32_t width, int32_t height)
{
    std::string bmp(54, '\0');
    bmp[0] = 'B';
    bmp[1] = 'M';
    putLittleEndian32(bmp, 2, 54);
    putLittleEndian32(bmp, 10, 54);
    putLittleEndian32(bmp, 14, 40);
    putLittleEndian32(bmp, 18, uint32_t(width));
    putLittleEndian32(bmp, 22, uint32_t(height));
    bmp[26] = 1;  // planes
    bmp[28] = 24; // bits a pixel
    return bmp;
}

// A JPEG start, an APP0 segment and a frame header (baseline unless `marker` says otherwise) with
// `components` components; `lengthDelta` is added to the frame's length field.
std::string jpegHeader(uint16_t width, uint16_t height, int components = 3, int lengthDelta = 0, uint8_t marker = 0xC0)
{
    std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
    const int length = 8 + 3 * components + lengthDelta;
    const unsigned char frame[] = {0xFF, marker, uint8_t(length >> 8), uint8_t(length), 8, uint8_t(height >> 8),
                                   uint8_t(height), uint8_t(width >> 8), uint8_t(width), uint8_t(components)};
    jpeg.append(reinterpret_cast<const char*>(frame), sizeof frame);
    for (int c = 0; c < components; ++c) jpeg += std::string{char(c + 1), c == 0 ? '\x22' : '\x11', char(c > 0)};
    return jpeg;
}

std::string withByte(std::string s, size_t at, char value)
{
    s[at] = value;
    return s;
}

} // namespace

TEST(ImageHeader, PeekTableOfHeaders)
{
    struct Case {
        std::string name;
        std::string bytes;
        bool read;       // peekImageSize believes the header
        int64_t width;   // and these are the sizes it reads
        int64_t height;
    };
    const std::string png = pngHeader(300, 200);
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
        {"empty", "", false, 0, 0},
        {"text", "just some words\n", false, 0, 0},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("h"), c.bytes);
        int64_t width = -1, height = -1;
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
    const std::string huge = pngHeader(100000, 100000);
    const auto tooLarge = [](const std::string& size) {
        return "gc: image of " + size + " pixels is too large: at most 1431655765 pixels are supported\n";
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        writeFile(dir.file("in"), c.bytes);
        const RunResult r = runGc({dir.file("in")}, dir.path());
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 252) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.err);
        } else {
            // The image decoders may add a line of their own on standard error.
            EXPECT_EQ(r.out, "(!) Error reading images \n\n");
            EXPECT_EQ(r.err.find("gc:"), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(dir.file("GC.bmp")));
    }
}
