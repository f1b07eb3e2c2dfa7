// Copy-on-write. Each copy borrows a free sector, whose number then names the old contents; the log records these
// numbers, so that the commit can give them back.

#include "filesystem/drivers/v2/CKFileSystemDataFlashV2.h"

namespace KOS {
namespace {

// The free list keeps its last sector: linking a freed one behind it needs a tail that is still there.
Status CheckFreeSectorToSpare(const CKPartition& partition)
{
    // Equal ends mean that a single sector is left. NoSpace is an expected answer: RemoveEntry and
    // EmptyFile react to it by trying again with smaller steps.
    const ListEnds& free = partition.Descriptor().freeList;
    return free.head.Sector() == free.tail.Sector() ? Status::NoSpace : Status::Ok;
}

} // namespace

// Yields both numbers of the sector taken: the physical place to write to, and the logical number
// that is left over to name the old contents.
auto CKFileSystemDataFlashV2::BorrowFreeSector(CKPartition& partition) -> Result<FreeSectorPlace>
{
    KOS_TRY(CheckFreeSectorToSpare(partition));
    return PopFreeSector(partition);
}

// Writes a changed sector without touching its committed contents. Say logical 12 is at place 40
// and the borrowed sector is logical 30 at place 75: the new contents go to 75, the map then gives
// 12 at 75 and 30 at 40, and 30 is logged.
Status CKFileSystemDataFlashV2::ShadowWrite(CKPartition& partition, HeldSector sector)
{
    State& state = StateOf(partition);
    // Both numbers are taken now because Retarget changes the place and the handle is moved away
    // below.
    const uint16_t logical = sector.Cached().logicalSector;
    const uint16_t old = PhysicalSectorOf(partition, sector);
    // The marks are kept by physical place. In the example 75 is marked, so a second write of
    // logical 12 in the same transaction goes straight there and borrows nothing.
    if (state.shadowed.Test(old))
        return MarkSectorDirty(partition, std::move(sector));

    // When the sector is the free list's head itself, it keeps its place and is only logged.
    const Result<FreeSectorPlace> free = BorrowFreeSector(partition);
    KOS_TRY(free);
    Retarget(partition, sector, free->physical);
    KOS_TRY(MarkSectorDirty(partition, std::move(sector)));
    KOS_TRY(SwapMapEntries(partition, logical, free->logical, free->physical, old));
    state.shadowed.Assign(free->physical, true);
    return LogReleasedSector(partition, free->logical);
}

Status CKFileSystemDataFlashV2::StartLogSector(CKPartition& partition)
{
    auto& logs = StateOf(partition).modifiedBlocks;
    // Checked before borrowing, so that a full table does not cost a free sector.
    if (logs.IsFull())
        return Status::Inconsistent;
    const Result<FreeSectorPlace> free = BorrowFreeSector(partition);
    KOS_TRY(free);
    HeldSector log = NewPhysical(partition, free->physical);
    KOS_TRY(log);
    InitSector(*log, SectorType::Reserved, kNoLink, false);
    log->header.SetGeneration(partition.Descriptor().generation);
    log->header.SetRole(SectorRole::Log);
    KOS_TRY(MarkSectorDirty(partition, std::move(log)));
    // The log sector keeps its own map entry, and no log entry records it. Its two numbers are
    // kept here instead, and FreeLoggedSectors uses them to give it back.
    return logs.Add(logs.NextLogIndex(), free->physical, free->logical) ? Status::Ok : Status::Exists;
}

HeldSector CKFileSystemDataFlashV2::OpenLogSector(CKPartition& partition, uint16_t log)
{
    const std::optional<AddressPair> place = StateOf(partition).modifiedBlocks.Get(log);
    if (!place)
        return Status::NotSupported;
    HeldSector sector = CheckReservedSector(partition, place->first, SectorRole::Log);
    // StartLogSector stamps the generation of the open transaction, so a log sector with another
    // one does not belong to it and its entries must not be freed.
    if (sector && sector->header.Generation() != partition.Descriptor().generation)
        return Status::Inconsistent;
    return sector;
}

Status CKFileSystemDataFlashV2::LogReleasedSector(CKPartition& partition, uint16_t logical)
{
    auto& logs = StateOf(partition).modifiedBlocks;
    // Word 0 means that the next entry opens a new log sector, which must exist before
    // OpenLogSector looks for it.
    if (logs.NextWord() == 0)
        KOS_TRY(StartLogSector(partition));
    HeldSector log = OpenLogSector(partition, logs.NextLogIndex());
    KOS_TRY(log);
    PayloadWords::Set(*log, logs.NextWord(), logical);
    // Counted only after the word is set, since counting moves NextWord on.
    logs.CountEntry();
    return MarkSectorDirty(partition, std::move(log));
}

// Goes from the last word down to word 0 and skips unused ones, so a partly filled log needs no
// separate count. After a commit each number leads through the map to the old contents, such as 30
// to place 40.
Status CKFileSystemDataFlashV2::FreeLogEntries(CKPartition& partition, uint16_t log)
{
    const HeldSector sector = OpenLogSector(partition, log);
    KOS_TRY(sector);
    for (unsigned word = PayloadWords::kCount; word-- > 0;) {
        if (const uint16_t logical = PayloadWords::Get(*sector, word); logical != PayloadWords::kUnused)
            KOS_TRY(AppendToFreeList(partition, ReadLogicalSector(partition, logical), logical));
    }
    return Status::Ok;
}

Status CKFileSystemDataFlashV2::FreeLoggedSectors(CKPartition& partition)
{
    State& state = StateOf(partition);
    // Newest log first. The index starts one past the last log and is lowered before each use, so
    // log 0 is handled too.
    for (auto log = static_cast<uint16_t>(state.modifiedBlocks.LastLog() + 1); log-- > 0;) {
        KOS_TRY(FreeLogEntries(partition, log));
        // The log sector itself goes last, as its entries have to be read before it joins the free
        // list.
        KOS_TRY(AppendToFreeList(partition, OpenLogSector(partition, log), state.modifiedBlocks.Item(log).second));
    }
    // Both records describe the finished transaction only, and are dropped once everything in them
    // has been freed.
    state.modifiedBlocks.Reset();
    state.shadowed.Reset(0);
    return Status::Ok;
}

// A recovery has no log, and finds the free sectors by what is on no other list.
Status CKFileSystemDataFlashV2::ReleaseLogged(CKPartition& partition)
{
    const State& state = StateOf(partition);
    // Both callers run SyncMaps first, which clears these marks. Before that the two map copies
    // may name different places for the same sector.
    Require(state.changedMaps.FindNext(-1, true) < 0);
    if (!state.modifiedBlocks.IsEmpty())
        return FreeLoggedSectors(partition);
    KOS_TRY(RebuildFreeList(partition));
    return ClearUnusedControlWords(partition, PayloadWords::kCount);
}

// Unlike a borrowed sector, an allocated one stays in use, so its number is not logged here for
// the commit to give back.
Result<uint16_t> CKFileSystemDataFlashV2::AllocateSector(CKPartition& partition, SectorType type)
{
    KOS_TRY(CheckFreeSectorToSpare(partition));
    const Result<uint16_t> sector = TakeFreeHead(partition, WriteMode::CopyOnWrite, type);
    KOS_TRY(sector);
    const Result<uint16_t> physical = LookUp(partition, *sector);
    KOS_TRY(physical);
    // Marked before the sector is linked in, so that a later ShadowWrite of it finds the mark and
    // writes in place.
    StateOf(partition).shadowed.Assign(*physical, true);
    KOS_TRY(InsertInList(partition, WriteMode::CopyOnWrite, *sector, type, ListEnd::Head));
    CountUsedSectors(partition, 1);
    return sector;
}

// The counterpart of AllocateSector. The count of used sectors drops only once the sector has
// really been freed.
Status CKFileSystemDataFlashV2::RetireSector(CKPartition& partition, uint16_t sector, SectorType type)
{
    KOS_TRY(FreeSector(partition, sector, type));
    CountUsedSectors(partition, -1);
    return Status::Ok;
}

} // namespace KOS
