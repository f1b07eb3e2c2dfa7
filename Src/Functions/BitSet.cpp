/*
 * Two bit sets that number bits from the lowest of each byte or word. BitSet holds all its bytes
 * from the start, while ChunkedBitSet lets an empty vector stand for a chunk whose bits all equal
 * the default. Bit numbers pass a Require, in the second class through ChunkOf, before they index
 * any storage.
 */
#include "Src/Functions/BitSet.h"

#include "Src/Functions/CKPCErrorManager.h"

#include <algorithm>

// Rounds up to whole bytes: 9 bits take (9 + 7) / 8 = 2. The spare bits of the last byte are
// filled too, which no caller sees, as Test and FindNext stop at bitCount_.
BitSet::BitSet(uint16_t bitCount, bool clear) : bitCount_(bitCount), bytes_((bitCount + 7U) / 8, clear ? 0x00 : 0xFF)
{
    Require(bitCount != 0);
}

void BitSet::SetAll()
{
    std::ranges::fill(bytes_, 0xFF);
}

void BitSet::ClearAll()
{
    std::ranges::fill(bytes_, 0x00);
}

bool BitSet::Test(uint16_t bit) const
{
    Require(bit < bitCount_);
    return (bytes_[bit / 8] >> (bit % 8) & 1) != 0;
}

void BitSet::Set(uint16_t bit)
{
    Require(bit < bitCount_);
    bytes_[bit / 8] |= static_cast<uint8_t>(1U << (bit % 8));
}

void BitSet::Clear(uint16_t bit)
{
    Require(bit < bitCount_);
    bytes_[bit / 8] &= static_cast<uint8_t>(~(1U << (bit % 8)));
}

int BitSet::FindNext(int after, bool value) const
{
    Require(after >= -1 && after < bitCount_);
    const uint8_t byteWithoutMatch = value ? 0x00 : 0xFF;
    for (int bit = after + 1; bit < bitCount_;) {
        // A whole byte may be skipped only from its first bit. The step can pass the end: with 12
        // bits and byte 1 without a match, bit goes from 8 to 16 and the loop ends.
        if (bit % 8 == 0 && bytes_[bit / 8] == byteWithoutMatch)
            bit += 8;
        else if (Test(static_cast<uint16_t>(bit)) == value)
            return bit;
        else
            ++bit;
    }
    return -1;
}

ChunkedBitSet::ChunkedBitSet(uint32_t bitCount, uint32_t wordsPerChunk, uint32_t defaultValue)
    : wordsPerChunk_(wordsPerChunk)
{
    Require(bitCount != 0 && IsPowerOfTwo(wordsPerChunk));
    // With 32 words a chunk, 1024 bits need 1023 / 32 / 32 + 1 = 1 chunk and 1025 need 2.
    // Subtracting first cannot overflow, as rounding up could.
    chunks_.resize((bitCount - 1) / 32 / wordsPerChunk + 1);
    Reset(defaultValue);
}

uint32_t ChunkedBitSet::ChunkOf(uint32_t bit) const
{
    const uint32_t chunk = bit / 32 / wordsPerChunk_;
    Require(chunk < chunks_.size());
    return chunk;
}

bool ChunkedBitSet::Test(uint32_t bit) const
{
    const std::vector<uint32_t>& chunk = chunks_[ChunkOf(bit)];
    return chunk.empty() ? default_ : (chunk[bit / 32 % wordsPerChunk_] >> (bit % 32) & 1) != 0;
}

void ChunkedBitSet::Assign(uint32_t bit, bool value)
{
    std::vector<uint32_t>& chunk = chunks_[ChunkOf(bit)];
    // The first write, even of the default value, fills the chunk with the default, so that its
    // other bits still read as before.
    if (chunk.empty())
        chunk.assign(wordsPerChunk_, default_ ? 0xFFFFFFFF : 0);
    uint32_t& word = chunk[bit / 32 % wordsPerChunk_];
    const uint32_t mask = 1U << (bit % 32);
    word = value ? word | mask : word & ~mask;
}

void ChunkedBitSet::Reset(uint32_t defaultValue)
{
    // Assigning a new vector gives the memory back; clear() would keep the capacity.
    for (std::vector<uint32_t>& chunk : chunks_)
        chunk = std::vector<uint32_t>();
    default_ = (defaultValue & 0xFF) != 0;
}
