// SPDX-License-Identifier: Apache-2.0
// Reads the pixel size that an image file declares in its header, without decoding it, so that an
// image too large for gc can be refused before anything is allocated for it; and opens only
// regular files, so that a FIFO, a socket or a device never makes a reader wait or read forever.
#pragma once

#include <cstdint>

#include <string>

// Opens `path` for reading without waiting on it (a FIFO without a writer returns at once) and
// returns the descriptor when it is a regular file; -1 for anything else and for a failed open,
// with the words that say why in *reason when it is given: "no such file", "broken link", "a
// directory", "not a regular file", "permission denied", "a link loop", or the system's words.
int openRegularFile(const char* path, std::string* reason = nullptr);

// Width and height from the header of the regular file open on `fd` (read with pread: the file
// offset is left alone). Read: PNG, JPEG, BMP (Windows and OS/2 headers), GIF, WebP (lossy,
// lossless, extended), TIFF and BigTIFF (the first directory), JPEG 2000 (JP2 boxes or a bare
// codestream, from its SIZ marker), PNM (P1-P6), PAM (P7), PFM, Radiance HDR, OpenEXR (the data
// window), Sun raster and DICOM (little-endian data sets). False for other formats and for
// headers that are cut short or not valid as far as they are read (a wrong PNG checksum, a side
// of zero, a side beyond what the format allows, a BMP height of -2^31), which are left to the
// decoder.
bool peekImageSize(int fd, int64_t& width, int64_t& height);

// The same for the file at `path`; false as well for anything that is not a regular file.
bool peekImageSize(const char* path, int64_t& width, int64_t& height);
