// SPDX-License-Identifier: Apache-2.0
// The one reaction to a failed runtime call: a gc::resource_error whose text is a two-line report
// naming the call as written at its call site ("CUDA error at: FILE:LINE", then the runtime's
// error text and the call). The gc command prints that text and ends with status 1. Memory that
// runs out on the host has its own report, which the command prints after "gc: error: ".
#pragma once

#include "gc/gc.hpp"
#include "runtime/runtime.h"

#include <cstddef>
#include <string>

template <typename T>
void check(T err, const char* const func, const char* const file, const int line)
{
    if (err == 0) return;
    throw gc::resource_error(std::string("CUDA error at: ") + file + ":" + std::to_string(line) + "\n" +
                             cudaGetErrorString(err) + " " + func);
}

#define checkCudaErrors(val) check((val), #val, __FILE__, __LINE__)

// Memory that could not be had: a gc::resource_error whose text begins "out of memory" and names
// the allocation (as written at its call site, or in words) and its size.
[[noreturn]] inline void throwOutOfMemory(const std::string& what, size_t bytes)
{
    throw gc::resource_error("out of memory allocating " + std::to_string(bytes) + " bytes: " + what);
}
