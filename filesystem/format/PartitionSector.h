#pragma once

#include "filesystem/format/PartitionDescriptor.h"
#include "filesystem/format/Sector.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

// The bytes of one copy of the partition table. The copies form a ring in the first sectors of the chip.
namespace KOS {

inline constexpr unsigned kRingSlots = 8;
inline constexpr unsigned kRingEntries = 4;
// Pages of erase area 0, which holds the ring and no partition.
inline constexpr uint16_t kTableAreaPages = 8;

inline constexpr uint8_t kTableArea = 0;
inline constexpr uint8_t kLastArea = 32;
inline constexpr uint8_t kNoArea = 255;

// One number for each erase area, by area. That of area 0 is not stored.
using AreaWords = std::array<uint16_t, kLastArea + 1>;

// Each writes the entry's CRC too, and leaves the bytes that the entry does not use as they are.
void EncodePartitionEntryV1(std::span<uint8_t, kPartitionEntryV1Size> entry, const PartitionDescriptor& descriptor);
void EncodePartitionEntryV3(std::span<uint8_t, kPartitionEntryV3Size> entry, const PartitionDescriptor& descriptor);

// Named by the format word in the sector's header.
enum class RingLayout : uint16_t { V1 = 0, V3 = 1 };

// The entries lie one after the other from the start of the payload.
struct RingEntries {
    static unsigned Size(RingLayout layout);
    static bool IsPresent(RingLayout layout, const Sector& copy, unsigned position);
    // None when the entry fails its CRC.
    static std::optional<PartitionDescriptor> Get(RingLayout layout, const Sector& copy, unsigned position);
    static void Set(RingLayout layout, Sector& copy, unsigned position, const PartitionDescriptor& descriptor);
};

// The wear state behind the entries. Only the V3 layout knows of rotation.
struct RingWear {
    static AreaWords GetCounters(RingLayout layout, const Sector& copy);
    static void SetCounters(RingLayout layout, Sector& copy, const AreaWords& counters);
    static AreaWords GetRotationOffsets(const Sector& copy);
    static void SetRotationOffsets(Sector& copy, const AreaWords& offsets);
    static uint16_t GetRotatingArea(const Sector& copy);
    static void SetRotatingArea(Sector& copy, uint16_t area);
};

} // namespace KOS
