// In either recovery the copy that the saved table makes current wins over the other.

#include "filesystem/drivers/v2/CKFileSystemDataFlashV2.h"

namespace KOS {

std::unique_ptr<IKFileSystemDataStorage> CKFileSystemDataFlashV2::CreateDataStorage(CKPartition& partition)
{
    return std::make_unique<State>(ReservedSectors(partition.SectorCount()), partition.SectorCount());
}

Status CKFileSystemDataFlashV2::Mount(CKPartition& partition)
{
    if (!HasLayout(partition.SectorCount()))
        return SetLastError(Status::OutOfRange);
    if (partition.Descriptor().root != kRootAddress)
        return SetLastError(Status::Inconsistent);
    partition.SetDataStorage(CreateDataStorage(partition));
    return SetLastError(Recover(partition));
}

Status CKFileSystemDataFlashV2::CheckControlSector(CKPartition& partition, uint16_t sector, bool sameParity)
{
    const HeldSector control = ReadReserved(partition, sector, SectorRole::Control);
    KOS_TRY(control);
    if (HasCurrentParity(partition, control->header) != sameParity)
        return Status::Inconsistent;
    if (control->header.State() == kControlIdle)
        return Status::Ok;
    return control->header.State() == kControlOpen ? Status::UpdateOpen : Status::CommitPending;
}

Status CKFileSystemDataFlashV2::CheckControlSectors(CKPartition& partition)
{
    const auto [current, other] = GetControlSectors(partition);
    KOS_TRY(CheckControlSector(partition, current, true));
    // A commit is marked only in the sector that the saved table makes current.
    const Status status = CheckControlSector(partition, other, false);
    return status == Status::CommitPending ? Status::Inconsistent : DamageIsInconsistent(status);
}

Status CKFileSystemDataFlashV2::Recover(CKPartition& partition)
{
    const Status status = CheckControlSectors(partition);
    if (status == Status::UpdateOpen)
        return RollBack(partition);
    return status == Status::CommitPending ? FinishCommit(partition) : status;
}

Status CKFileSystemDataFlashV2::RecoverFromFailure(CKPartition& partition)
{
    State& state = StateOf(partition);
    state.Reset();
    // The flash must agree on which copy wins before the other is overwritten. Once the commit's own save has begun,
    // that is the new one.
    KOS_TRY(SaveDescriptor(partition));
    if (state.stage == State::Stage::Open)
        state.stage = State::Stage::Undone;
    else if (state.stage == State::Stage::Committing)
        state.stage = State::Stage::Made;
    return Recover(partition);
}

Status CKFileSystemDataFlashV2::RollBack(CKPartition& partition)
{
    KOS_TRY(SyncMaps(partition));
    if (partition.Disk().Flush() != Status::Ok)
        return Status::DeviceLost;
    KOS_TRY(ReleaseLogged(partition));
    if (SaveDescriptor(partition) != Status::Ok)
        return Status::DeviceLost;
    const auto [current, other] = GetControlSectors(partition);
    KOS_TRY(MakeIdle(partition, other));
    return MakeIdle(partition, current);
}

} // namespace KOS
