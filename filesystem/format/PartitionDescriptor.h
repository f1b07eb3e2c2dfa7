#pragma once

#include "filesystem/format/SlotAddress.h"

#include <cstdint>
#include <span>

namespace KOS {

inline constexpr uint16_t kFileSystemV1 = 21383;
inline constexpr uint16_t kFileSystemV2 = 21384;
inline constexpr uint16_t kFileSystemV3 = 21385;

inline constexpr unsigned kPartitionEntryV1Size = 48;
inline constexpr unsigned kPartitionEntryV3Size = 16;

struct ListEnds {
    SlotAddress head;
    SlotAddress tail;

    bool operator==(const ListEnds&) const = default;
};

// One partition. Everything from `root` on belongs to the partition's file system.
struct PartitionDescriptor {
    static constexpr uint16_t kWritable = 1 << 1;
    static constexpr uint16_t kFormatted = 1 << 2;
    static constexpr uint16_t kConsistent = 1 << 3;
    static constexpr unsigned kClusterCodeShift = 4;

    uint32_t typeId = 0;
    uint16_t key = 0; // The partition's letter.
    uint16_t firstPage = 0;
    uint16_t lastPage = 0; // Inclusive.
    uint16_t flags = 0;
    SlotAddress root{};
    ListEnds directoryList{};
    ListEnds dataList{};
    ListEnds indexList{};
    ListEnds freeList{};
    // The control sector of the even generations and that of the odd ones; the generation's lowest bit makes one of
    // them current. V3 keeps them in its last page and the one below, whence the names. V2 starts them in its last two
    // sectors and moves the current one with each commit.
    uint16_t upperControlSector = 0;
    uint16_t lowerControlSector = 0;
    uint16_t generation = 0;
    uint16_t usedSlots = 0;
    uint16_t backupPage = 0; // Set at mount and never stored; 0 when the partition has none.

    bool HasFlag(uint16_t flag) const { return (flags & flag) != 0; }
    void SetFlags(uint16_t mask, bool set) { flags = static_cast<uint16_t>(set ? flags | mask : flags & ~mask); }
    // 32, 64, 128 or 256 bytes.
    uint32_t ClusterSize() const { return 32U << (flags >> kClusterCodeShift & 3); }
    bool HoldsPage(uint16_t page) const { return firstPage <= page && page <= lastPage; }
    // Has the other's key, or one of its own ends inside the other.
    bool CollidesWith(const PartitionDescriptor& other) const
    {
        return key == other.key || other.HoldsPage(firstPage) || other.HoldsPage(lastPage);
    }

    bool operator==(const PartitionDescriptor&) const = default;
    bool Equals(const PartitionDescriptor& other) const { return *this == other; }
    void Assign(const PartitionDescriptor& other) { *this = other; }

    // Fields that the entry does not carry are 0.
    static PartitionDescriptor FromEntryV1(std::span<const uint8_t, kPartitionEntryV1Size> entry);
    static PartitionDescriptor FromEntryV3(std::span<const uint8_t, kPartitionEntryV3Size> entry);
};

} // namespace KOS
