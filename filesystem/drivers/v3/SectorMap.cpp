// The two copies of the sector map, copy-on-write, and the copy of one map over the other that a commit or a roll-back
// makes.

#include "filesystem/core/CKDOS.h"
#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

#include <vector>

namespace KOS {
namespace {

// Whether the flash, read past the cache, holds `bytes` in the absolute sector `sector` already.
Result<bool> FlashHoldsSector(IKDOSDisk& disk, uint16_t sector, const Sector& bytes)
{
    Sector present;
    KOS_TRY(disk.ReadSector(sector, present.Bytes(), kSectorSize));
    disk.WaitReady();
    return present == bytes;
}

} // namespace

uint16_t CKFileSystemDataFlashV3::MapSectorLocation(const CKPartition& partition, uint16_t mapIndex, MapCopy copy)
{
    const unsigned working = partition.Descriptor().generation & 1U;
    return StateOf(partition).layout.MapSectorLocation(mapIndex, copy == MapCopy::Working ? working : 1 - working);
}

HeldSector CKFileSystemDataFlashV3::ReadMapSector(CKPartition& partition, uint16_t mapIndex, MapCopy copy)
{
    const uint16_t place = MapSectorLocation(partition, mapIndex, copy);
    HeldSector map = ReadPhysical(partition, place);
    const bool isMap = map.HasBytes() && map->header.HasRole(SectorRole::Map);
    if (map && isMap)
        return map;
    if (!IsDamage(map.Error()))
        return map ? Status::Inconsistent : map.Error();
    // The header lies outside what the checksum covers, so a damaged working copy may still tell when it last changed.
    // A write of the sector that a cut tore tells nothing, and the place holds a map sector all the same.
    const std::optional<uint16_t> damagedGeneration =
        isMap ? std::optional<uint16_t>(map->header.Generation()) : std::nullopt;
    if (map.HasBytes())
        ReleaseSector(partition, std::move(map));

    // A copy that has gone bad is rebuilt from its twin while the two hold the same map.
    const MapCopy twinCopy = copy == MapCopy::Working ? MapCopy::Committed : MapCopy::Working;
    HeldSector twin = ReadReserved(partition, MapSectorLocation(partition, mapIndex, twinCopy), SectorRole::Map);
    if (!twin)
        return DamageIsInconsistent(twin.Error());
    State& state = StateOf(partition);
    const bool working = copy == MapCopy::Working;
    if (!(working && state.copiedAhead.Test(mapIndex)) &&
        !MapCopiesAgree(partition, working ? damagedGeneration : twin->header.Generation()))
        return Status::Inconsistent;

    HeldSector rebuilt = NewPhysical(partition, place);
    KOS_TRY(rebuilt);
    *rebuilt = *twin;
    ReleaseSector(partition, std::move(twin));
    ResetRelocationFlags(*rebuilt);
    if (partition.CheckAccess(AccessMode::Write) != Status::Ok)
        return rebuilt;
    if (working && state.holdRebuilds) {
        rebuilt.ForgetUnlessDirty();
        state.heldRebuilds.Set(mapIndex);
        return rebuilt;
    }
    KOS_TRY(MarkSectorDirty(partition, std::move(rebuilt)));
    return ReadReserved(partition, place, SectorRole::Map);
}

bool CKFileSystemDataFlashV3::MapCopiesAgree(const CKPartition& partition, std::optional<uint16_t> workingGeneration)
{
    // A change stamps each working map sector that it touches with its own generation, and its commit copies them.
    // Whether anything was open at all is what the control sectors say, not the generation a recovery runs at.
    const State& state = StateOf(partition);
    if (!state.changing || !state.openGeneration)
        return true;
    return workingGeneration && *workingGeneration != *state.openGeneration;
}

auto CKFileSystemDataFlashV3::MapLookup(CKPartition& partition, uint16_t logical) -> Result<MapEntry>
{
    const State& state = StateOf(partition);
    if (logical >= state.dataSectors)
        return Status::Inconsistent;
    const HeldSector map = ReadMapSector(partition, MapIndexOf(logical), MapCopy::Working);
    KOS_TRY(map);

    const uint16_t entry = PayloadWords::Get(*map, logical % kEntriesPerMapSector);
    const uint16_t physical = entry & kPhysicalMask;
    if (physical >= state.dataSectors)
        return Status::Inconsistent;
    // In a map sector that this transaction has not touched, a mark is left over from an earlier one.
    return MapEntry{physical, (entry & kRelocated) != 0 && state.touchedMaps.Test(MapIndexOf(logical))};
}

Result<uint16_t> CKFileSystemDataFlashV3::PhysicalOf(CKPartition& partition, uint16_t logical)
{
    const Result<MapEntry> entry = MapLookup(partition, logical);
    KOS_TRY(entry);
    return entry->physical;
}

bool CKFileSystemDataFlashV3::HasRelocationMarks(const Sector& map)
{
    for (unsigned word = 0; word < kEntriesPerMapSector; ++word) {
        if (const uint16_t entry = PayloadWords::Get(map, word); entry != PayloadWords::kUnused && (entry & kRelocated))
            return true;
    }
    return false;
}

void CKFileSystemDataFlashV3::ResetRelocationFlags(Sector& map)
{
    for (unsigned word = 0; word < kEntriesPerMapSector; ++word) {
        if (const uint16_t entry = PayloadWords::Get(map, word); entry != PayloadWords::kUnused)
            PayloadWords::Set(map, word, entry & kPhysicalMask);
    }
}

Status CKFileSystemDataFlashV3::SetMapEntry(CKPartition& partition, uint16_t logical, MapEntry entry)
{
    const uint16_t mapIndex = MapIndexOf(logical);
    HeldSector map = ReadMapSector(partition, mapIndex, MapCopy::Working);
    KOS_TRY(map);
    BitSet& touched = StateOf(partition).touchedMaps;
    if (!touched.Test(mapIndex)) {
        ResetRelocationFlags(*map);
        KOS_TRY(SecureCommittedMapSector(partition, mapIndex));
    }
    touched.Set(mapIndex);

    map->header.SetGeneration(partition.Descriptor().generation);
    PayloadWords::Set(*map, logical % kEntriesPerMapSector, entry.physical | (entry.relocated ? kRelocated : 0U));
    return MarkSectorDirty(partition, std::move(map));
}

// Until a change first writes a map sector, its committed copy holds the same map. One that has gone bad is rebuilt
// then, and put on the flash at once: a roll-back after a cut needs it, and nothing can give it back once the working
// copy has changed.
Status CKFileSystemDataFlashV3::SecureCommittedMapSector(CKPartition& partition, uint16_t mapIndex)
{
    const uint16_t place = MapSectorLocation(partition, mapIndex, MapCopy::Committed);
    // A clean cached copy holds what the flash held when it was read, and the flash may have gone bad since.
    IKDOSDisk& disk = partition.Disk();
    const auto absolute = static_cast<uint16_t>(partition.FirstSector() + place);
    if (CachedSector* cached = disk.Cache() != nullptr ? disk.Cache()->TakeSector(disk.Letter(), absolute) : nullptr) {
        HeldSector held(*disk.Cache(), *cached);
        if (cached->dirty || cached->damaged)
            return Status::Ok;
        const Result<bool> onFlash = FlashHoldsSector(disk, absolute, *held);
        KOS_TRY(onFlash);
        return *onFlash ? Status::Ok : WriteSectorThrough(partition, std::move(held));
    }
    const Status read = ReadPhysical(partition, place).Error();
    if (!IsDamage(read))
        return read;
    HeldSector rebuilt = ReadMapSector(partition, mapIndex, MapCopy::Committed);
    KOS_TRY(rebuilt);
    return WriteSectorThrough(partition, std::move(rebuilt));
}

// While the two copies hold the same map, each that has gone bad is rebuilt from its twin and put on the flash. What
// cannot be read in either copy is left as it is.
Status CKFileSystemDataFlashV3::SecureMapCopies(CKPartition& partition)
{
    for (uint16_t mapIndex = 0; mapIndex < StateOf(partition).layout.MapSectors(); ++mapIndex) {
        for (const MapCopy copy : {MapCopy::Working, MapCopy::Committed})
            KOS_TRY(UnlessInconsistent(ReadMapSector(partition, mapIndex, copy).Error()));
    }
    return partition.Disk().Flush();
}

Status CKFileSystemDataFlashV3::MarkRelocated(CKPartition& partition, uint16_t logical)
{
    const Result<MapEntry> entry = MapLookup(partition, logical);
    KOS_TRY(entry);
    return SetMapEntry(partition, logical, {entry->physical, true});
}

// The borrowed free sector's number now names the committed contents, until the commit frees them.
Status CKFileSystemDataFlashV3::UpdateMap(CKPartition& partition, uint16_t logical, FreeSectorPlace free,
                                          uint16_t oldPhysical)
{
    KOS_TRY(SetMapEntry(partition, logical, {free.physical, true}));
    return SetMapEntry(partition, free.logical, {oldPhysical, false});
}

Status CKFileSystemDataFlashV3::WriteLogicalSector(CKPartition& partition, HeldSector sector)
{
    const uint16_t logical = sector.Cached().logicalSector;
    const Result<MapEntry> entry = MapLookup(partition, logical);
    KOS_TRY(entry);
    // The free sector that a copy would take cannot be copied onto itself, and holds nothing that a roll-back needs.
    bool isFreeEnd = false;
    if (sector->header.Type() == SectorType::Free) {
        const Result<SlotAddress> end = FreeEndToTake(partition);
        if (!end && end.Error() != Status::NoSpace)
            return end.Error();
        isFreeEnd = end && end->Sector() == logical;
    }
    if (entry->relocated || isFreeEnd)
        return MarkSectorDirty(partition, std::move(sector));

    const Result<FreeSectorPlace> free = PopFreeSector(partition);
    KOS_TRY(free);
    Retarget(partition, sector, free->physical);
    KOS_TRY(MarkSectorDirty(partition, std::move(sector)));
    return UpdateMap(partition, logical, *free, entry->physical);
}

// An entry that has changed and is not marked is a borrowed free sector.
Status CKFileSystemDataFlashV3::FindCopiedSectors(CKPartition& partition, uint16_t mapIndex, const Sector& working,
                                                  std::vector<uint16_t>& copied)
{
    const HeldSector committed = ReadMapSector(partition, mapIndex, MapCopy::Committed);
    KOS_TRY(committed);
    for (unsigned word = 0; word < kEntriesPerMapSector; ++word) {
        const uint16_t entry = PayloadWords::Get(working, word);
        if ((entry & kRelocated) == 0 && entry != (PayloadWords::Get(*committed, word) & kPhysicalMask))
            copied.push_back(static_cast<uint16_t>(mapIndex * kEntriesPerMapSector + word));
    }
    return Status::Ok;
}

// A recovery does not know what the transaction touched or borrowed: it copies all and makes the free list anew. So
// does a commit whose committed copy of a touched map sector has gone bad, since that copy cannot tell what was
// borrowed.
Result<bool> CKFileSystemDataFlashV3::CopiesEveryMapSector(CKPartition& partition, MapCopy target)
{
    const State& state = StateOf(partition);
    if (target == MapCopy::Working || state.touchedMaps.FindNext(-1, true) < 0)
        return true;
    for (uint16_t mapIndex = 0; mapIndex < state.layout.MapSectors(); ++mapIndex) {
        if (!state.touchedMaps.Test(mapIndex))
            continue;
        const Status committed = ReadMapSector(partition, mapIndex, MapCopy::Committed).Error();
        if (committed == Status::Inconsistent)
            return true;
        KOS_TRY(committed);
    }
    return false;
}

Status CKFileSystemDataFlashV3::CopyMapSector(CKPartition& partition, uint16_t mapIndex, MapCopyRun& run)
{
    const bool commit = run.target == MapCopy::Committed;
    HeldSector source = ReadMapSector(partition, mapIndex, commit ? MapCopy::Working : MapCopy::Committed);
    // What a map sector gone bad in both copies maps is known to nobody. A change reads the working copy before it
    // writes it, so it cannot have changed one, and a roll-back or a commit leaves it as it is.
    if (source.Error() == Status::Inconsistent && IsDeadMapSector(partition, mapIndex)) {
        run.dead.Set(mapIndex);
        return Status::Ok;
    }
    KOS_TRY(source);
    // A working copy made from its twin and not written leaves the twin the only copy that reads, and it holds the map
    // already.
    if (commit && StateOf(partition).heldRebuilds.Test(mapIndex))
        return Status::Ok;
    Sector map = *source;
    ReleaseSector(partition, std::move(source));
    KOS_TRY(NoteWhatTheChangeTook(partition, mapIndex, map, run));

    for (unsigned word = 0; word < kEntriesPerMapSector; ++word)
        PayloadWords::Set(map, word, PayloadWords::Get(map, word) & kPhysicalMask);
    // A copy that holds these entries already is left as it is, with its stamp and its marks. The stamps tell a mount
    // which map sectors the change at a generation wrote, and which of those its commit has copied. A copy left as it
    // is was not written by the change, or holds what the commit would copy and keeps the old maps whole, or holds the
    // old map with no more of the change than its marks, which count for nothing in a map sector that no open change
    // has touched: either way its stamp tells the truth too.
    const uint16_t place = MapSectorLocation(partition, mapIndex, run.target);
    const Result<bool> holds = HoldsEntriesOf(partition, place, map);
    KOS_TRY(holds);
    if (*holds)
        return Status::Ok;
    map.header.SetGeneration(run.generation);
    return WritePhysical(partition, place, map, Rewrite::Always);
}

// Whether the copy at `place` holds the entries of `map` already, whatever its stamp and the relocation marks that an
// earlier change left in it: a mark counts only in a map sector that the open change has touched, and its first change
// clears them.
Result<bool> CKFileSystemDataFlashV3::HoldsEntriesOf(CKPartition& partition, uint16_t place, Sector map)
{
    const Status lastError = partition.GetLastError();
    const HeldSector present = ReadPhysical(partition, place);
    if (!present.HasBytes())
        return present.Error();
    (void)partition.SetLastError(lastError);
    if (!present || !present->header.HasRole(SectorRole::Map))
        return false;
    Sector held = *present;
    ResetRelocationFlags(held);
    map.header.SetGeneration(held.header.Generation());
    partition.Disk().StampChecksum(map);
    partition.Disk().StampChecksum(held);
    return held == map;
}

// The sectors that the free list gets back from the change, as the map sector being copied tells them.
Status CKFileSystemDataFlashV3::NoteWhatTheChangeTook(CKPartition& partition, uint16_t mapIndex, const Sector& source,
                                                      MapCopyRun& run)
{
    if (run.target == MapCopy::Working)
        return FindBorrowedSectors(partition, mapIndex, source, run.borrowed);
    if (!run.full)
        return FindCopiedSectors(partition, mapIndex, source, run.copied);
    // Beside a dead map sector the free list is made anew without telling the committed contents of a copied sector
    // from a member that no walk reaches, unless the map says which they are.
    return UnlessInconsistent(FindCopiedSectors(partition, mapIndex, source, run.borrowed));
}

Status CKFileSystemDataFlashV3::CopyMapSectors(CKPartition& partition, MapCopy target)
{
    State& state = StateOf(partition);
    const Result<bool> full = CopiesEveryMapSector(partition, target);
    KOS_TRY(full);
    const bool commit = target == MapCopy::Committed;
    MapCopyRun run{target, *full, static_cast<uint16_t>(partition.Descriptor().generation - (commit ? 1 : 0)),
                   {},     {},    BitSet(state.layout.MapSectors(), true)};
    for (uint16_t mapIndex = 0; mapIndex < state.layout.MapSectors(); ++mapIndex) {
        if (run.full || state.touchedMaps.Test(mapIndex))
            KOS_TRY(CopyMapSector(partition, mapIndex, run));
    }
    // The committed contents of the copied sectors go only once every map copy is on the flash: a cut before leaves
    // the old maps whole or one of them copied, which tells a mount that cannot read the commit request how far the
    // commit got. The host's progress follows the release, not these few sectors.
    if (commit)
        KOS_TRY(partition.Disk().Flush(false));
    for (const uint16_t logical : run.copied)
        KOS_TRY(AppendToFreeList(partition, ReadLogicalSector(partition, logical), logical));
    state.touchedMaps.ClearAll();
    if (!run.full)
        return Status::Ok;

    const MaintenancePause pause;
    const bool anyDead = run.dead.FindNext(-1, true) >= 0;
    KOS_TRY(anyDead ? RebuildFreeListBesideDeadMaps(partition, run.dead, run.borrowed) : RebuildFreeList(partition));
    return ClearUnusedControlWords(partition, V3Control::kPendingRemoval);
}

} // namespace KOS
