// SPDX-License-Identifier: Apache-2.0
// Millisecond wall clock as unsigned 32-bit counts that wrap modulo 2^32; only differences of two
// readings are meaningful.
#pragma once

unsigned int GetTickCount();
unsigned int GetTickCount2();

// end − start − excluded, modulo 2^32: the elapsed milliseconds less a share timed apart.
inline unsigned int ElapsedMilliseconds(unsigned int start, unsigned int end, int excluded)
{
    return end - start - static_cast<unsigned int>(excluded);
}
