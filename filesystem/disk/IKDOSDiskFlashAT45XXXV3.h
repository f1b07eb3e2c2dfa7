#pragma once

#include "filesystem/disk/AT45Disk.h"
#include "filesystem/disk/IKDOSDiskV3.h"

namespace KOS {

class CKPartition;

// Set for as long as it lives.
class RaisedFlag {
public:
    explicit RaisedFlag(bool& flag) : flag_(flag) { flag_ = true; }
    RaisedFlag(const RaisedFlag&) = delete;
    RaisedFlag& operator=(const RaisedFlag&) = delete;
    ~RaisedFlag() { flag_ = false; }

private:
    bool& flag_;
};

// The V3 disk on an AT45 chip. It spreads the wear of an erase area by moving all its pages down by one, and keeps for
// each area the offset between the page numbers of the file systems and those of the chip. An area that cannot be
// rotated safely is refreshed in place instead: each page that verifies is programmed again with its own contents.
//
// From the ring copy that records a rotation to the one that closes it, the area has no valid mapping. Every access
// to it finishes the rotation first, or fails with the status of the step that failed. Every write into an area under
// refresh finishes the refresh first.
//
// The counter of an area is never below the programs that its oldest page holding data has seen since its own, and
// the counter in the ring's newest copy never below the counter.
class IKDOSDiskFlashAT45XXXV3 : public AT45Disk<IKDOSDiskV3> {
public:
    explicit IKDOSDiskFlashAT45XXXV3(uint8_t letter) : AT45Disk(letter)
    {
        pages_.CountProgramsIn(wear_);
        pages_.MakeRoomWith([this](std::span<const uint16_t> pages) { return StoreRoomFor(pages); });
    }

    Status ReadSector(uint16_t sector, uint8_t* buffer, uint16_t size) override;
    // The answer is about the sector alone. When the treatment that the write makes due cannot start, the area stays
    // flagged and due for the next occasion.
    Status WriteSector(uint16_t sector, const uint8_t* buffer, uint16_t size) override;
    Status WriteWholePage(uint16_t page, std::span<const uint8_t> bytes, std::span<const uint8_t> present) override;
    // Completes a rotation that was interrupted, and puts back a page whose refresh was cut off.
    Status LoadPartitionTable(PartitionTable& table) override;
    // Writes no copy when the newest says the same.
    Status SavePartitionTable(const PartitionTable& table) override;
    uint16_t AreaRotation(uint16_t sector) override { return RotationOffset(AreaOfSector(sector)); }

    void ReleaseReserves() override { wear_.ReleaseReserves(); }
    bool FlagWornAreas() override;
    bool RotationStep(bool resume) override;
    // Flushes and empties the cache and records the rotation in the ring. An area whose rotation could not be resumed
    // after a cut is refreshed in place instead.
    Status StartAreaRefresh(uint8_t area) override;
    // A program of a page in the sector's area.
    Status CountSectorWrite(uint16_t sector) { return CountProgram(AreaOfSector(sector)); }
    Status CountProgram(uint8_t area);
    // After a program that has been counted already.
    Status TreatIfDue(uint8_t area);
    // Early enough that neither what the start writes back nor the treatment itself takes a page past the age limit,
    // the copies that a refresh in place holds in the area's own backup pages included.
    uint16_t DueCount(uint8_t area);
    uint16_t DueCount(uint8_t area, bool holdsBackupPage);
    bool IsAreaDue(uint8_t area)
    {
        return !ownWrites_ && area != kTableArea && wear_.Counters()[area] >= DueCount(area);
    }
    // Whether a due area's treatment has to start now, whatever the maintenance switch says.
    bool CannotWait(uint8_t area);

    uint16_t MapRotatedPage(uint16_t page, uint8_t area);
    // 0 when the page's partition has none; `NotFound` outside the partitions.
    Result<uint16_t> FindPartitionBackupPage(uint16_t page);

private:
    enum class Access { Read, Write };

    // Programs of an area that a ring copy makes room for ahead of them.
    static constexpr unsigned kReservedPrograms = 256;

    uint16_t RotationOffset(uint8_t area);
    bool IsRotating() const { return !cursor_.IsIdle() && cursor_.area != kTableArea && !refreshing_; }
    // By a rotation, and by writes of the disk's own, among which a rotation's start and close.
    bool SpareIsHeld() const { return ownWrites_ || IsRotating(); }
    Result<uint16_t> PhysicalPage(uint16_t page, uint8_t area, Access access);
    Result<uint16_t> PhysicalBackupPage(uint16_t page);
    // `present`, when given, is what the page holds now, whole.
    Status Write(uint16_t sector, const uint8_t* buffer, uint16_t size, std::span<const uint8_t> present);
    // For one program of each page.
    Status StoreRoomFor(std::span<const uint16_t> pages);
    Status CountPhysicalProgram(uint16_t page) override;
    void TreatAfterPhysicalProgram(uint16_t page) override;

