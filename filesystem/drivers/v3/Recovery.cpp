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

// The header of a control sector whose payload went bad by itself still says what it was, since the checksum leaves
// it out: the role, and the generation that follows its twin's. A cut write that left a header with that role and
// generation left the new one, which says the same of the write that was cut.
std::optional<uint8_t> StateOfBadControlSector(CKPartition& partition, uint16_t sector, const SectorHeader& twin)
{
    const HeldSector held = CKFileSystemDataFlash::ReadPhysical(partition, sector);
    if (held || !held.HasBytes() || !held->header.HasRole(SectorRole::Control) ||
        held->header.Generation() != static_cast<uint16_t>(twin.Generation() + 1))
        return std::nullopt;
    return held->header.State();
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
        return Classification{Recovery::None, (upperIsNewer ? upper : lower)->Generation(), false};
    }

    struct Pair {
        SectorHeader current;
        SectorHeader other;
        uint16_t currentPlace;
    };
    for (const auto& [current, other, currentPlace] :
         {Pair{*lower, *upper, places.lower}, Pair{*upper, *lower, places.upper}}) {
        for (const Case& row : kCases) {
            if (row.current != current.State() || row.other != other.State())
                continue;
            const auto following = static_cast<uint16_t>(other.Generation() + 1);
            Classification found{row.recovery, row.current == kUnreadable ? following : current.Generation(),
                                 row.recovery != Recovery::SettleBoth && row.recovery != Recovery::RebuildCurrent &&
                                     row.recovery != Recovery::SettleOther};
            if (row.current == kUnreadable && row.other == kControlIdle) {
                // Beside the committed state, the current sector was idle too, or had a change open, or had taken
                // its commit request, which the maps tell was begun or not.
                const std::optional<uint8_t> state = StateOfBadControlSector(partition, currentPlace, other);
                found.mapsDiffer = state != kControlIdle;
                if (state == kControlCommitting)
                    found.recovery = Recovery::RollBackUnlessCommitBegun;
            }
            return found;
        }
    }
    return Status::Inconsistent;
}

// Whether the commit of the change at the descriptor's generation has copied a map sector over its committed copy:
// that one then holds what the working copy holds, and the stamp of the commit. A committed copy that went bad in the
// meantime tells nothing, and counts as copied.
Result<bool> CKFileSystemDataFlashV3::CommitHasBegun(CKPartition& partition)
{
    const uint16_t generation = partition.Descriptor().generation;
    for (uint16_t mapIndex = 0; mapIndex < StateOf(partition).layout.MapSectors(); ++mapIndex) {
        const HeldSector working = ReadPhysical(partition, MapSectorLocation(partition, mapIndex, MapCopy::Working));
        KOS_TRY(UnlessDamage(working.Error()));
        if (!working.HasBytes() || !working->header.HasRole(SectorRole::Map))
            return true;
        if (working->header.Generation() != generation)
            continue;
        const HeldSector committed =
            ReadPhysical(partition, MapSectorLocation(partition, mapIndex, MapCopy::Committed));
        KOS_TRY(UnlessDamage(committed.Error()));
        if (!committed || !working || !committed->header.HasRole(SectorRole::Map))
            return true;
        if (committed->header.Generation() != static_cast<uint16_t>(generation - 1))
            continue;
        bool same = true;
        for (unsigned word = 0; word < PayloadWords::kCount && same; ++word)
            same = (PayloadWords::Get(*working, word) & 0x7FFF) == (PayloadWords::Get(*committed, word) & 0x7FFF);
        if (same)
            return true;
    }
    return false;
}

Status CKFileSystemDataFlashV3::Recover(CKPartition& partition, Recovery recovery)
{
    // Nothing was open beside a current sector that went bad: its header tells that both maps are the same, and the
    // roll-back's first write takes that away.
    if (recovery == Recovery::RollBack && !StateOf(partition).openGeneration)
        KOS_TRY(SecureMapCopies(partition));
    if (recovery == Recovery::RollBack)
        return RollBack(partition);
    if (recovery == Recovery::RollBackBesideBadOther)
        return RollBackBesideBadOther(partition);
    if (recovery == Recovery::RollBackUnlessCommitBegun) {
        // The new snapshot went bad with the sector that holds it, and the old maps are going: nothing is written.
        const Result<bool> begun = CommitHasBegun(partition);
        KOS_TRY(begun);
        return *begun ? Status::Inconsistent : RollBack(partition);
    }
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
        const bool rollsBack = found->recovery == Recovery::RollBack ||
                               found->recovery == Recovery::RollBackBesideBadOther ||
                               found->recovery == Recovery::RollBackUnlessCommitBegun;
        const auto kept = static_cast<uint16_t>(found->generation - (rollsBack ? 1 : 0));
        state.stage =
            kept == static_cast<uint16_t>(state.committed.generation + 1) ? State::Stage::Made : State::Stage::Undone;
    }
    descriptor.generation = found->generation;
    state.openGeneration = found->mapsDiffer ? std::optional(found->generation) : std::nullopt;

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
