// What a mount does about an interrupted transaction. Only a sector that was read and is wrong counts as unreadable:
// a failed transfer ends the recovery with its own status, and nothing is decided on it.

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

#include "filesystem/format/Sequence.h"

#include <algorithm>

namespace KOS {
namespace {

constexpr uint8_t kUnreadable = 255;

Status UnlessDamage(Status status)
{
    return IsDamage(status) ? Status::Ok : status;
}

// The last sector of the page that is a control sector.
Result<std::optional<uint16_t>> FindControlSectorInPage(CKPartition& partition, uint16_t pageStart)
{
    std::optional<uint16_t> found;
    for (uint16_t sector = pageStart; sector < pageStart + partition.Disk().SectorsPerPage(); ++sector) {
        const HeldSector held = CKFileSystemDataFlash::ReadPhysical(partition, sector);
        KOS_TRY(UnlessDamage(held.Error()));
        if (held && held->header.HasRole(SectorRole::Control))
            found = sector;
    }
    return found;
}

Result<SectorHeader> ReadControlHeader(CKPartition& partition, uint16_t sector)
{
    const HeldSector held = CKFileSystemDataFlash::ReadPhysical(partition, sector);
    KOS_TRY(UnlessDamage(held.Error()));
    return held ? held->header : SectorHeader{{kUnreadable}};
}

// Neither erased flash nor garbage looks like this.
bool IsListMemberHeader(const SectorHeader& header)
{
    const SectorType type{header.bytes[1]};
    return type >= SectorType::Index && type <= SectorType::Data && header.NextLink().Slot() == 0 &&
           header.PrevLink().Slot() == 0 && header.Checksum() != 0xFFFF;
}

// A write that was cut off changed one sector of its page at most, so what still verifies there agrees with the
// backup but for one. A page that differs more went bad by itself, and the backup is another page's.
// With two sectors a page only one can verify, so the header of the damaged one is heard as well.
Result<bool> IsBackupOf(IKDOSDisk& disk, uint16_t backupPage, uint16_t page)
{
    const uint16_t perPage = disk.SectorsPerPage();
    unsigned differing = 0;
    bool foreignHeader = false;
    for (uint16_t position = 0; position < perPage; ++position) {
        Sector saved;
        Sector present;
        KOS_TRY(disk.ReadSector(static_cast<uint16_t>(backupPage * perPage + position), saved.Bytes(), kSectorSize));
        KOS_TRY(disk.ReadSector(static_cast<uint16_t>(page * perPage + position), present.Bytes(), kSectorSize));
        if (disk.VerifyChecksum(present) != Status::Ok)
            foreignHeader |= IsListMemberHeader(present.header) && present.header != saved.header;
        else if (present != saved)
            ++differing;
    }
    return differing == 0 || (differing == 1 && !foreignHeader);
}

} // namespace

auto CKFileSystemDataFlashV3::FindControlSectors(CKPartition& partition) -> Result<ControlPlaces>
{
    const V3Layout& layout = StateOf(partition).layout;
    const auto upper = FindControlSectorInPage(partition, layout.UpperControlPageStart());
    KOS_TRY(upper);
    const auto lower = FindControlSectorInPage(partition, layout.LowerControlPageStart());
    KOS_TRY(lower);
    if (!*upper && !*lower)
        return Status::NotFound;
    return ControlPlaces{lower->value_or(layout.LowerControlPageStart()),
                         upper->value_or(layout.UpperControlPageStart()), *upper && *lower};
}

auto CKFileSystemDataFlashV3::ClassifyControlStates(CKPartition& partition, const ControlPlaces& places)
    -> Result<Classification>
{
    // The same whichever of the two sectors is the current one.
    struct Case {
        uint8_t current;
        uint8_t other;
        Recovery recovery;
    };
    static constexpr Case kCases[] = {
        {kControlOpen, kControlIdle, Recovery::RollBack},
        {kControlOpen, kUnreadable, Recovery::RollBackBesideBadOther},
        {kUnreadable, kControlIdle, Recovery::RollBack},
        {kControlCommitting, kControlIdle, Recovery::CompleteCommit},
        {kControlCommitting, kUnreadable, Recovery::CompleteCommit},
        {kControlCommitting, kControlMapsCopied, Recovery::SettleBoth},
        {kUnreadable, kControlMapsCopied, Recovery::RebuildCurrent},
        {kControlIdle, kControlMapsCopied, Recovery::SettleOther},
    };

    const Result<SectorHeader> lower = ReadControlHeader(partition, places.lower);
    KOS_TRY(lower);
    const Result<SectorHeader> upper = ReadControlHeader(partition, places.upper);
    KOS_TRY(upper);
    if (lower->State() == kControlIdle && upper->State() == kControlIdle) {
        const bool upperIsNewer = CompareSequence16(upper->Generation(), lower->Generation()) > 0;
        return Classification{Recovery::None, (upperIsNewer ? upper : lower)->Generation()};
    }

    for (const auto& [current, other] : {std::pair(*lower, *upper), std::pair(*upper, *lower)}) {
        for (const Case& row : kCases) {
            if (row.current != current.State() || row.other != other.State())
                continue;
            const auto following = static_cast<uint16_t>(other.Generation() + 1);
            return Classification{row.recovery, row.current == kUnreadable ? following : current.Generation()};
        }
    }
    return Status::Inconsistent;
}

Status CKFileSystemDataFlashV3::Recover(CKPartition& partition, Recovery recovery)
{
    if (recovery == Recovery::RollBack)
        return RollBack(partition);
    if (recovery == Recovery::RollBackBesideBadOther)
        return RollBackBesideBadOther(partition);
    if (recovery != Recovery::RebuildCurrent)
        KOS_TRY(LoadCurrentSnapshot(partition));
    if (recovery == Recovery::None)
        return Status::Ok;
    if (recovery == Recovery::CompleteCommit)
        KOS_TRY(CompleteCommit(partition));
    if (recovery != Recovery::SettleOther)
        KOS_TRY(SettleCurrentIdle(partition));
    return SettleOtherIdle(partition);
}

Status CKFileSystemDataFlashV3::RecoverFromFailure(CKPartition& partition)
{
    State& state = StateOf(partition);
    state.touchedMaps.ClearAll();
    state.removalBegunHere = false;
    state.changing = true;

    const Result<ControlPlaces> places = FindControlSectors(partition);
    KOS_TRY(places);
    const Result<Classification> found = ClassifyControlStates(partition, *places);
    KOS_TRY(found);
    PartitionDescriptor& descriptor = partition.Descriptor();
    descriptor.upperControlSector = places->upper;
    descriptor.lowerControlSector = places->lower;
    // A commit that was under way is made when the snapshot that the recovery keeps is the one that it wrote. A roll
    // back keeps the other sector's.
    if (state.stage == State::Stage::Committing) {
        const bool rollsBack =
            found->recovery == Recovery::RollBack || found->recovery == Recovery::RollBackBesideBadOther;
        const auto kept = static_cast<uint16_t>(found->generation - (rollsBack ? 1 : 0));
        state.stage =
            kept == static_cast<uint16_t>(state.committed.generation + 1) ? State::Stage::Made : State::Stage::Undone;
    }
    descriptor.generation = found->generation;

    KOS_TRY(Recover(partition, found->recovery));
    KOS_TRY(VerifyControlSectors(partition));
    state.changing = false;
    return Status::Ok;
}

Result<bool> CKFileSystemDataFlashV3::NeedsRecovery(CKPartition& partition)
{
    const Result<ControlPlaces> places = FindControlSectors(partition);
    if (places.Error() == Status::NotFound || (places && !places->bothFound))
        return true;
    KOS_TRY(places);
    const Result<Classification> found = ClassifyControlStates(partition, *places);
    KOS_TRY(UnlessDamage(found.Error()));
    return !found || found->recovery != Recovery::None;
}

// A cut can leave the whole page that was being written as garbage, and with it committed sectors that share it.
Status CKFileSystemDataFlashV3::RestoreCorruptPage(CKPartition& partition)
{
    IKDOSDisk& disk = partition.Disk();
    const PartitionDescriptor& descriptor = partition.Descriptor();
    const uint16_t backup = descriptor.backupPage;
    if (disk.SectorsPerPage() == 1 || backup == 0 || !descriptor.HasFlag(PartitionDescriptor::kFormatted))
        return Status::Ok;
    if (const Result<bool> needed = NeedsRecovery(partition); !needed || !*needed)
        return needed.Error();

    for (uint16_t from = descriptor.firstPage; from <= descriptor.lastPage;) {
        const Result<uint16_t> corrupt = disk.FindCorruptPage(from, descriptor.lastPage, backup);
        if (!corrupt || *corrupt == 0)
            return corrupt.Error();
        const Result<uint16_t> corruptBackup = disk.FindCorruptPage(backup, backup, 0);
        if (!corruptBackup || *corruptBackup != 0)
            return corruptBackup ? Status::Inconsistent : corruptBackup.Error();

        const Result<bool> torn = IsBackupOf(disk, backup, *corrupt);
        KOS_TRY(torn);
        if (*torn) {
            // The copy goes past the cache, and must not be backed up over its own source.
            KOS_TRY(disk.Flush());
            disk.DropCachedSectors();
            disk.SetBackupBeforeWrite(false);
            const Status copied = disk.CopyPage(*corrupt, backup);
            disk.SetBackupBeforeWrite(true);
            return copied;
        }
        from = static_cast<uint16_t>(*corrupt + 1);
    }
    return Status::Ok;
}

Status CKFileSystemDataFlashV3::VerifyControlSectors(CKPartition& partition)
{
    KOS_TRY(VerifyControlSector(partition, Control::Current));
    const Status other = VerifyControlSector(partition, Control::Other);
    return other == Status::CommitPending ? Status::Inconsistent : other;
}

Status CKFileSystemDataFlashV3::VerifyControlSector(CKPartition& partition, Control which)
{
    const auto [current, other] = GetControlSectors(partition);
    const uint16_t sector = which == Control::Current ? current : other;
    const Status firstRead = ReadPhysical(partition, sector).Error();
    KOS_TRY(UnlessDamage(firstRead));
    const bool repaired = firstRead != Status::Ok;
    if (repaired)
        KOS_TRY(RepairControlSector(partition, which));

    const Result<SectorHeader> header = ReadControlHeader(partition, sector);
    KOS_TRY(header);
    const bool parityFits = HasCurrentParity(partition, *header) == (which == Control::Current);
    if (!header->HasRole(SectorRole::Control) || !(repaired || parityFits))
        return Status::Inconsistent;
    switch (header->State()) {
    case kControlIdle:
        return repaired ? Status::UpdateOpen : Status::Ok;
    case kControlOpen:
        return Status::UpdateOpen;
    case kControlCommitting:
        return Status::CommitPending;
    default:
        return Status::Inconsistent;
    }
}

Status CKFileSystemDataFlashV3::RepairControlSector(CKPartition& partition, Control target)
{
    const auto [current, other] = GetControlSectors(partition);
    HeldSector source = ReadPhysical(partition, target == Control::Current ? other : current);
    if (!source)
        return IsDamage(source.Error()) ? Status::Inconsistent : source.Error();
    source->header.SetGeneration(source->header.Generation() + 1U);
    Retarget(partition, source, target == Control::Current ? current : other);
    return WriteSectorThrough(partition, std::move(source));
}

} // namespace KOS
