// The control sectors pass through these states, each on the flash before the next step:
//
//     current   other
//     idle      idle          both hold the committed snapshot
//     open      idle          changes go to free sectors and the working map; a cut rolls them back
//     commit    idle          the current one holds the new snapshot; from here on a cut completes the change
//     commit    maps copied   both maps are the new one, and what the change left behind is free
//     idle      maps copied

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

#include "filesystem/disk/IKDOSDisk.h"
#include "filesystem/disk/RewriteGuard.h"

#include <memory>
#include <utility>

namespace KOS {
namespace {

constexpr SectorType kSnapshotLists[] = {SectorType::Directory, SectorType::Index, SectorType::Data, SectorType::Free};

} // namespace

void CKFileSystemDataFlashV3::SaveSnapshot(PartitionDescriptor descriptor, const State& state, Sector& control)
{
    PayloadWords::Set(control, V3Control::kRoot, descriptor.root.Value());
    PayloadWords::Set(control, V3Control::kUsedSlots, descriptor.usedSlots);
    unsigned word = V3Control::kListEnds;
    for (const SectorType list : kSnapshotLists) {
        PayloadWords::Set(control, word++, GetListEnds(descriptor, list).head.Value());
        PayloadWords::Set(control, word++, GetListEnds(descriptor, list).tail.Value());
    }
    PayloadWords::Set(control, V3Control::kPendingRemoval, state.pendingRemoval.Value());
    PayloadWords::Set(control, V3Control::kFreeCount, state.freeCount);
    word = V3Control::kObsoleteHeads;
    for (const uint16_t head : state.obsoleteHeads)
        PayloadWords::Set(control, word++, head);
}

Status CKFileSystemDataFlashV3::LoadSnapshot(CKPartition& partition, const Sector& control)
{
    PartitionDescriptor& descriptor = partition.Descriptor();
    State& state = StateOf(partition);
    descriptor.root = SlotAddress(PayloadWords::Get(control, V3Control::kRoot));
    descriptor.usedSlots = PayloadWords::Get(control, V3Control::kUsedSlots);
    unsigned word = V3Control::kListEnds;
    for (const SectorType list : kSnapshotLists) {
        GetListEnds(descriptor, list).head = SlotAddress(PayloadWords::Get(control, word++));
        GetListEnds(descriptor, list).tail = SlotAddress(PayloadWords::Get(control, word++));
    }
    state.pendingRemoval = GetPendingRemoval(control);
    state.freeCount = PayloadWords::Get(control, V3Control::kFreeCount);
    word = V3Control::kObsoleteHeads;
    for (uint16_t& head : state.obsoleteHeads)
        head = PayloadWords::Get(control, word++);
    return descriptor.root == kRootAddress ? Status::Ok : Status::Inconsistent;
}

SlotAddress CKFileSystemDataFlashV3::GetPendingRemoval(const Sector& control)
{
    const uint16_t pending = PayloadWords::Get(control, V3Control::kPendingRemoval);
    return pending == PayloadWords::kUnused ? kNoLink : SlotAddress(pending);
}

Status CKFileSystemDataFlashV3::LoadCurrentSnapshot(CKPartition& partition)
{
    KOS_TRY(partition.Disk().Flush());
    const HeldSector control = ReadPhysical(partition, CurrentControlSector(partition));
    if (!control)
        return DamageIsInconsistent(control.Error());
    return control->header.Type() == SectorType::Reserved ? LoadSnapshot(partition, *control) : Status::Inconsistent;
}

Status CKFileSystemDataFlashV3::WriteControlState(CKPartition& partition, uint8_t state, Control target,
                                                  bool withSnapshot)
{
    const auto [current, other] = GetControlSectors(partition);
    const bool toCurrent = target == Control::Current;
    HeldSector control = ReadPhysical(partition, toCurrent ? other : current);
    KOS_TRY(control);
    control->header.SetState(state);
    control->header.SetGeneration(control->header.Generation() + (toCurrent ? 1 : -1));
    if (withSnapshot)
        SaveSnapshot(partition.Descriptor(), StateOf(partition), *control);
    Retarget(partition, control, toCurrent ? current : other);
    return WriteSectorThrough(partition, std::move(control));
}

Status CKFileSystemDataFlashV3::RewriteControlSector(CKPartition& partition, uint8_t state, Control target)
{
    const auto [current, other] = GetControlSectors(partition);
    const bool toCurrent = target == Control::Current;
    HeldSector control = ReadControlFrame(partition, toCurrent ? current : other, toCurrent ? other : current);
    KOS_TRY(control);
    control->header.SetState(state);
    control->header.SetGeneration(partition.Descriptor().generation - (toCurrent ? 0 : 1));
    SaveSnapshot(partition.Descriptor(), StateOf(partition), *control);
    return WriteSectorThrough(partition, std::move(control));
}

// Every word that counts is written anew, so a sector that has gone bad by itself is rebuilt on its twin's bytes.
HeldSector CKFileSystemDataFlashV3::ReadControlFrame(CKPartition& partition, uint16_t sector, uint16_t twin)
{
    HeldSector control = ReadPhysical(partition, sector);
    if (!IsDamage(control.Error()))
        return control;
    ReleaseSector(partition, std::move(control));
    HeldSector frame = ReadPhysical(partition, twin);
    KOS_TRY(frame);
    Retarget(partition, frame, sector);
    return frame;
}

Status CKFileSystemDataFlashV3::SettleCurrentIdle(CKPartition& partition)
{
    KOS_TRY(WriteControlState(partition, kControlIdle, Control::Current, false));
    return LoadCurrentSnapshot(partition);
}

Status CKFileSystemDataFlashV3::SettleOtherIdle(CKPartition& partition)
{
    return RewriteControlSector(partition, kControlIdle, Control::Other);
}

Status CKFileSystemDataFlashV3::BeginTransaction(CKPartition& partition, SlotAddress pendingRemoval)
{
    // The sector and the map that hold the committed state become the other ones, and are left alone from here on. A
    // change that a refresh opened has done so already, with the committed snapshot, and this one takes it over.
    State& state = StateOf(partition);
    if (!std::exchange(state.emptyChangeShown, false))
        ++partition.Descriptor().generation;
    state.stage = State::Stage::Open;
    state.pendingRemoval = pendingRemoval;
    state.removalBegunHere = pendingRemoval != kNoLink;
    state.changing = true;
    state.openGeneration = partition.Descriptor().generation;
    KOS_TRY(SecureCommittedControlSector(partition));
    return RewriteControlSector(partition, kControlOpen, Control::Current);
}

// A cut of the change falls back on the sector that holds the committed state. Both sectors are idle between changes
// and hold the same snapshot, so one that has gone bad since is made anew from its twin before the change writes that.
Status CKFileSystemDataFlashV3::SecureCommittedControlSector(CKPartition& partition)
{
    const auto [current, other] = GetControlSectors(partition);
    const Status committed = ReadPhysical(partition, other).Error();
    if (!IsDamage(committed))
        return committed;
    const HeldSector twin = ReadPhysical(partition, current);
    if (!twin || twin->header.State() != kControlIdle || !twin->header.HasRole(SectorRole::Control))
        return UnlessDamage(twin.Error());
    // The header of the bad sector still tells a mount that nothing was open, and so that both maps are the same. A
    // cut of its rewrite takes that away, so the maps are made whole first.
    KOS_TRY(SecureMapCopies(partition));
    return RepairControlSector(partition, Control::Other);
}

// A page that a cut tore while the disk programmed it again with its own bytes is put back by a mount only beside a
// change, so the partition shows an empty one meanwhile. Its roll-back undoes nothing.
class CKFileSystemDataFlashV3::EmptyChangeGuard final : public RewriteGuard {
public:
    explicit EmptyChangeGuard(CKPartition& partition) : partition_(partition) {}

