#include "Src/Functions/NumberText.h"

#include "Src/Functions/CKPCErrorManager.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// Twice ten to this power still fits 64 bits.
constexpr uint8_t kMostDecimals = 18;

uint32_t Store(const std::string& text, char* buffer)
{
    std::copy_n(text.c_str(), text.size() + 1, buffer);
    return static_cast<uint32_t>(text.size() + 1);
}

// Converting a value that does not fit is undefined, hence the limits.
template <class Integer>
Integer CutTowardZero(double value)
{
    using Limits = std::numeric_limits<Integer>;
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(Limits::max()))
        return Limits::max();
    return value <= static_cast<double>(Limits::min()) ? Limits::min() : static_cast<Integer>(value);
}

// The digits of what lies between `whole` and `value`.
std::string Decimals(double value, int64_t whole, uint8_t decimals)
{
    const uint8_t computed = std::min(decimals, kMostDecimals);
    const auto scale = static_cast<int64_t>(PowerOfTen(computed));
    const double fraction = value - static_cast<double>(whole);
    // A leading 1 holds the place of the leading zeros.
    const auto digits = CutTowardZero<int64_t>((fraction + 1) * static_cast<double>(scale));
    std::string text = std::to_string(std::clamp(digits, scale, 2 * scale - 1)).substr(1);
    text.resize(decimals, '0');
    return text;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads a run of digits and leaves `text` behind it.
long double ReadDigits(const char*& text)
{
    long double value = 0;
    for (; IsDigit(*text); ++text)
        value = value * 10 + (*text - '0');
    return value;
}

// Below this a fraction takes one more digit and stays an exact integer in the 64 bits of an extended significand.
constexpr long double kExactFraction = 1e18L;

// Reads the digits after the separator and leaves `text` behind them. Those after the nineteenth significant one weigh
// less than a hundredth of a double's last bit, and taking them all would overflow the fraction and its power of ten,
// so they are read over.
long double ReadFraction(const char*& text)
{
    long double fraction = 0;
    int64_t kept = 0;
    for (; IsDigit(*text); ++text) {
        if (fraction < kExactFraction) {
            fraction = fraction * 10 + (*text - '0');
            ++kept;
        }
    }
    // After some 4,900 leading zeros the power of ten is 0, as the value is in a double.
    return fraction * PowerOfTen(-static_cast<int>(std::min<int64_t>(kept, std::numeric_limits<int>::max())));
}

std::string Convert(char letter, va_list& arguments)
{
    switch (letter) {
    case 'c':
        return std::string(1, static_cast<char>(va_arg(arguments, int)));
    case 'd':
        return std::to_string(va_arg(arguments, int));
    case 'u':
        return std::to_string(va_arg(arguments, unsigned));
    case 's': {
        const char* text = va_arg(arguments, const char*);
        Require(text != nullptr);
        return text;
    }
    default:
        CKPCErrorManager::RaiseError(0);
    }
}

} // namespace

uint32_t Int32ToText(int32_t value, char* buffer)
{
    return Int64ToText(value, buffer);
}

uint32_t Int64ToText(int64_t value, char* buffer)
{
    return Store(std::to_string(value), buffer);
}

uint32_t FixedToText(double value, char* buffer, uint8_t decimals, char separator, bool truncate)
{
    const double half = 0.5 / static_cast<double>(PowerOfTen(decimals));
    std::string text = value < 0 && CompareWithTolerance(value, 0, half) == -1 ? "-" : "";
    const double magnitude = std::fabs(value) + (truncate ? 0 : half);
    const auto whole = CutTowardZero<int64_t>(magnitude);
    text += std::to_string(whole);
    if (decimals != 0)
        text += separator + Decimals(magnitude, whole, decimals);
    return Store(text, buffer);
}

double ParseDecimal(const char* text, char separator)
{
    const bool negative = *text == '-';
    if (negative)
        ++text;
    long double value = ReadDigits(text);
    if (*text != '\0' && *text == separator)
        value += ReadFraction(++text);
    return static_cast<double>(negative ? -value : value);
}

int32_t ParseDecimalToInt(const char* text)
{
    return CutTowardZero<int32_t>(ParseDecimal(text, '.'));
}

uint32_t FormatText(char* destination, uint32_t room, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text;
    for (bool converting = false; *format != '\0' && text.size() < room; ++format) {
        if (*format != '%')
            text += converting ? Convert(*format, arguments) : std::string(1, *format);
        converting = *format == '%';
    }
    va_end(arguments);
    return Store(text.substr(0, room), destination) - 1;
}

long double PowerOfTen(int exponent)
{
    long double power = 1;
    for (int64_t left = std::abs(int64_t{exponent}); left > 0 && std::isfinite(power); --left)
        power *= 10;
    return exponent < 0 ? 1 / power : power;
}

int CompareWithTolerance(double a, double b, double tolerance)
{
    if (std::fabs(a - b) < tolerance)
        return 0;
    return a - b >= 0 ? 1 : -1;
}
