// A map sector gone bad in both copies: which ones are, and the free list made beside them. Nobody knows what such a
// sector maps, so a list that passes a sector it maps cannot be followed past it.

#include "filesystem/core/CKDOS.h"
#include "filesystem/drivers/common/ListWalk.h"
#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"
#include "filesystem/format/LoopGuard.h"

#include <vector>

namespace KOS {

bool CKFileSystemDataFlashV3::IsDeadMapSector(CKPartition& partition, uint16_t mapIndex)
{
    for (const MapCopy copy : {MapCopy::Working, MapCopy::Committed}) {
        const HeldSector map = ReadPhysical(partition, MapSectorLocation(partition, mapIndex, copy));
        if (map && map->header.HasRole(SectorRole::Map))
            return false;
        if (!map.HasBytes() && !IsDamage(map.Error()))
            return false;
    }
    return true;
}

// A logical sector that a map sector dead in both copies maps can be neither read nor written again.
bool CKFileSystemDataFlashV3::IsOutOfReach(CKPartition& partition, uint16_t sector, Status read)
{
    return read == Status::Inconsistent && sector < StateOf(partition).dataSectors &&
           IsDeadMapSector(partition, MapIndexOf(sector));
}

// A free list that runs into dead map sectors from both ends still holds the sectors between them, which only a list
// made anew reaches. The change that is just open has taken nothing yet, so the free sectors are what no list holds.
Status CKFileSystemDataFlashV3::RelinkFreeListBesideDeadMaps(CKPartition& partition)
{
    if (IsListEmpty(partition.Descriptor().freeList, SectorType::Free))
        return Status::Ok;
    if (const Status end = FreeEndToTake(partition).Error(); end != Status::NoSpace)
        return end;
    const uint16_t mapSectors = StateOf(partition).layout.MapSectors();
    BitSet dead(mapSectors, true);
    for (uint16_t mapIndex = 0; mapIndex < mapSectors; ++mapIndex) {
        if (IsDeadMapSector(partition, mapIndex))
            dead.Set(mapIndex);
    }
    const MaintenancePause pause;
    return RebuildFreeListBesideDeadMaps(partition, dead, {});
}

// The free sectors that the change being rolled back took, as the working copy of a map sector that it wrote tells
// them apart: one whose entry it changed without a relocation mark holds the committed contents of a copied sector,
// and one that it marked without moving was handed out as a new sector.
Status CKFileSystemDataFlashV3::FindBorrowedSectors(CKPartition& partition, uint16_t mapIndex, const Sector& committed,
                                                    std::vector<uint16_t>& borrowed)
{
    const HeldSector working = ReadPhysical(partition, MapSectorLocation(partition, mapIndex, MapCopy::Working));
    KOS_TRY(UnlessDamage(working.Error()));
    if (!working || !working->header.HasRole(SectorRole::Map) ||
        working->header.Generation() != partition.Descriptor().generation)
        return Status::Ok;
    const uint16_t dataSectors = StateOf(partition).dataSectors;
    for (unsigned word = 0; word < kEntriesPerMapSector; ++word) {
        const auto logical = static_cast<uint16_t>(mapIndex * kEntriesPerMapSector + word);
        if (logical >= dataSectors)
            break;
        const uint16_t entry = PayloadWords::Get(*working, word);
        const bool moved = (entry & kPhysicalMask) != (PayloadWords::Get(committed, word) & kPhysicalMask);
        if (moved != ((entry & kRelocated) != 0))
            borrowed.push_back(logical);
    }
    return Status::Ok;
}

// Marks the members that the links reach from one end of a list; false where the walk stops before the other end.
Result<bool> CKFileSystemDataFlashV3::MarkFromOneEnd(CKPartition& partition, const BitSet& dead, ListEnds walk,
                                                     bool forward, BitSet& used)
{
    const uint16_t dataSectors = StateOf(partition).dataSectors;
    LoopGuard guard;
    for (SlotAddress address = walk.head; !guard.Revisits(address);) {
        const uint16_t logical = address.Sector();
        if (logical >= dataSectors || dead.Test(MapIndexOf(logical)))
            return false;
        const HeldSector member = ReadLogicalSector(partition, logical);
        KOS_TRY(UnlessDamage(member.Error()));
        if (!member.HasBytes())
            return false;
        used.Set(logical);
        if (logical == walk.tail.Sector())
            return true;
        address = forward ? member->header.NextLink() : member->header.PrevLink();
    }
    return false;
}

// Marks the members of the used lists, each walked from its head and, where that stops, from its tail; true when one
// of them could not be walked whole.
Result<bool> CKFileSystemDataFlashV3::MarkListsBesideDeadMaps(CKPartition& partition, const BitSet& dead, BitSet& used)
{
    bool broken = false;
    for (const SectorType list : kUsedLists) {
        const ListEnds ends = GetListEnds(partition.Descriptor(), list);
        if (IsListEmpty(ends, list))
            continue;
        const Result<bool> whole = MarkFromOneEnd(partition, dead, ends, true, used);
        KOS_TRY(whole);
        if (*whole)
            continue;
        broken = true;
        KOS_TRY(MarkFromOneEnd(partition, dead, {ends.tail, ends.head}, false, used));
    }
    return broken;
}

// A sector that no walk reached may be a member between two dead map sectors' members, unless it is free by its type
// or the change took it from the free list.
Status CKFileSystemDataFlashV3::MarkUnreachedUnlessFree(CKPartition& partition, const std::vector<uint16_t>& borrowed,
                                                        BitSet& used)
{
    const uint16_t dataSectors = StateOf(partition).dataSectors;
    BitSet taken(dataSectors, true);
    for (const uint16_t logical : borrowed)
        taken.Set(logical);
    for (uint16_t logical = 1; logical < dataSectors; ++logical) {
        if (used.Test(logical) || taken.Test(logical))
            continue;
        const HeldSector sector = ReadLogicalSector(partition, logical);
        KOS_TRY(UnlessDamage(sector.Error()));
        if (!sector.HasBytes() || sector->header.Type() != SectorType::Free)
            used.Set(logical);
    }
    return Status::Ok;
}

// A list that passes a sector whose map sector is dead cannot be followed past it. It is walked from both ends, and a
// sector that neither walk reaches stays out of the free list unless it is free by its type or the change being rolled
// back or completed took it from there: it may be a member between two dead ones. What the dead map sectors map stays
// out too.
Status CKFileSystemDataFlashV3::RebuildFreeListBesideDeadMaps(CKPartition& partition, const BitSet& dead,
                                                              const std::vector<uint16_t>& borrowed)
{
    const uint16_t dataSectors = StateOf(partition).dataSectors;
    BitSet used(dataSectors, true);
    for (uint16_t logical = 0; logical < dataSectors; ++logical) {
        if (dead.Test(MapIndexOf(logical)))
            used.Set(logical);
    }
    const Result<bool> broken = MarkListsBesideDeadMaps(partition, dead, used);
    KOS_TRY(broken);
    // The root sector is a member of the directory list wherever it lies in it: a walk from end to end meets it, and
    // one that stops at a dead map sector need not.
    if (!*broken && !used.Test(kRootAddress.Sector()))
        return Status::Inconsistent;
    used.Set(kRootAddress.Sector());
    if (*broken)
        KOS_TRY(MarkUnreachedUnlessFree(partition, borrowed, used));
    return WriteFreeList(partition, used);
}

} // namespace KOS
