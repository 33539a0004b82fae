// The one reaction to a failed runtime call: a two-line report on standard error naming the call as
// written at its call site, then exit status 1.
#pragma once

#include "gpu/runtime.h"

#include <cstdlib>
#include <iostream>

template <typename T>
void check(T err, const char* const func, const char* const file, const int line)
{
    if (err == 0) return;
    std::cerr << "CUDA error at: " << file << ":" << line << std::endl;
    std::cerr << cudaGetErrorString(err) << " " << func << std::endl;
    std::exit(1);
}

#define checkCudaErrors(val) check((val), #val, __FILE__, __LINE__)
