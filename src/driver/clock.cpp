// SPDX-License-Identifier: Apache-2.0
// gettimeofday in milliseconds, cut to the low 32 bits; 0 when the clock cannot be read.
#include "driver/clock.h"

#include <sys/time.h>

unsigned int GetTickCount()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return static_cast<unsigned int>(tv.tv_sec) * 1000u + static_cast<unsigned int>(tv.tv_usec / 1000);
}

unsigned int GetTickCount2() { return GetTickCount(); }