    Status WriteRing(const PartitionTable& table, bool evenIfStored = false);
    AreaWords CountersToStore();
    uint8_t NextRingSlot();
    uint8_t RingSlotAfter(uint8_t slot);

    Status RecordRotation(const RefreshCursor& start);
    Status EraseSpare();
    Status TreatPage() override;
    Status CloseArea() override;
    Status CompleteRotation(uint16_t area);

    // Refresh.cpp
    Status RefreshPage(uint16_t page);
    // The backup page of the partition that holds the physical page, where a mount restores a torn page from;
    // `kNoPage` when the page goes to area 0 instead.
    uint16_t HoldingPageOf(uint16_t page);
    // The partition that holds the physical page, by the number that its area's rotation gives the page; null when
    // none does.
    CKPartition* PartitionOfPage(uint16_t page);
    // Where the page's bytes go before it is programmed again: its partition's backup page, with a change shown on
    // the flash where the partition's guard can protect the page, or `kNoPage` for area 0, with no change of the
    // refresh's own shown.
    Result<uint16_t> PrepareHolding(uint16_t page, bool intact);
    // The guard's answer, asked once a pass.
    bool CanProtect(const CKPartition& partition, RewriteGuard& guard);
    bool HasRoomToHoldIn(uint16_t holding);
    // A program of the pass's page: the first one starts the count that the close leaves.
    void CountPassProgram();
    unsigned ProgramsSinceFirst();
    void StartPassCount()
    {
        counterAtFirst_.reset();
        pagePrograms_ = programsBeforeCut_ = 0;
        guardsAsked_ = guardsThatCannot_ = 0;
    }
    // Of every partition that has handed one.
    Status CloseGuards();
    bool HoldsOwnBackupPage(uint8_t area);
    // The ring's newest copy is to cover the programs that holding the pages from `from` on makes outside area 0.
    bool ReserveHoldingRoom(uint16_t from);
    Status HoldPage(uint16_t page, uint16_t holding, const std::vector<uint8_t>& contents);
    Status WriteRecord(const Sector& record);
    // With several sectors a page: where the records take turns, behind the ring.
    uint16_t RecordPage(unsigned turn);
    Status EraseRecordsBehindRing();
    Result<std::optional<Sector>> FindLatestRecord();
    Status CloseRefresh();
    Status RefreshRingPages();
    // After a cut of a pass: puts back the page that its latest record names and goes on with the pass from there.
    Status RestoreHeldPage();
    Status PutBackHeldBytes(const Sector& record, uint16_t page, uint16_t holding);
    Status GoOnWithPass(const Sector& record, uint16_t counterAtLoad, uint8_t recordSlot);
    Status Program(uint16_t page, const uint8_t* contents);

    AreaWords offsets_{};
    // Up while the disk writes on its own account: a treatment being started or closed, or a guard opening or closing
    // its change. Those writes are counted, but start no treatment and wait for none; a ring copy is written even when
    // the newest says the same, and passes over the spare, which a rotation being started or closed holds.
    bool ownWrites_ = false;
    bool lastPageMoved_ = false; // The last step is between its two copies, and the first must not be repeated.
    bool refreshing_ = false;    // The cursor's area is refreshed in place, not rotated.
    // The pass has held a page, or goes on from a record after a cut: its close retires the records and rewrites the
    // ring pages that the holding and the records aged.
    bool heldAPage_ = false;
    bool roomToReserve_ = false; // A load went on with the pass, and its next step makes room for the holding copies.
    std::optional<uint16_t> counterAtFirst_; // The area's counter when the pass programmed its first page.
    // The programs of the pass that the area's counter leaves out: those of its pages after the first, which go past
    // the counter,
    unsigned pagePrograms_ = 0;
    // and after a load that goes on with the pass, those that it had counted before the cut, which its record carries,
    // with the record's page's own.
    unsigned programsBeforeCut_ = 0;
    uint8_t guardsAsked_ = 0;       // Bit i: partition i's guard has been asked in this pass whether it can protect;
    uint8_t guardsThatCannot_ = 0;  // and cannot.
    uint16_t recordNumber_ = 0;     // Of the next record; records take turns between two places.
    uint8_t recordsBehindRing_ = 0; // Bit t: the place of turn t may hold a record.
    uint8_t keptSlot_ = kRingSlots; // A ring slot that no copy may take: its record is the only one left.
};

} // namespace KOS
