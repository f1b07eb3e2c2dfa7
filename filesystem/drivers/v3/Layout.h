#pragma once

#include "filesystem/core/CKPartition.h"

#include <cstdint>

namespace KOS {

// Where things lie in a V3 partition, in sectors from its start:
//
//     | data area | backup page | map pages, counted downwards | lower control page | upper control page |
//
// The formulas are part of the stored format, 16-bit arithmetic included.
class V3Layout {
public:
    V3Layout(uint16_t sectors, uint16_t sectorsPerPage);
    explicit V3Layout(const CKPartition& partition);

    // The map and control pages.
    uint16_t ReservedSectors() const { return reserved_; }
    // Of one copy.
    uint16_t MapSectors() const { return mapSectors_; }
    // Also the first sector of the backup page.
    uint16_t DataSectors() const { return static_cast<uint16_t>(sectors_ - reserved_ - perPage_); }
    uint16_t Sectors() const { return sectors_; }
    uint16_t SectorsPerPage() const { return perPage_; }
    uint16_t UpperControlPageStart() const { return static_cast<uint16_t>(sectors_ - perPage_); }
    uint16_t LowerControlPageStart() const { return static_cast<uint16_t>(sectors_ - 2 * perPage_); }
    uint16_t MapSectorLocation(unsigned mapIndex, unsigned copy) const;

    // Whether there is a data area, and addresses and map reach all of it.
    bool IsUsable() const;
    // For some sizes the second copy of the last map sectors falls on the backup page.
    bool MapOverlapsBackupPage() const;

private:
    uint16_t sectors_;
    uint16_t perPage_;
    uint16_t mapSectors_;
    uint16_t reserved_;
};

// The payload words of a control sector.
namespace V3Control {

inline constexpr unsigned kRoot = 0;
inline constexpr unsigned kUsedSlots = 1;
inline constexpr unsigned kListEnds = 2; // Head and tail of the directory, index, data and free lists.
inline constexpr unsigned kPendingRemoval = 123;
inline constexpr unsigned kFreeCount = 124;
inline constexpr unsigned kObsoleteHeads = 125; // Directory, index, data.

} // namespace V3Control

} // namespace KOS
