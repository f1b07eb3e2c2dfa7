/*
 * Bit fields over a buffer that is either wrapped or owned. Reads go through data_ and writes
 * through writable_, which stays null for a const buffer. The writing methods test that pointer
 * before the range, so on a read-only buffer even an offset out of range is ignored and not fatal.
 */
#include "Src/Functions/CKGenericRawData.h"

#include "Src/Functions/CKPCErrorManager.h"

#include <algorithm>

namespace KOS {
namespace {

constexpr uint8_t kWidestField = 32;

} // namespace

CKGenericRawData::CKGenericRawData(uint8_t* data, uint8_t fill) : fill_(fill), writable_(data), data_(data) {}

CKGenericRawData::CKGenericRawData(const uint8_t* data, uint8_t fill) : fill_(fill), data_(data) {}

// The pointers rely on owned_ being declared before them: members are initialised in the order of
// declaration, so the vector is filled when its address is taken.
CKGenericRawData::CKGenericRawData(uint16_t byteSize, uint8_t fill)
    : byteSize_(byteSize), fill_(fill), owned_(byteSize, fill), writable_(owned_.data()), data_(owned_.data())
{}

void CKGenericRawData::RequireBits(uint32_t bitOffset, uint32_t count) const
{
    // Added in 64 bits, since a 32-bit sum could wrap around and pass.
    Require(uint64_t{bitOffset} + count <= byteSize_ * 8U);
}

bool CKGenericRawData::IsBlank(uint32_t bitOffset, uint16_t byteCount) const
{
    // The offset is rounded down to its byte: bit 13 with 2 bytes covers bits 8 to 23.
    RequireBits(bitOffset / 8 * 8, byteCount * 8U);
    const uint8_t* first = data_ + bitOffset / 8;
    return std::all_of(first, first + byteCount, [this](uint8_t byte) { return byte == fill_; });
}

void CKGenericRawData::Blank(uint32_t bitOffset, uint16_t byteCount)
{
    if (writable_ == nullptr)
        return;
    RequireBits(bitOffset / 8 * 8, byteCount * 8U);
    std::fill_n(writable_ + bitOffset / 8, byteCount, fill_);
}

void CKGenericRawData::WriteBits(uint32_t bitOffset, uint8_t count, uint32_t value)
{
    if (writable_ == nullptr)
        return;
    RequireBits(bitOffset, count);
    // Shifting a 32-bit value by 32 or more is undefined, hence the cap; the range check above
    // still takes the full count.
    for (uint32_t i = 0; i < std::min(count, kWidestField); ++i) {
        const uint32_t bit = bitOffset + i;
        uint8_t& byte = writable_[bit / 8];
        // Clears the old bit, then puts in the new one. Writing 5 in 3 bits at offset 6 puts 1 and
        // 0 into bits 6 and 7 of byte 0, and 1 into bit 0 of byte 1.
        byte = static_cast<uint8_t>((byte & ~(1U << bit % 8)) | (value >> i & 1) << bit % 8);
    }
}

uint32_t CKGenericRawData::ReadBits(uint32_t bitOffset, uint8_t count) const
{
    RequireBits(bitOffset, count);
    uint32_t value = 0;
    for (uint32_t i = 0; i < std::min(count, kWidestField); ++i) {
        const uint32_t bit = bitOffset + i;
        value |= (uint32_t{data_[bit / 8]} >> bit % 8 & 1) << i;
    }
    return value;
}

} // namespace KOS
