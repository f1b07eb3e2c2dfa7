#pragma once

#include <bit>
#include <cstdint>
#include <vector>

constexpr bool IsPowerOfTwo(uint32_t value)
{
    return std::has_single_bit(value);
}

constexpr int CountBits(uint32_t value)
{
    return std::popcount(value);
}

// -1 for 0.
constexpr int HighestBitIndex(uint32_t value)
{
    return static_cast<int>(std::bit_width(value)) - 1;
}

// A fixed number of bits, at least one. A bit beyond the set is the fatal assertion.
class BitSet {
public:
    // Every bit starts clear, or with `clear` false set.
    BitSet(uint16_t bitCount, bool clear);

    void SetAll();
    void ClearAll();
    bool Test(uint16_t bit) const;
    void Set(uint16_t bit);
    void Clear(uint16_t bit);

    // The lowest bit above `after` (-1: from the start) that has the value, or -1.
    int FindNext(int after, bool value) const;

private:
    uint16_t bitCount_;
    std::vector<uint8_t> bytes_;
};

// A large set whose chunks are allocated when a bit in them is first written.
class ChunkedBitSet {
public:
    // `wordsPerChunk` is a power of two. Only the low byte of `defaultValue` counts.
    ChunkedBitSet(uint32_t bitCount, uint32_t wordsPerChunk, uint32_t defaultValue);

    bool Test(uint32_t bit) const;
    void Assign(uint32_t bit, bool value);
    // Frees every chunk, so that all bits have the new default.
    void Reset(uint32_t defaultValue);

private:
    uint32_t ChunkOf(uint32_t bit) const;

    bool default_ = false;
    uint32_t wordsPerChunk_;
    std::vector<std::vector<uint32_t>> chunks_; // An empty one is not allocated.
};
