// The command-line driver: one image path in, one run of the pipeline, "GC.bmp" and the timing out.
#pragma once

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

// Selects device 0 and creates two events, so that device start-up falls outside the timed run.
void FirstRun();

// Images the pipeline does not take: a side of at most 5 pixels leaves no fine mask, and 3 bytes
// a pixel must stay below 2^32 so that every size and index fits its 32-bit type.
bool imageTooSmall(int rows, int cols);
bool imageTooLarge(int64_t rows, int64_t cols);

// The whole run for argv; returns the process's exit status as main returns it.
int gcMain(int argc, char** argv);
