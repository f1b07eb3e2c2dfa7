/*
 * Passes libFuzzer's bytes as text to RunInput, and holds the helpers that widen and split such
 * text.
 */
#include "tests/fuzz/Fuzzer.h"

#include <gtest/gtest.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Nothing catches it, so libFuzzer sees a crash and keeps the input.
    GTEST_FLAG_SET(throw_on_failure, true);
    RunInput({reinterpret_cast<const char*>(data), size});
    return 0;
}

std::wstring Widen(std::string_view bytes)
{
    std::wstring text;
    // 0xC1 becomes 0xC100 | 0x01 = 0xC101.
    for (const unsigned char byte : bytes)
        text += static_cast<wchar_t>(byte < 0xC0 ? byte : byte << 8 | (byte & 0x3F));
    return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> fields;
    // After the last field, npos + 1 wraps to 0, so nothing is removed and the loop ends.
    for (size_t end = 0; end != std::string_view::npos; text.remove_prefix(std::min(text.size(), end + 1))) {
        end = text.find(separator);
        fields.push_back(text.substr(0, end));
    }
    return fields;
}
