// SPDX-License-Identifier: Apache-2.0
// The command-line driver: one image path in, one run of the detector, "GC.bmp" and the timing out.
#pragma once

#include "gc/gc.hpp"
#include "runtime/runtime.h"

#include <opencv2/core.hpp>

#include <cstdint>

// Exit statuses of gc (the shell sees the low 8 bits of these return values).
constexpr int kExitSuccess = 0;
constexpr int kExitRuntimeFailure = 1;   // a failed runtime call (check) or a library exception
constexpr int kExitWrongArguments = -1;  // 255
constexpr int kExitUnreadableImage = -2; // 254
constexpr int kExitImageTooSmall = -3;   // 253
constexpr int kExitImageTooLarge = -4;   // 252
constexpr int kExitOutputNotWritten = -5; // 251

// Stores the address of the matrix's first row, viewed as T, in *pointer.
template <typename T> void prepareImagePointers1(cv::Mat& image, T** pointer)
{
    *pointer = image.ptr<T>(0);
}

// A worker thread that the thread library cannot start where the failure cannot reach the run
// (on another worker) ends the process with status 1 and one line on standard error, its
// temporary output removed, in place of an abort: installed at the start of main.
void endWorkerFailuresWithStatus();
// Takes the end of the process for main: false when a worker's failure is ending it already (main
// then waits for that). Once main has it, noteProcessStatus(status) after main's own report: a
// worker failure after that ends the process with that status, silently.
bool claimProcessEnd();
void noteProcessStatus(int status);

// Selects device 0 and creates two events, so that device start-up falls outside the timed run.
void FirstRun();

// Runs the detector on the staged pixels (height rows of width blue-green-red pixels, packed) with
// the fine window kc2 (5) and the given targets, and writes the mask to "GC.bmp" in the working
// directory. Adds the milliseconds spent writing it to `time`. Returns false when "GC.bmp" could
// not be written. `details`, when given, receives the whole result.
bool processImageCUDA(const uchar3* h_imageRGB, size_t height, size_t width, size_t kc2, float dim_rough,
                      float dim_fine, float eps, int& time, gc::Result* details = nullptr);

// Writes a packed rows × cols 8-bit mask as a single-channel BMP; false when the file could not
// be written.
bool writeMask(const char* path, const unsigned char* mask, int rows, int cols);

// The whole run for argv; returns the process's exit status as main returns it.
int gcMain(int argc, char** argv);
