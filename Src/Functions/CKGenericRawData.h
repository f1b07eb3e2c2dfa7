#pragma once

#include <cstdint>
#include <vector>

namespace KOS {

// Bit fields of up to 32 bits at any bit offset of a byte buffer, least significant bit first. An access beyond the
// buffer is the fatal assertion; a wrapped buffer, whose size is unknown, counts as 65535 bytes.
class CKGenericRawData {
public:
    // `fill` is the value of a blank byte.
    CKGenericRawData(uint8_t* data, uint8_t fill);
    // Read-only: whatever would write does nothing.
    CKGenericRawData(const uint8_t* data, uint8_t fill);
    // Owns a blank buffer.
    CKGenericRawData(uint16_t byteSize, uint8_t fill);

    CKGenericRawData(const CKGenericRawData&) = delete;
    CKGenericRawData& operator=(const CKGenericRawData&) = delete;
    virtual ~CKGenericRawData() = default;

    // Both start at the byte that holds the bit.
    virtual bool IsBlank(uint32_t bitOffset, uint16_t byteCount) const;
    virtual void Blank(uint32_t bitOffset, uint16_t byteCount);

    // A count above 32 transfers 32 bits.
    void WriteBits(uint32_t bitOffset, uint8_t count, uint32_t value);
    uint32_t ReadBits(uint32_t bitOffset, uint8_t count) const;

private:
    void RequireBits(uint32_t bitOffset, uint32_t count) const;

    uint16_t byteSize_ = 0xFFFF;
    uint8_t fill_;
    std::vector<uint8_t> owned_;
    uint8_t* writable_ = nullptr; // Null when read-only.
    const uint8_t* data_;
};

} // namespace KOS