    // Opening writes the current control sector, which lies in one of the partition's last two pages, and may first
    // make the other one anew from it; each goes with its backup.
    std::vector<uint16_t> PagesThatOpenPrograms() const override
    {
        const PartitionDescriptor& descriptor = partition_.Descriptor();
        return {static_cast<uint16_t>(descriptor.lastPage - 1U), descriptor.lastPage, descriptor.backupPage};
    }
    bool CanProtect() override { return !HasPageGoneBad(partition_); }
    Status Open() override { return ShowEmptyChange(partition_); }
    Status Close() override { return SettleEmptyChange(partition_); }

private:
    CKPartition& partition_;
};

// With one sector a page no mount puts a torn page back, and a partition mounted to be read shows no change.
void CKFileSystemDataFlashV3::GuardRewrites(CKPartition& partition)
{
    if (partition.IsWritable() && partition.Disk().SectorsPerPage() != 1)
        partition.Disk().GuardRewrites(partition, std::make_unique<EmptyChangeGuard>(partition));
}

// A change begun while this one is shown takes it over, and the next page of the refresh opens another.
Status CKFileSystemDataFlashV3::ShowEmptyChange(CKPartition& partition)
{
    State& state = StateOf(partition);
    if (state.ShowsAChange())
        return Status::Ok;
    // Whether or not the write lands, the next begin or close finds the current sector at this generation.
    ++partition.Descriptor().generation;
    state.emptyChangeShown = true;
    KOS_TRY(SecureCommittedControlSector(partition));
    return RewriteControlSector(partition, kControlOpen, Control::Current);
}

// Until it succeeds the change stays open, and the next change takes it over.
Status CKFileSystemDataFlashV3::SettleEmptyChange(CKPartition& partition)
{
    State& state = StateOf(partition);
    if (!state.emptyChangeShown)
        return Status::Ok;
    KOS_TRY(RewriteControlSector(partition, kControlIdle, Control::Current));
    state.emptyChangeShown = false;
    return Status::Ok;
}

Status CKFileSystemDataFlashV3::EndTransaction(CKPartition& partition)
{
    KOS_TRY(RepairFreeHead(partition));
    KOS_TRY(partition.Disk().Flush());
    State& state = StateOf(partition);
    state.stage = State::Stage::Committing;
    KOS_TRY(RewriteControlSector(partition, kControlCommitting, Control::Current));
    state.stage = State::Stage::Made;
    KOS_TRY(Recover(partition, Recovery::CompleteCommit));
    state.changing = false;
    return Status::Ok;
}

Status CKFileSystemDataFlashV3::CompleteCommit(CKPartition& partition)
{
    // The begin's pending removal, or the one that the mount loaded from the current control sector. A mount cannot
    // tell whether the release began, nor whether a cut tore the last sector that it wrote.
    State& state = StateOf(partition);
    state.releaseMayBeTorn = state.pendingRemoval != kNoLink && !state.removalBegunHere;
    KOS_TRY(CopyMapSectors(partition, MapCopy::Committed));

    if (state.pendingRemoval != kNoLink && state.removalBegunHere) {
        KOS_TRY(FreeIndexChain(partition, state.pendingRemoval));
    } else if (state.pendingRemoval != kNoLink) {
        // The release was cut off somewhere, and the chain no longer leads to all that is left of the file.
        KOS_TRY(ReleaseUnreachable(partition));
    }
    state.releaseMayBeTorn = false;
    state.pendingRemoval = kNoLink;

    KOS_TRY(partition.Disk().Flush());
    return WriteControlState(partition, kControlMapsCopied, Control::Other, true);
}

Status CKFileSystemDataFlashV3::RollBack(CKPartition& partition)
{
    KOS_TRY(CheckRollBackSources(partition));
    KOS_TRY(WriteControlState(partition, kControlOpen, Control::Current, false));
    KOS_TRY(LoadCurrentSnapshot(partition));
    KOS_TRY(CopyMapSectors(partition, MapCopy::Working));
    KOS_TRY(partition.Disk().Flush());
    KOS_TRY(RewriteControlSector(partition, kControlIdle, Control::Current));
    return Status::Ok;
}

// Only a sector gone bad by itself leaves the other one unreadable while a change is open, since nothing writes it
// then. The open one was written from the committed state, all but the removal that the change began, so it serves
// instead.
Status CKFileSystemDataFlashV3::RollBackBesideBadOther(CKPartition& partition)
{
    KOS_TRY(LoadCurrentSnapshot(partition));
    StateOf(partition).pendingRemoval = kNoLink;
    // Made anew first, so that a cut of what follows finds a change open beside the committed state, and never two
    // sectors that do not read.
    KOS_TRY(SettleOtherIdle(partition));
    KOS_TRY(CopyMapSectors(partition, MapCopy::Working));
    KOS_TRY(partition.Disk().Flush());
    KOS_TRY(RewriteControlSector(partition, kControlIdle, Control::Current));
    return SettleOtherIdle(partition);
}

Status CKFileSystemDataFlashV3::Transact(CKPartition& partition, uint32_t sectorsAtMost, const Steps& steps)
{
    return RunTransaction(partition, {sectorsAtMost}, steps);
}

Status CKFileSystemDataFlashV3::RunTransaction(CKPartition& partition, const TransactionPlan& plan, const Steps& steps)
{
    // The bound is generous, so the change may well fit although reclaiming got stuck.
    const Status reclaimed = ReclaimObsolete(partition, plan.sectorsAtMost);
    if (reclaimed != Status::NoSpace && !IsDamage(reclaimed))
        KOS_TRY(reclaimed);

    return Attempt(partition, [&] {
        KOS_TRY(BeginTransaction(partition, plan.pendingRemoval));
        KOS_TRY(RelinkFreeListBesideDeadMaps(partition));
        KOS_TRY(steps());
        return plan.relay ? EndTransactionRelaying(partition, *plan.relay) : EndTransaction(partition);
    });
}

} // namespace KOS
