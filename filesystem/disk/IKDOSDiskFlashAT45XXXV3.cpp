// The V3 disk's sectors and ring. Rotation.cpp moves the pages.
#include "filesystem/disk/IKDOSDiskFlashAT45XXXV3.h"

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/disk/RotationSearch.h"

#include <algorithm>
#include <tuple>

namespace KOS {
namespace {

// With several sectors a page, this order never puts two consecutive copies into one page.
constexpr std::array<uint8_t, kRingSlots> kSuccessor = {4, 5, 6, 7, 1, 2, 3, 0};

} // namespace

// Reduced here because the stored number may be anything.
uint16_t IKDOSDiskFlashAT45XXXV3::RotationOffset(uint8_t area)
{
    Require(area <= kLastArea);
    return offsets_[area] % Store().GetAreaPageCount(area);
}

uint16_t IKDOSDiskFlashAT45XXXV3::MapRotatedPage(uint16_t page, uint8_t area)
{
    const unsigned offset = RotationOffset(area);
    if (offset == 0)
        return page;
    const unsigned first = Store().GetAreaFirstPage(area);
    return static_cast<uint16_t>(first + (page + offset - first) % Store().GetAreaPageCount(area));
}

// A refresh keeps every page where it is, so only a write has to wait for it. The writes that the refresh makes itself
// count in its pass, and so do those made while the backup is switched off: a mount may then be copying the backup page
// over a torn page beside a change, and the pass could hold its pages only in area 0, where no mount that follows the
// format finds them.
Result<uint16_t> IKDOSDiskFlashAT45XXXV3::PhysicalPage(uint16_t page, uint8_t area, Access access)
{
    const bool waitsForRefresh =
        access == Access::Write && !ownWrites_ && (SectorsPerPage() == 1 || IsBackupBeforeWrite());
    if (!cursor_.IsIdle() && cursor_.area == area && area != kTableArea && (IsRotating() || waitsForRefresh))
        KOS_TRY(FinishArea());
    return MapRotatedPage(page, area);
}

Status IKDOSDiskFlashAT45XXXV3::ReadSector(uint16_t sector, uint8_t* buffer, uint16_t size)
{
    Result<SectorPlace> place = SectorPlace::Of(Storage(), sector, size);
    KOS_TRY(SetLastError(place.Error()));
    const Result<uint16_t> page = PhysicalPage(place->page, place->area, Access::Read);
    KOS_TRY(SetLastError(page.Error()));
    place->page = *page;
    return SetLastError(pages_.Read(Store(), *place, buffer));
}

Status IKDOSDiskFlashAT45XXXV3::WriteSector(uint16_t sector, const uint8_t* buffer, uint16_t size)
{
    return Write(sector, buffer, size, {});
}

Status IKDOSDiskFlashAT45XXXV3::WriteWholePage(uint16_t page, std::span<const uint8_t> bytes,
                                               std::span<const uint8_t> present)
{
    Require(bytes.size() == PageSize() && present.size() == PageSize());
    return Write(page, bytes.data(), PageSize(), present);
}

Status IKDOSDiskFlashAT45XXXV3::Write(uint16_t sector, const uint8_t* buffer, uint16_t size,
                                      std::span<const uint8_t> present)
{
    Result<SectorPlace> place = SectorPlace::Of(Storage(), sector, size);
    KOS_TRY(SetLastError(place.Error()));
    const uint8_t area = place->area;
    const Result<uint16_t> backup = PhysicalBackupPage(place->page);
    KOS_TRY(SetLastError(backup.Error()));
    const Result<uint16_t> page = PhysicalPage(place->page, area, Access::Write);
    KOS_TRY(SetLastError(page.Error()));
    place->page = *page;
    // Also where the write fails: it may have reached the page all the same.
    ForgetSeen(sector, size);
    KOS_TRY(SetLastError(pages_.Write(Store(), *place, buffer, *backup, present)));

    // Both programs are in, and counted. A treatment that they make due and that cannot start now leaves its area
    // flagged and due, so the next write into the area or the next maintenance step starts it again.
    if (*backup != SectorPages::kNoBackup)
        std::ignore = TreatIfDue(AreaOfPage(Store(), *backup));
    std::ignore = TreatIfDue(area);
    return SetLastError(Status::Ok);
}

// The counts on the flash stay ahead of the programs, so that a pulled cable loses none: a ring copy is written before
// the first program that the newest would not cover, and it covers the next `kReservedPrograms` of the area.
Status IKDOSDiskFlashAT45XXXV3::StoreRoomFor(std::span<const uint16_t> pages)
{
    AreaWords programs{};
    for (const uint16_t page : pages)
        ++programs[AreaOfPage(Store(), page)];
    const AreaWords before = wear_.Reserves();
    bool covered = true;
    for (uint8_t area = 1; area <= kLastArea; ++area) {
        if (programs[area] != 0 && !wear_.Covers(area, programs[area])) {
            wear_.Reserve(area, kReservedPrograms);
            covered = false;
        }
    }
    if (covered)
        return Status::Ok;
    const Status stored = WriteRing(Table());
    // A copy that may not have arrived covers nothing. Its write may have put a torn page back first, which counts.
    if (stored != Status::Ok)
        wear_.TakeBackReserves(before);
    return stored;
}

// A page written past the sectors, a raw page for one, is a program of its area like any other.
Status IKDOSDiskFlashAT45XXXV3::CountPhysicalProgram(uint16_t page)
{
    KOS_TRY(StoreRoomFor(std::span(&page, 1)));
    wear_.Increment(AreaOfPage(Store(), page));
    return Status::Ok;
}

void IKDOSDiskFlashAT45XXXV3::TreatAfterPhysicalProgram(uint16_t page)
{
    std::ignore = TreatIfDue(AreaOfPage(Store(), page));
}

Result<uint16_t> IKDOSDiskFlashAT45XXXV3::PhysicalBackupPage(uint16_t page)
{
    if (page < kTableAreaPages || SectorsPerPage() == 1 || !IsBackupBeforeWrite())
        return SectorPages::kNoBackup;
    const Result<uint16_t> backup = FindPartitionBackupPage(page);
    if (!backup || *backup == SectorPages::kNoBackup)
        return backup;
    if (*backup < kTableAreaPages || *backup >= PageCount())
        return Status::OutOfRange;
    return PhysicalPage(*backup, AreaOfPage(Store(), *backup), Access::Write);
}

Result<uint16_t> IKDOSDiskFlashAT45XXXV3::FindPartitionBackupPage(uint16_t page)
{
    for (const std::unique_ptr<CKPartition>& partition : Partitions()) {
        if (partition->Descriptor().HoldsPage(page)) {
            (void)SetLastError(Status::Ok);
            return partition->Descriptor().backupPage;
        }
    }
    return SetLastError(Partitions().size() < Table().Count() ? Status::BadArgument : Status::NotFound);
}

Status IKDOSDiskFlashAT45XXXV3::LoadPartitionTable(PartitionTable& table)
{
    const Result<Sector> copy = LoadNewestCopy();
    KOS_TRY(copy);
    wear_.Load(RingWear::GetCounters(RingLayout::V3, *copy));
    offsets_ = RingWear::GetRotationOffsets(*copy);
    cursor_ = {};
    refreshing_ = false;
    // Even with a bad entry in the table: the partitions in front of it will be used, and need their mapping.
    const Status decoded = AdoptCopy(RingLayout::V3, table, *copy);
    KOS_TRY(SetLastError(RestoreHeldPage()));
    KOS_TRY(SetLastError(CompleteRotation(RingWear::GetRotatingArea(*copy))));
    return SetLastError(decoded);
}

Status IKDOSDiskFlashAT45XXXV3::SavePartitionTable(const PartitionTable& table)
{
    KOS_TRY(Flush());
    return SetLastError(WriteRing(table));
}

// Touches nothing but the ring, so that a rotation can call it from inside any read or write.
Status IKDOSDiskFlashAT45XXXV3::WriteRing(const PartitionTable& table, bool evenIfStored)
{
    Sector copy = ComposeCopy(table);
    RingWear::SetCounters(RingLayout::V3, copy, CountersToStore());
    RingWear::SetRotationOffsets(copy, offsets_);
    RingWear::SetRotatingArea(copy, IsRotating() ? cursor_.area : kNoArea);

    const Result<bool> stored = ownWrites_ || evenIfStored ? Result<bool>(false) : IsStored(copy);
    KOS_TRY(stored);
    if (!*stored)
        return StoreCopy(NextRingSlot(), copy);
    currentCopy_ = kSuccessor[currentCopy_ % kRingSlots];
    ++tableSequence_;
    return Status::Ok;
}

// The meter's own software rotates an area whose count it finds at the threshold. During a refresh in place the count
// of its area rests with the pass: a load that finds the pass's record goes on with it and counts from the record, and
// one that does not finds the area due. An area that is due with the maintenance switch on is treated at its next
// program or step, and a load that finds it due does the same. So the ring holds no more for either than the meter
// leaves alone. With the switch off a due area waits for as long as its count allows, and the ring holds the count.
AreaWords IKDOSDiskFlashAT45XXXV3::CountersToStore()
{
    AreaWords counters = wear_.ToStore();
    const bool treatedAtOnce = CKDOS::Instance().IsMaintenanceEnabled();
    for (uint8_t area = 1; area <= kLastArea; ++area) {
        const bool refreshed = refreshing_ && !cursor_.IsIdle() && cursor_.area == area;
        if (refreshed || (treatedAtOnce && wear_.Counters()[area] >= DueCount(area)))
            counters[area] = std::min(counters[area], AreaWear::kLastQuietCount);
    }
    return counters;
}

// Passes over the page of the newest copy, which must outlast a torn write, over the spare while it is in use, and over
// a slot whose record a load goes on from until a copy has replaced it.
uint8_t IKDOSDiskFlashAT45XXXV3::NextRingSlot()
{
    return RingSlotAfter(currentCopy_);
}

uint8_t IKDOSDiskFlashAT45XXXV3::RingSlotAfter(uint8_t start)
{
    for (uint8_t slot = kSuccessor[start % kRingSlots];; slot = kSuccessor[slot]) {
        const auto page = static_cast<uint16_t>(slot / SectorsPerPage());
        if (!HoldsNewestCopy(page) && (page != kSparePage || !SpareIsHeld()) && slot != keptSlot_)
            return slot;
    }
}

} // namespace KOS
