// A transaction works on the other copy of the map. Its end moves the control sector and the changed map sectors to
// fresh places; until the table that names them is saved, a cut finds the old places and rolls back.

#include "filesystem/drivers/v2/CKFileSystemDataFlashV2.h"

#include <algorithm>

namespace KOS {

Status CKFileSystemDataFlashV2::Transact(CKPartition& partition, uint32_t /*sectorsAtMost*/, const Steps& steps)
{
    return Attempt(partition, [&] {
        KOS_TRY(Begin(partition));
        KOS_TRY(steps());
        return End(partition);
    });
}

Status CKFileSystemDataFlashV2::Begin(CKPartition& partition)
{
    HeldSector control = CheckReservedSector(partition, GetControlSectors(partition).other, SectorRole::Control);
    KOS_TRY(control);
    control->header.SetState(kControlOpen);
    control->header.SetGeneration(++partition.Descriptor().generation);
    StateOf(partition).modifiedBlocks.Restart();
    StateOf(partition).stage = State::Stage::Open;
    return WriteSectorThrough(partition, std::move(control));
}

Status CKFileSystemDataFlashV2::End(CKPartition& partition)
{
    KOS_TRY(CommitMaps(partition));
    KOS_TRY(RepairFreeHead(partition));

    HeldSector control = ReadReserved(partition, CurrentControlSector(partition), SectorRole::Control);
    KOS_TRY(control);
    control->header.SetState(kControlCommitting);
    KOS_TRY(MarkSectorDirty(partition, std::move(control)));
    // With all else on the flash the saved table is the commit: from its save on, a recovery goes forward.
    KOS_TRY(partition.Disk().Flush());
    State& state = StateOf(partition);
    state.stage = State::Stage::Committing;
    KOS_TRY(SaveDescriptor(partition));
    state.stage = State::Stage::Made;
    return FinishCommit(partition);
}

Status CKFileSystemDataFlashV2::CommitMaps(CKPartition& partition)
{
    KOS_TRY(MoveControlSector(partition));
    const BitSet& changed = StateOf(partition).changedMaps;
    for (int mapIndex = -1; (mapIndex = changed.FindNext(mapIndex, true)) >= 0;)
        KOS_TRY(MoveMapSector(partition, static_cast<uint16_t>(mapIndex)));
    return Status::Ok;
}

void CKFileSystemDataFlashV2::SetCurrentControlSector(CKPartition& partition, uint16_t sector)
{
    PartitionDescriptor& descriptor = partition.Descriptor();
    ((descriptor.generation & 1) != 0 ? descriptor.lowerControlSector : descriptor.upperControlSector) = sector;
}

Status CKFileSystemDataFlashV2::MoveControlSector(CKPartition& partition)
{
    const Result<FreeSectorPlace> free = BorrowFreeSector(partition);
    KOS_TRY(free);
    const uint16_t old = CurrentControlSector(partition);
    HeldSector control = CheckReservedSector(partition, old, SectorRole::Control);
    KOS_TRY(control);
    Retarget(partition, control, free->physical);
    KOS_TRY(MarkSectorDirty(partition, std::move(control)));
    SetCurrentControlSector(partition, free->physical);
    KOS_TRY(SetMapEntry(partition, free->logical, old));
    return LogReleasedSector(partition, free->logical);
}

Status CKFileSystemDataFlashV2::MoveMapSector(CKPartition& partition, uint16_t mapIndex)
{
    const Result<uint16_t> old = MapSectorPlace(partition, mapIndex);
    KOS_TRY(old);
    const Result<FreeSectorPlace> free = BorrowFreeSector(partition);
    KOS_TRY(free);
    KOS_TRY(SetMapEntry(partition, free->logical, *old));
    HeldSector map = ReadReserved(partition, *old, SectorRole::Map);
    KOS_TRY(map);
    Retarget(partition, map, free->physical);
    KOS_TRY(MarkSectorDirty(partition, std::move(map)));

    // Logging may start a log sector, which is looked up: by then the old place, now stale, must be out of use.
    HeldSector control = ReadReserved(partition, CurrentControlSector(partition), SectorRole::Control);
    KOS_TRY(control);
    PayloadWords::Set(*control, mapIndex, free->physical);
    KOS_TRY(MarkSectorDirty(partition, std::move(control)));
    return LogReleasedSector(partition, free->logical);
}

Status CKFileSystemDataFlashV2::SaveDescriptor(CKPartition& partition)
{
    KOS_TRY(partition.Disk().Flush());
    // A save that fails may have landed all the same, so from here on a failure goes forward to this descriptor.
    StateOf(partition).committed = partition.Descriptor();
    return partition.Disk().SaveOwnPartitionTable();
}

Status CKFileSystemDataFlashV2::MakeIdle(CKPartition& partition, uint16_t control)
{
    HeldSector sector = ReadPhysical(partition, control);
    KOS_TRY(sector);
    if (sector->header.State() == kControlIdle)
        return Status::Ok;
    sector->header.SetState(kControlIdle);
    return WriteSectorThrough(partition, std::move(sector));
}

Status CKFileSystemDataFlashV2::FinishCommit(CKPartition& partition)
{
    KOS_TRY(SyncMaps(partition));
    KOS_TRY(ReleaseLogged(partition));
    KOS_TRY(SaveDescriptor(partition));
    return MakeIdle(partition, CurrentControlSector(partition));
}

// Once the entry is found, a sector that cannot be read counts as an input/output failure.
bool CKFileSystemDataFlashV2::SetAttributes(CKPartition& partition, CKDiskObject& object, uint8_t attributes)
{
    const bool stored = CKMappedFileSystem::SetAttributes(partition, object, attributes);
    if (object.IsOpen() && GetLastError() == Status::ChecksumMismatch)
        (void)SetLastError(Status::DeviceLost);
    return stored;
}

// In one transaction where that fits. Otherwise the file is emptied first, and a cut can leave it shortened.
Status CKFileSystemDataFlashV2::RemoveEntry(CKPartition& partition, const FoundEntry& entry)
{
    if (entry.info.kind == EntryKind::File && entry.info.Size() != 0) {
        Result<FilePosition> file = StartOfFile(partition, entry.address, entry.info.Size());
        KOS_TRY(file);
        KOS_TRY(MoveCursor(partition, *file, file->size));
        uint32_t step = BytesDroppable(partition);
        if (file->size <= step) {
            const Status status = Transact(partition, 0, [&] {
                FilePosition emptied = *file;
                KOS_TRY(CutTo(partition, emptied, 0));
                return UnlinkEntry(partition, entry);
            });
            if (status != Status::NoSpace)
                return status;
            step = file->size / 2;
        }
        KOS_TRY(EmptyFile(partition, *file, step));
    }
    return Transact(partition, 0, [&] { return UnlinkEntry(partition, entry); });
}

// The estimate does not know how scattered the clusters are, so a step that runs out of free sectors is halved.
Status CKFileSystemDataFlashV2::EmptyFile(CKPartition& partition, FilePosition& file, uint32_t step)
{
    while (!file.IsEmpty()) {
        const uint32_t lastCluster = file.TruncateChunk(file.clusterSize);
        step = std::clamp(step, lastCluster, file.size);
        const Status status = TruncateInTransaction(partition, file, file.size - step);
        if (status == Status::NoSpace && step > lastCluster) {
            step /= 2;
            continue;
        }
        KOS_TRY(status);
        step = BytesDroppable(partition);
    }
    return Status::Ok;
}

} // namespace KOS
