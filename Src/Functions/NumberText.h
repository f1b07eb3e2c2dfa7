#pragma once

#include <cstdint>

// Numbers as decimal text and back, whatever the locale.

// These three answer the number of characters written, the terminator included.
uint32_t Int32ToText(int32_t value, char* buffer);
uint32_t Int64ToText(int64_t value, char* buffer);
// Exactly `decimals` digits follow the separator. A whole part beyond 64 bits is written as the largest that fits, a
// NaN as 0, and the decimals after the eighteenth as zeros.
uint32_t FixedToText(double value, char* buffer, uint8_t decimals, char separator, bool truncate);

// An optional '-', digits, then optionally the separator and digits. Any other character ends the number.
double ParseDecimal(const char* text, char separator);
// Cut toward zero, and to the range of the result.
int32_t ParseDecimalToInt(const char* text);

// Knows %c, %d, %u and %s; another letter is the fatal assertion. Writes at most `room` characters and then a
// terminator, and answers the number of characters.
uint32_t FormatText(char* destination, uint32_t room, const char* format, ...);

long double PowerOfTen(int exponent);
// 0 when the two differ by less than the tolerance, otherwise the sign of `a - b`.
int CompareWithTolerance(double a, double b, double tolerance);
