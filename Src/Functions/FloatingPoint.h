/*
 * Wrappers over the standard math functions that fix the argument and result types by name, so
 * that no implicit conversion picks the overload. They keep no state and check nothing: an
 * argument outside a function's domain gives what the standard library gives.
 */
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

inline long double Absolute(double value)
{
    // Computed as a double and only then widened, so the long double result carries no extra
    // precision.
    return std::fabs(value);
}

inline long double AbsoluteFloat(float value)
{
    return std::fabs(value);
}

inline long double Infinity()
{
    return std::numeric_limits<long double>::infinity();
}

// Quiet NaNs with every bit set but the sign.
inline double NotANumber()
{
    // An exponent of all ones with a fraction other than 0 is a NaN. It is unequal even to itself,
    // so test for it with IsNaN and not with ==.
    return std::bit_cast<double>(std::numeric_limits<int64_t>::max());
}

inline float NotANumberFloat()
{
    return std::bit_cast<float>(std::numeric_limits<int32_t>::max());
}

// Halves go away from zero.
inline double Round(double value)
{
    return std::round(value);
}

inline float RoundFloat(float value)
{
    return std::round(value);
}

inline bool IsNaN(double value)
{
    return std::isnan(value);
}

inline bool IsNaNFloat(float value)
{
    return std::isnan(value);
}

inline bool IsInfinite(double value)
{
    // True for either sign.
    return std::isinf(value);
}

inline double SquareRoot(double value)
{
    // Below zero the result is a NaN.
    return std::sqrt(value);
}

inline float SquareRootFloat(float value)
{
    return std::sqrt(value);
}

inline double Sine(double radians)
{
    return std::sin(radians);
}

inline float SineFloat(float radians)
{
    return std::sin(radians);
}

inline double Cosine(double radians)
{
    return std::cos(radians);
}

inline float CosineFloat(float radians)
{
    return std::cos(radians);
}

inline double Power(double base, double exponent)
{
    return std::pow(base, exponent);
}

inline float PowerFloat(float base, float exponent)
{
    // Computed in double and narrowed once at the end, where the other float functions here use
    // the float overloads.
    return static_cast<float>(Power(base, exponent));
}

inline double Ceiling(double value)
{
    return std::ceil(value);
}

inline double ArcCosine(double value)
{
    // Outside -1 to 1 the result is a NaN, so a cosine that rounding pushed just past 1 has to be
    // clamped before the call.
    return std::acos(value);
}

inline float ArcCosineFloat(float value)
{
    return std::acos(value);
}
