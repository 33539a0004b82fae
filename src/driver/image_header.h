// Reads the pixel size that a PNG, JPEG or BMP file declares in its header, without decoding it,
// so that an image too large for gc can be refused before anything is allocated for it.
#pragma once

#include <cstdint>

// Width and height from the header of the file at `path`; false for other formats and for files
// whose header cannot be read.
bool peekImageSize(const char* path, int64_t& width, int64_t& height);
