/*
 * Scans of narrow text for a length within a limit and for the first number.
 */
#include "Src/Functions/Strings.h"

int BoundedLength(const char* text, int limit)
{
    if (text == nullptr)
        return -1;
    int length = 0;
    while (length < limit && text[length] != '\0')
        ++length;
    return length;
}

const char* FindNumber(const char* text, uint16_t& length)
{
    length = 0;
    const char* digit = std::strpbrk(text, "0123456789");
    if (digit == nullptr)
        return nullptr;
    // The first test keeps digit[-1] inside the text. In "a-5,2b" the result starts at the '-' and
    // the length is 4.
    const char* start = digit != text && digit[-1] == '-' ? digit - 1 : digit;
    length = static_cast<uint16_t>(digit + std::strspn(digit, "0123456789.,") - start);
    return start;
}
