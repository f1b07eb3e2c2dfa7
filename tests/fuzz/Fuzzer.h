#pragma once

#include <string>
#include <string_view>
#include <vector>

// Each fuzzer defines this, and states what must hold with GoogleTest's macros. The first that fails ends the process.
void RunInput(std::string_view input);

// One character for each byte. Those from 0xC0 on stand for characters that need more than 8 bits.
std::wstring Widen(std::string_view bytes);

// Never empty: a text without the separator is one field.
std::vector<std::string_view> Split(std::string_view text, char separator);
