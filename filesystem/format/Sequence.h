#pragma once

#include <cstdint>

namespace KOS {

// Which of two 16-bit wrap-around counters is newer: 1 when `a` lies ahead of `b` by the shorter way, -1 when behind.
constexpr int CompareSequence16(uint16_t a, uint16_t b)
{
    if (a == b)
        return 0;
    const int distance = a > b ? a - b : b - a;
    const bool wrapped = distance > 65535 - distance;
    return (a > b) != wrapped ? 1 : -1;
}

} // namespace KOS
