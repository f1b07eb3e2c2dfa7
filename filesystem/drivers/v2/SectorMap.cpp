// The working map is the copy whose sectors the current control sector lists.

#include "filesystem/drivers/v2/CKFileSystemDataFlashV2.h"

namespace KOS {

// Reads a reserved sector that should be sound at this point. A checksum that does not match
// becomes Inconsistent, while other errors are passed on as they are.
HeldSector CKFileSystemDataFlashV2::CheckReservedSector(CKPartition& partition, uint16_t sector, SectorRole role)
{
    HeldSector held = ReadReserved(partition, sector, role);
    if (held.Error() == Status::ChecksumMismatch)
        return Status::Inconsistent;
    return held;
}

// The result is a physical place, taken from the payload word of the current control sector that
// has the map sector's index. MoveMapSector changes that word, so the place is read anew for each
// use.
Result<uint16_t> CKFileSystemDataFlashV2::MapSectorPlace(CKPartition& partition, uint16_t mapIndex)
{
    const HeldSector control = CheckReservedSector(partition, CurrentControlSector(partition), SectorRole::Control);
    KOS_TRY(control);
    return PayloadWords::Get(*control, mapIndex);
}

HeldSector CKFileSystemDataFlashV2::MapSectorOf(CKPartition& partition, uint16_t logical)
{
    const Result<uint16_t> place = MapSectorPlace(partition, MapIndexOf(logical));
    KOS_TRY(place);
    return CheckReservedSector(partition, *place, SectorRole::Map);
}

Result<uint16_t> CKFileSystemDataFlashV2::ReadMapEntry(CKPartition& partition, uint16_t logical)
{
    const HeldSector map = MapSectorOf(partition, logical);
    KOS_TRY(map);
    // The remainder picks the entry within its map sector: if a sector held 100 entries, logical
    // 250 would be entry 50.
    const uint16_t physical = PayloadWords::Get(*map, logical % kEntriesPerMapSector);
    // An entry that points past the partition is refused here, before it can be cached or used as
    // a place.
    if (physical >= partition.SectorCount())
        return Status::Inconsistent;
    return physical;
}

// Asks the cache first and reads the map only on a miss. Failed reads are not cached, so the next
// call tries the flash again.
Result<uint16_t> CKFileSystemDataFlashV2::LookUp(CKPartition& partition, uint16_t logical)
{
    State& state = StateOf(partition);
    if (logical >= state.dataSectors)
        return Status::Inconsistent;
    if (uint16_t cached = 0; state.addressCache.Get(logical, cached))
        return cached;
    const Result<uint16_t> physical = ReadMapEntry(partition, logical);
    if (physical)
        state.addressCache.Put(logical, *physical);
    return physical;
}

// Changes the working map only. The other copy keeps its old entry until SyncMaps runs, which is
// what a rollback relies on.
Status CKFileSystemDataFlashV2::SetMapEntry(CKPartition& partition, uint16_t logical, uint16_t physical)
{
    HeldSector map = MapSectorOf(partition, logical);
    KOS_TRY(map);
    map->header.SetGeneration(partition.Descriptor().generation);
    PayloadWords::Set(*map, logical % kEntriesPerMapSector, physical);
    // CommitMaps moves the map sectors marked here and SyncMaps copies them, so a change without
    // its mark would not reach the other copy.
    StateOf(partition).changedMaps.Set(MapIndexOf(logical));
    // LookUp trusts the cache before the map, so the two must change together.
    StateOf(partition).addressCache.Put(logical, physical);
    return MarkSectorDirty(partition, std::move(map));
}

// Gives two logical sectors each other's places. With 12 at place 40 and 30 at place 75, the call
// (12, 30, 75, 40) leaves 12 at 75 and 30 at 40.
Status CKFileSystemDataFlashV2::SwapMapEntries(CKPartition& partition, uint16_t a, uint16_t b, uint16_t forA,
                                               uint16_t forB)
{
    KOS_TRY(SetMapEntry(partition, a, forA));
    return SetMapEntry(partition, b, forB);
}

Status CKFileSystemDataFlashV2::CopyMapSector(CKPartition& partition, uint16_t destination, uint16_t source,
                                              uint16_t generation)
{
    const HeldSector from = ReadReserved(partition, source, SectorRole::Map);
    KOS_TRY(from);
    HeldSector to = NewPhysical(partition, destination);
    KOS_TRY(to);
    *to = *from;
    // The whole sector was copied, header included, so it still carries the source's generation.
    // It must take that of the map copy it now belongs to.
    to->header.SetGeneration(generation);
    return MarkSectorDirty(partition, std::move(to));
}

// The working map over the other copy: the sectors that have changed, or all when it is not known which.
Status CKFileSystemDataFlashV2::SyncMaps(CKPartition& partition)
{
    // A cut may have damaged the other control sector's payload; the places it lists are all there is.
    HeldSector target = ReadPhysical(partition, GetControlSectors(partition).other);
    if (!target.HasBytes())
        return target.Error();
    BitSet& changed = StateOf(partition).changedMaps;
    // An empty set does not prove that the copies agree: after a mount there is no record of what
    // a cut transaction changed. It is therefore taken to mean every map sector.
    if (changed.FindNext(-1, true) < 0)
        changed.SetAll();

    for (uint16_t mapIndex = 0; mapIndex < kMaxMapSectors; ++mapIndex) {
        const uint16_t destination = PayloadWords::Get(*target, mapIndex);
        // The list of places ends at the first unused word.
        if (destination == PayloadWords::kUnused)
            break;
        if (!changed.Test(mapIndex))
            continue;
        const Result<uint16_t> source = MapSectorPlace(partition, mapIndex);
        KOS_TRY(source);
        KOS_TRY(CopyMapSector(partition, destination, *source, target->header.Generation()));
    }
    // ReleaseLogged requires this set to be empty, so it may run only after the copying.
    changed.ClearAll();
    for (unsigned word = kMaxMapSectors; word < PayloadWords::kCount; ++word)
        PayloadWords::Set(*target, word, PayloadWords::kUnused);
    // Written whole from here on, so it is sound again.
    ClearDamage(target);
    // This only marks the sector dirty. RollBack flushes right afterwards, and FinishCommit does
    // so through SaveDescriptor.
    return MarkSectorDirty(partition, std::move(target));
}

} // namespace KOS
