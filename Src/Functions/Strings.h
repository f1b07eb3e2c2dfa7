#pragma once

#include "Src/Functions/CKPCErrorManager.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// Routines on zero-terminated narrow texts and on memory. The caller sees to it that a destination is large enough.

inline uint32_t StringLength(const char* text)
{
    Require(text != nullptr);
    return static_cast<uint32_t>(std::strlen(text));
}

// Reads at most `limit` characters, so the text need not be terminated. -1 for a null text.
int BoundedLength(const char* text, int limit);

inline void CopyString(char* destination, const char* text)
{
    std::strcpy(destination, text);
}

// Pads with zeros; no terminator when the text has `count` characters or more.
inline void CopyStringN(char* destination, const char* text, uint32_t count)
{
    std::strncpy(destination, text, count);
}

inline void AppendString(char* destination, const char* text)
{
    std::strcat(destination, text);
}

inline char* AppendStringN(char* destination, const char* text, uint32_t count)
{
    return std::strncat(destination, text, count);
}

inline int CompareStrings(const char* a, const char* b)
{
    return std::strcmp(a, b);
}

inline int CompareStringN(const char* a, const char* b, uint32_t count)
{
    return std::strncmp(a, b, count);
}

// Finds the terminator too.
inline const char* FindChar(const char* text, char character)
{
    return static_cast<const char*>(std::memchr(text, character, StringLength(text) + 1));
}

// Never finds the terminator.
inline const char* FindLastChar(const char* text, char character)
{
    return character == '\0' ? nullptr : std::strrchr(text, character);
}

inline void ReverseString(char* text)
{
    std::reverse(text, text + StringLength(text));
}

// A null text continues the previous one.
inline char* Tokenize(char* text, const char* delimiters)
{
    return std::strtok(text, delimiters);
}

inline void* MoveBytes(void* destination, const void* source, uint32_t count)
{
    return std::memmove(destination, source, count);
}

// The ranges may overlap here too.
inline void* CopyBytes(void* destination, const void* source, uint32_t count)
{
    return MoveBytes(destination, source, count);
}

inline void FillBytes(void* destination, uint8_t byte, uint32_t count)
{
    std::memset(destination, byte, count);
}

inline int CompareBytes(const void* a, const void* b, uint32_t count)
{
    return std::memcmp(a, b, count);
}

// The first run of digits, '.' and ',' that begins with a digit, with the '-' before it if there is one.
const char* FindNumber(const char* text, uint16_t& length);
