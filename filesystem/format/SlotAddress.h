#pragma once

#include "Src/Functions/ByteOrder.h"
#include "Src/Functions/CKPCErrorManager.h"

#include <cstdint>

namespace KOS {

inline constexpr unsigned kSlotsPerSector = 8;
inline constexpr unsigned kAddressableSectors = 8192;

// One 32-byte slot of a partition: the sector in the high 13 bits, the slot in the low 3.
class SlotAddress {
public:
    constexpr SlotAddress() = default;
    constexpr explicit SlotAddress(uint16_t value) : value_(value) {}

    static SlotAddress Load(const uint8_t* field) { return SlotAddress(LoadBigEndian16(field)); }
    void Store(uint8_t* field) const { StoreBigEndian16(field, value_); }

    constexpr uint16_t Value() const { return value_; }
    constexpr uint16_t Sector() const { return value_ >> 3; }
    constexpr uint8_t Slot() const { return value_ & 7; }

    constexpr bool operator==(const SlotAddress&) const = default;

private:
    uint16_t value_ = 0;
};

// The root entry lies in slot 0 of sector 0. Nothing else can, so in a link its address stands for "none".
inline constexpr SlotAddress kRootAddress{};
inline constexpr SlotAddress kNoLink = kRootAddress;

constexpr SlotAddress MakeSlotAddress(unsigned sector, unsigned slot = 0)
{
    Require(sector < kAddressableSectors && slot < kSlotsPerSector);
    return SlotAddress(static_cast<uint16_t>(sector << 3 | slot));
}

} // namespace KOS
