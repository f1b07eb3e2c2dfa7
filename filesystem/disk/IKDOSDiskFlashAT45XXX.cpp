#include "filesystem/disk/IKDOSDiskFlashAT45XXX.h"

namespace KOS {
namespace {

constexpr unsigned kRingStride = 5;

} // namespace

Status IKDOSDiskFlashAT45XXX::ReadSector(uint16_t sector, uint8_t* buffer, uint16_t size)
{
    const Result<SectorPlace> place = SectorPlace::Of(Storage(), sector, size);
    return SetLastError(place ? pages_.Read(Store(), *place, buffer) : place.Error());
}

Status IKDOSDiskFlashAT45XXX::WriteSector(uint16_t sector, const uint8_t* buffer, uint16_t size)
{
    const Result<SectorPlace> place = SectorPlace::Of(Storage(), sector, size);
    KOS_TRY(SetLastError(place.Error()));
    if (cursor_.area == place->area) {
        while (MaintenanceStep()) {
        }
        KOS_TRY(GetLastError());
    }
    ForgetSeen(sector, size);
    KOS_TRY(SetLastError(pages_.Write(Store(), *place, buffer, SectorPages::kNoBackup)));
    CountSectorWrite(static_cast<uint16_t>(place->page * SectorsPerPage()));
    return Status::Ok;
}

void IKDOSDiskFlashAT45XXX::CountSectorWrite(uint16_t sector)
{
    const uint8_t area = AreaOfSector(sector);
    wear_.Increment(area);
    if (!(area == kTableArea ? wear_.CountTableWrite(tableSequence_) : wear_.IsWorn(area)))
        return;
    FlagArea(area);
    if (cursor_.IsIdle())
        // Here a start only places the cursor, which cannot fail.
        (void)StartAreaRefresh(area);
}

Status IKDOSDiskFlashAT45XXX::StartAreaRefresh(uint8_t area)
{
    cursor_ = RefreshCursor::AtStartOf(Store(), area);
    return Status::Ok;
}

bool IKDOSDiskFlashAT45XXX::CheckWear()
{
    wear_.FlagWornAreas(Store());
    return true;
}

Status IKDOSDiskFlashAT45XXX::LoadPartitionTable(PartitionTable& table)
{
    const Result<Sector> copy = LoadNewestCopy();
    KOS_TRY(copy);
    wear_.Load(RingWear::GetCounters(RingLayout::V1, *copy));
    return AdoptCopy(RingLayout::V1, table, *copy);
}

// The copy comes last, since its entries describe the sectors that are still dirty.
Status IKDOSDiskFlashAT45XXX::SavePartitionTable(const PartitionTable& table)
{
    KOS_TRY(Flush());
    Sector copy = ComposeCopy(table);
    RingWear::SetCounters(RingLayout::V1, copy, wear_.Counters());
    return StoreCopy((currentCopy_ + kRingStride) % kRingSlots, copy);
}

} // namespace KOS
