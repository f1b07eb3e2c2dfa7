// The two copies of the sector map, and copy-on-write.

#include "filesystem/core/CKDOS.h"
#include "filesystem/drivers/common/ListWalk.h"
#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"
#include "filesystem/format/LoopGuard.h"

#include <algorithm>
#include <vector>

namespace KOS {
namespace {

// Postpones wear levelling for as long as it lives, and then lets it catch up.
class MaintenancePause {
public:
    MaintenancePause() { CKDOS::Instance().SetMaintenance(false, false); }
    MaintenancePause(const MaintenancePause&) = delete;
    MaintenancePause& operator=(const MaintenancePause&) = delete;
    ~MaintenancePause() { CKDOS::Instance().SetMaintenance(wasEnabled_, true); }

private:
    bool wasEnabled_ = CKDOS::Instance().IsMaintenanceEnabled();
};

Status UnlessInconsistent(Status status)
{
    return status == Status::Inconsistent ? Status::Ok : status;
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
        return IsDamage(twin.Error()) ? Status::Inconsistent : twin.Error();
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
        Sector onFlash;
        KOS_TRY(disk.ReadSector(absolute, onFlash.Bytes(), kSectorSize));
        disk.WaitReady();
        if (*held == onFlash)
            return Status::Ok;
        return WriteSectorThrough(partition, std::move(held));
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

// A commit that the mount completes copies every working map sector. One that the change wrote and that has gone bad
// since is known to nobody else, unless the commit has copied it already: its twin then holds it. Otherwise, as long
// as no committed copy carries the commit yet, the old maps are whole and the change is undone instead. Once one
// does, neither map is whole, and nothing is written.
auto CKFileSystemDataFlashV3::CompletionOrRollBack(CKPartition& partition) -> Result<Recovery>
{
    std::vector<uint16_t> bad;
    for (uint16_t mapIndex = 0; mapIndex < StateOf(partition).layout.MapSectors(); ++mapIndex) {
        const Status read = ReadMapSector(partition, mapIndex, MapCopy::Working).Error();
        // A change cannot write a map sector gone bad in both copies, so the commit leaves it as it is. One whose
        // working copy still carries the change's stamp went bad after the change wrote it.
        if (read == Status::Ok ||
            (read == Status::Inconsistent && IsDeadMapSector(partition, mapIndex) && !ChangeWrote(partition, mapIndex)))
            continue;
        KOS_TRY(UnlessInconsistent(read));
        bad.push_back(mapIndex);
    }
    if (bad.empty())
        return Recovery::CompleteCommit;
    const Result<TwinVerdict> twins = JudgeTwinsOfBadWorkingCopies(partition, bad);
    KOS_TRY(twins);
    if (*twins == TwinVerdict::Copied) {
        for (const uint16_t mapIndex : bad)
            StateOf(partition).copiedAhead.Set(mapIndex);
        return Recovery::CompleteCommit;
    }
    // The roll-back needs the committed state, which the other control sector holds.
    const Status committed = ReadPhysical(partition, GetControlSectors(partition).other).Error();
    if (committed != Status::Ok)
        return IsDamage(committed) ? Status::Inconsistent : committed;
    const Result<bool> begun = CommitHasBegun(partition, *twins == TwinVerdict::NotCopied);
    KOS_TRY(begun);
    if (*begun)
        return Status::Inconsistent;
    return Recovery::RollBack;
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

Status CKFileSystemDataFlashV3::CopyMapSectors(CKPartition& partition, MapCopy target)
{
    State& state = StateOf(partition);
    const bool commit = target == MapCopy::Committed;
    const auto generation = static_cast<uint16_t>(partition.Descriptor().generation - (commit ? 1 : 0));
    // A recovery does not know what the transaction touched or borrowed: it copies all and makes the free list anew.
    bool full = !commit || state.touchedMaps.FindNext(-1, true) < 0;
    // A committed copy that has gone bad cannot tell what was borrowed: then all is copied and the free list is made
    // anew, as after a recovery.
    for (uint16_t mapIndex = 0; mapIndex < state.layout.MapSectors() && !full; ++mapIndex) {
        if (!state.touchedMaps.Test(mapIndex))
            continue;
        const Status committed = ReadMapSector(partition, mapIndex, MapCopy::Committed).Error();
        full = committed == Status::Inconsistent;
        if (!full)
            KOS_TRY(committed);
    }

    std::vector<uint16_t> copied;
    std::vector<uint16_t> borrowed;
    BitSet dead(state.layout.MapSectors(), true);
    bool anyDead = false;
    for (uint16_t mapIndex = 0; mapIndex < state.layout.MapSectors(); ++mapIndex) {
        if (!full && !state.touchedMaps.Test(mapIndex))
            continue;
        HeldSector source = ReadMapSector(partition, mapIndex, commit ? MapCopy::Working : MapCopy::Committed);
        // What a map sector gone bad in both copies maps is known to nobody. A change reads the working copy before
        // it writes it, so it cannot have changed one, and a roll-back or a commit leaves it as it is.
        if (source.Error() == Status::Inconsistent && IsDeadMapSector(partition, mapIndex)) {
            dead.Set(mapIndex);
            anyDead = true;
            continue;
        }
        KOS_TRY(source);
        // A working copy made from its twin and not written leaves the twin the only copy that reads, and it holds
        // the map already.
        if (commit && state.heldRebuilds.Test(mapIndex))
            continue;
        Sector map = *source;
        ReleaseSector(partition, std::move(source));
        if (!full)
            KOS_TRY(FindCopiedSectors(partition, mapIndex, map, copied));
        // Beside a dead map sector the free list is made anew without telling the committed contents of a copied
        // sector from a member that no walk reaches, unless the map says which they are.
        else if (commit)
            KOS_TRY(UnlessInconsistent(FindCopiedSectors(partition, mapIndex, map, borrowed)));
        if (!commit)
            KOS_TRY(FindBorrowedSectors(partition, mapIndex, map, borrowed));

        for (unsigned word = 0; word < kEntriesPerMapSector; ++word)
            PayloadWords::Set(map, word, PayloadWords::Get(map, word) & kPhysicalMask);
        map.header.SetGeneration(generation);
        KOS_TRY(WritePhysical(partition, MapSectorLocation(partition, mapIndex, target), map, Rewrite::IfChanged));
    }
    // The committed contents of the copied sectors go only once every map copy is on the flash: a cut before leaves
    // the old maps whole or one of them copied, which tells a mount that cannot read the commit request how far the
    // commit got. The host's progress follows the release, not these few sectors.
    if (commit)
        KOS_TRY(partition.Disk().Flush(false));
    for (const uint16_t logical : copied)
        KOS_TRY(AppendToFreeList(partition, ReadLogicalSector(partition, logical), logical));
    state.touchedMaps.ClearAll();
    if (!full)
        return Status::Ok;

    const MaintenancePause pause;
    KOS_TRY(anyDead ? RebuildFreeListBesideDeadMaps(partition, dead, borrowed) : RebuildFreeList(partition));
    return ClearUnusedControlWords(partition, V3Control::kPendingRemoval);
}

// A roll-back copies every committed map sector over its working copy. One that has gone bad after the change wrote
// its twin cannot be made again, and then the roll-back refuses before it writes anything.
Status CKFileSystemDataFlashV3::CheckRollBackSources(CKPartition& partition)
{
    for (uint16_t mapIndex = 0; mapIndex < StateOf(partition).layout.MapSectors(); ++mapIndex) {
        const Status read = ReadMapSector(partition, mapIndex, MapCopy::Committed).Error();
        if (read == Status::Inconsistent && IsDeadMapSector(partition, mapIndex))
            continue;
        KOS_TRY(read);
    }
    return Status::Ok;
}

bool CKFileSystemDataFlashV3::ChangeWrote(CKPartition& partition, uint16_t mapIndex)
{
    const HeldSector working = ReadPhysical(partition, MapSectorLocation(partition, mapIndex, MapCopy::Working));
    return working.HasBytes() && working->header.HasRole(SectorRole::Map) &&
           working->header.Generation() == partition.Descriptor().generation;
}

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

// A logical sector that a map sector dead in both copies maps can be neither read nor written again.
bool CKFileSystemDataFlashV3::IsOutOfReach(CKPartition& partition, uint16_t sector, Status read)
{
    return read == Status::Inconsistent && sector < StateOf(partition).dataSectors &&
           IsDeadMapSector(partition, MapIndexOf(sector));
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

// A list that passes a sector whose map sector is dead cannot be followed past it. It is walked from both ends, and a
// sector that neither walk reaches stays out of the free list unless it is free by its type or the change being rolled
// back or completed took it from there: it may be a member between two dead ones. What the dead map sectors map stays
// out too.
Status CKFileSystemDataFlashV3::RebuildFreeListBesideDeadMaps(CKPartition& partition, const BitSet& dead,
                                                              const std::vector<uint16_t>& borrowed)
{
    const uint16_t dataSectors = StateOf(partition).dataSectors;
    const auto isDead = [&](uint16_t logical) { return dead.Test(MapIndexOf(logical)); };
    BitSet used(dataSectors, true);
    for (uint16_t logical = 0; logical < dataSectors; ++logical) {
        if (isDead(logical))
            used.Set(logical);
    }
    // Follows the links from one end; false where the walk cannot go on before the other end.
    const auto walk = [&](SlotAddress from, SlotAddress to, bool forward) -> Result<bool> {
        LoopGuard guard;
        for (SlotAddress address = from; !guard.Revisits(address);) {
            const uint16_t logical = address.Sector();
            if (logical >= dataSectors || isDead(logical))
                return false;
            const HeldSector member = ReadLogicalSector(partition, logical);
            KOS_TRY(UnlessDamage(member.Error()));
            if (!member.HasBytes())
                return false;
            used.Set(logical);
            if (logical == to.Sector())
                return true;
            address = forward ? member->header.NextLink() : member->header.PrevLink();
        }
        return false;
    };
    bool broken = false;
    for (const SectorType list : kUsedLists) {
        const ListEnds ends = GetListEnds(partition.Descriptor(), list);
        if (IsListEmpty(ends, list))
            continue;
        const Result<bool> whole = walk(ends.head, ends.tail, true);
        KOS_TRY(whole);
        if (*whole)
            continue;
        broken = true;
        KOS_TRY(walk(ends.tail, ends.head, false));
    }
    // The root sector is a member of the directory list wherever it lies in it: a walk from end to end meets it, and
    // one that stops at a dead map sector need not.
    if (!broken && !used.Test(kRootAddress.Sector()))
        return Status::Inconsistent;
    used.Set(kRootAddress.Sector());

    if (broken) {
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
    }
    return WriteFreeList(partition, used);
}

} // namespace KOS
