#pragma once

#include <cstdint>

// Strings of 9-bit characters, packed least significant bit first and ended by the character 0. A null string counts
// as empty where it is only read.

uint32_t Count9BitChars(const uint8_t* data);
// The bytes that the string takes with its terminator. For a null string 0, and `count` stays as it is.
uint32_t Packed9BitSize(const uint8_t* data, uint32_t& count);
uint32_t Packed9BitBytes(const uint8_t* data);

// The index, or -1. With `cut` the string ends there afterwards, unless that would leave it empty.
int16_t FindLast9BitChar(uint8_t* data, uint16_t character, bool cut);

// Answers the number of characters.
uint32_t Copy9BitString(uint8_t* destination, const uint8_t* source);
// At most `limit` characters, and always a terminator.
uint8_t* Copy9BitStringN(uint8_t* destination, const uint8_t* source, uint32_t limit);
// Both answer null when either string is null.
uint8_t* Append9BitString(uint8_t* destination, const uint8_t* source);
uint8_t* Append9BitStringN(uint8_t* destination, const uint8_t* source, uint32_t limit);
