#pragma once

#include <cstdint>
#include <string_view>

// Numbers whose text is right only when every step of the conversion rounds to a double: a wider register keeps
// 0.15 + 0.05 just below 0.2. The native tests check them, and so does the DLL's test under Wine.
struct FixedTextCase {
    double value;
    uint8_t decimals;
    bool truncate;
    std::string_view text; // With the separator '.'.
};

inline constexpr FixedTextCase kDoubleRoundings[] = {
    {0.15, 1, false, "0.2"},
    {0.35, 1, false, "0.4"},
    {0.25, 1, false, "0.3"},
    {0.1, 17, true, "0.10000000000000016"},
};
