#pragma once

#include "filesystem/disk/AT45Disk.h"
#include "filesystem/disk/IKDOSDiskV3.h"

namespace KOS {

// The V3 disk on an AT45 chip. It spreads the wear of an erase area by moving all its pages down by one, and keeps for
// each area the offset between the page numbers of the file systems and those of the chip.
//
// From the ring copy that records a rotation to the one that closes it, the area has no valid mapping. Every access
// to it finishes the rotation first, or fails with the status of the step that failed.
class IKDOSDiskFlashAT45XXXV3 : public AT45Disk<IKDOSDiskV3> {
public:
    using AT45Disk::AT45Disk;

    Status ReadSector(uint16_t sector, uint8_t* buffer, uint16_t size) override;
    // The answer is about the sector alone. When the rotation that the write makes due cannot start, the area stays
    // flagged for the next occasion.
    Status WriteSector(uint16_t sector, const uint8_t* buffer, uint16_t size) override;
    // Completes a rotation that was interrupted.
    Status LoadPartitionTable(PartitionTable& table) override;
    // Writes no copy when the newest says the same.
    Status SavePartitionTable(const PartitionTable& table) override;
    uint16_t AreaRotation(uint16_t sector) override { return RotationOffset(AreaOfSector(sector)); }

    bool FlagWornAreas() override;
    bool RotationStep(bool resume) override;
    // Flushes and empties the cache and records the rotation in the ring. An area whose rotation could not be resumed
    // after a cut is left as it is, and its count starts again.
    Status StartAreaRefresh(uint8_t area) override;
    void CountSectorWrite(uint16_t sector);
    bool IsAreaWorn(uint8_t area) const { return !busy_ && wear_.IsWorn(area); }

    uint16_t MapRotatedPage(uint16_t page, uint8_t area);
    // 0 when the page's partition has none; `NotFound` outside the partitions.
    Result<uint16_t> FindPartitionBackupPage(uint16_t page);

private:
    uint16_t RotationOffset(uint8_t area);
    bool IsRotating() const { return !cursor_.IsIdle() && cursor_.area != kTableArea; }
    Result<uint16_t> PhysicalPage(uint16_t page, uint8_t area);
    Result<uint16_t> PhysicalBackupPage(uint16_t page);
    Status WriteMapped(SectorPlace place, const uint8_t* buffer);

    Status WriteRing(const PartitionTable& table);
    uint8_t NextRingSlot();

    Status RecordRotation(const RefreshCursor& start);
    Status EraseSpare();
    Status TreatPage() override;
    Status CloseArea() override;
    Status CompleteRotation(uint16_t area);

    AreaWords offsets_{};
    bool busy_ = false;          // A rotation is being started or closed: none may start, and the spare is in use.
    bool lastPageMoved_ = false; // The last step is between its two copies, and the first must not be repeated.
};

} // namespace KOS
