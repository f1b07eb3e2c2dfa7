/*
 * Moves integers between host order and a fixed byte order. ToBigEndian reverses the bytes on a
 * little-endian host and changes nothing on a big-endian one, so applying it twice restores the
 * value. The big-endian stores convert with it and copy the bytes, while the loads and the
 * little-endian store work by shifts and need not know the host's order.
 */
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

template <std::unsigned_integral T>
constexpr T ToBigEndian(T value)
{
    if constexpr (std::endian::native == std::endian::big)
        return value;
    T reversed = 0;
    // The lowest byte is taken first and ends up highest: 0x1234 gives 0x34, then 0x3412.
    for (size_t i = 0; i < sizeof(T); ++i)
        reversed = static_cast<T>(reversed << 8 | ((value >> (8 * i)) & 0xFF));
    return reversed;
}

// Each converts in both directions between host order and the big-endian order of the flash.
constexpr uint16_t ToBigEndian16(uint16_t value)
{
    return ToBigEndian(value);
}

constexpr uint32_t ToBigEndian32(uint32_t value)
{
    return ToBigEndian(value);
}

constexpr uint64_t ToBigEndian64(uint64_t value)
{
    return ToBigEndian(value);
}

// Fields inside a byte buffer, at any alignment.
inline uint16_t LoadBigEndian16(const uint8_t* field)
{
    return static_cast<uint16_t>(field[0] << 8 | field[1]);
}

inline void StoreBigEndian16(uint8_t* field, uint16_t value)
{
    const uint16_t stored = ToBigEndian16(value);
    // Copied as bytes, because a field at an odd address must not be written through a uint16_t
    // pointer.
    std::memcpy(field, &stored, sizeof stored);
}

inline uint32_t LoadBigEndian32(const uint8_t* field)
{
    // Widened to unsigned before the shift, so that a high half from 0x8000 up does not reach the
    // sign bit of an int.
    return uint32_t{LoadBigEndian16(field)} << 16 | LoadBigEndian16(field + 2);
}

inline void StoreBigEndian32(uint8_t* field, uint32_t value)
{
    const uint32_t stored = ToBigEndian32(value);
    std::memcpy(field, &stored, sizeof stored);
}

inline uint16_t LoadLittleEndian16(const uint8_t* field)
{
    return static_cast<uint16_t>(field[1] << 8 | field[0]);
}

inline void StoreLittleEndian16(uint8_t* field, uint16_t value)
{
    field[0] = static_cast<uint8_t>(value);
    field[1] = static_cast<uint8_t>(value >> 8);
}
