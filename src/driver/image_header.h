// Reads the pixel size that a PNG, JPEG or BMP file declares in its header, without decoding it,
// so that an image too large for gc can be refused before anything is allocated for it.
#pragma once

#include <cstdint>

// Width and height from the header of the file at `path`; false for other formats and for headers
// that are cut short or not valid as far as they are read (a wrong PNG checksum, a side of zero,
// a PNG side above 2^31 - 1, a BMP height of -2^31), which are left to the decoder.
bool peekImageSize(const char* path, int64_t& width, int64_t& height);
