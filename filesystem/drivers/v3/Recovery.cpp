// What is done about an interrupted transaction: which state the control sectors and the map copies still hold whole,
// whether a commit is completed or undone, and how a mount gets back to that state, a torn page first. Only a sector
// that was read and is wrong counts as unreadable: a failed transfer ends the recovery with its own status, and
// nothing is decided on it.

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

#include "filesystem/format/Sequence.h"

#include <algorithm>

namespace KOS {
namespace {

constexpr uint8_t kUnreadable = 255;
constexpr unsigned kMaxSectorsPerPage = 4;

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

bool LinksFit(SlotAddress link, uint16_t dataSectors)
{
    return link.Slot() == 0 && link.Sector() < dataSectors;
}

// A header that this file system writes. Garbage from a cut, or erased flash, hardly ever looks like one.
bool LooksWritten(const SectorHeader& header, uint16_t dataSectors)
{
    const bool linksFit = LinksFit(header.NextLink(), dataSectors) && LinksFit(header.PrevLink(), dataSectors);
    const SectorType type = header.Type();
    switch (type) {
    case SectorType::Index:
    case SectorType::Directory:
    case SectorType::Free:
    case SectorType::Data:
        return header.bytes[1] == static_cast<uint8_t>(type) && linksFit;
    case SectorType::Obsolete: {
        constexpr uint16_t kEndOfChain = 0x1FFF; // The 13 bits that are left of 0xFFFF.
        const uint16_t chain = header.ObsoleteLink();
        return linksFit && (chain < dataSectors || chain == kEndOfChain);
    }
    case SectorType::Reserved:
        if (header.bytes[1] != static_cast<uint8_t>(type))
            return false;
        switch (header.Role()) {
        case SectorRole::Map:
            return header.State() == 0;
        case SectorRole::Control:
            return header.State() == kControlIdle || header.State() == kControlOpen ||
                   header.State() == kControlCommitting || header.State() == kControlMapsCopied;
        case SectorRole::Log:
            return true;
        }
        return false;
    case SectorType::Erased:
        return header.bytes[1] == 0xFF && header.Bitmap() == 0 && header.NextLink() == kNoLink &&
               header.PrevLink() == kNoLink;
    case SectorType::PartitionTable:
        break;
    }
    return false;
}

// A sector that no other page can hold byte for byte. The blank sectors of the control pages are all alike, and so are
// free sectors that no list holds yet.
bool TellsPagesApart(const Sector& sector, uint16_t dataSectors)
{
    const SectorHeader& header = sector.header;
    const bool unlinkedFree =
        header.Type() == SectorType::Free && header.NextLink() == kNoLink && header.PrevLink() == kNoLink;
    return LooksWritten(header, dataSectors) && header.Type() != SectorType::Erased && !unlinkedFree;
}

// Whether one program can have turned the sector `before` into `after` in its place. Map and control sectors keep
// their place and role; a control page keeps the parity of its generations. A control sector can take the place of a
// blank one when its page has none left. In the data area a sector can become anything.
bool CanFollow(const SectorHeader& before, const SectorHeader& after)
{
    const bool wasReserved = before.Type() == SectorType::Reserved;
    if (!wasReserved && after.Type() != SectorType::Reserved)
        return true;
    if (before.Type() == SectorType::Erased)
        return after.HasRole(SectorRole::Control);
    if (!wasReserved || after.Type() != SectorType::Reserved || before.Role() != after.Role())
        return false;
    return before.Role() != SectorRole::Control || ((before.Generation() ^ after.Generation()) & 1U) == 0;
}

struct PageBackup {
    std::array<Sector, kMaxSectorsPerPage> sectors;
    // The positions of the page that fail and that the backup holds as they were.
    unsigned toRestore = 0;
    // The sound ones that the backup holds otherwise: the tear rewrote them.
    unsigned rewritten = 0;
};

// Whether the backup holds the page as it was before a program of it that a cut tore, and which of its sectors the
// tear destroyed. Nothing records which page the backup belongs to, so the sectors have to show it.
//
// The program changed one sector at most, or only free sectors (the rebuild of the free list writes those of a page
// at once), and the cut garbles. So each sector of the page is then the backup's, or one that was being written, or
// garbage. A sector of the backup that is garbage means that the cut tore the backup's own program, before the page
// was touched: nothing to restore. A page whose sector went bad by itself keeps that sector looking written, and
// another page's copy does not hold it; it keeps its sound sectors too, and these differ from another page's. The
// proof is a sector that only this page can hold, held by both, damaged or sound; without one, only the garbage of a
// tear, with no written sector that the backup lacks, lets the backup in. Only sectors that fail are written over, so
// a sound sector is never lost to a wrong judgement.
Result<std::optional<PageBackup>> ReadBackupOf(IKDOSDisk& disk, uint16_t dataSectors, uint16_t backupPage,
                                               uint16_t page)
{
    const uint16_t perPage = disk.SectorsPerPage();
    PageBackup backup;
    unsigned rewritten = 0;     // Sound sectors that the backup holds otherwise.
    unsigned rewrittenFree = 0; // Of those, the ones that are free now.
    unsigned unexplained = 0;   // Damaged ones that look written, with a header that the backup does not hold.
    bool proof = false;
    bool torn = false;
    for (uint16_t position = 0; position < perPage; ++position) {
        Sector& saved = backup.sectors.at(position);
        Sector present;
        KOS_TRY(disk.ReadSector(static_cast<uint16_t>(backupPage * perPage + position), saved.Bytes(), kSectorSize));
        KOS_TRY(disk.ReadSector(static_cast<uint16_t>(page * perPage + position), present.Bytes(), kSectorSize));
        if (present == saved) {
            proof |= TellsPagesApart(present, dataSectors);
            continue;
        }
        const bool savedSound = disk.VerifyChecksum(saved) == Status::Ok;
        if (!savedSound && !LooksWritten(saved.header, dataSectors))
            return std::optional<PageBackup>();
        if (disk.VerifyChecksum(present) == Status::Ok) {
            if (!CanFollow(saved.header, present.header))
                return std::optional<PageBackup>();
            ++rewritten;
            backup.rewritten |= 1U << position;
            rewrittenFree += present.header.Type() == SectorType::Free ? 1 : 0;
            continue;
        }
        backup.toRestore |= 1U << position;
        if (!LooksWritten(present.header, dataSectors))
            torn = true;
        else if (present.header == saved.header)
            proof |= TellsPagesApart(saved, dataSectors);
        else if (!CanFollow(saved.header, present.header))
            return std::optional<PageBackup>();
        else
            ++unexplained;
    }
    const bool onlyFreeRewritten = rewritten == rewrittenFree && unexplained == 0;
    if ((rewritten + unexplained > 1 && !onlyFreeRewritten) || !(proof || (torn && unexplained == 0)))
        return std::optional<PageBackup>();
    return std::optional(backup);
}

// Reads a page whole, past the cache, and says whether a cut may have torn it: its last sector, the one that a program
// reaches last, fails its checksum. A mismatch may come from the transfer, so only a second one counts.
Result<bool> ReadWholePage(IKDOSDisk& disk, uint16_t page, std::span<uint8_t> bytes)
{
    if (page >= disk.PageCount())
        return Status::OutOfRange;
    Sector last;
    const auto read = [&] {
        const Status status = disk.ReadSector(page, bytes.data(), static_cast<uint16_t>(bytes.size()));
        disk.WaitReady();
        std::copy_n(bytes.end() - kSectorSize, kSectorSize, last.Bytes());
        return status;
    };
    KOS_TRY(read());
    if (disk.IsIntact(last))
        return false;
    KOS_TRY(read());
    return disk.VerifyChecksum(last) != Status::Ok;
}

// The map sector whose copy lies at the place, and the side of the other copy, if one does.
struct TwinOfPlace {
    uint16_t mapIndex;
    unsigned copy;
};

std::optional<TwinOfPlace> TwinPlaceOf(const V3Layout& layout, uint16_t place)
{
    for (uint16_t mapIndex = 0; mapIndex < layout.MapSectors(); ++mapIndex) {
        for (unsigned copy = 0; copy < 2; ++copy) {
            if (layout.MapSectorLocation(mapIndex, copy) == place)
                return TwinOfPlace{mapIndex, 1 - copy};
        }
    }
    return std::nullopt;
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
// that one then holds what the working copy holds, with no relocation mark, and the stamp of the commit. The change
// before stamped the same copy with the same generation when it was its working copy, and kept its marks there; only
// a copy with no mark at all can be the commit's. A committed copy that went bad in the meantime tells nothing but its
// stamp, and counts as copied when it carries the commit's.
Result<bool> CKFileSystemDataFlashV3::CommitHasBegun(CKPartition& partition, bool badNotCopied)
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
        if (!committed.HasBytes() || !committed->header.HasRole(SectorRole::Map))
            return true;
        // The commit stamps every copy that it writes, and the header lies outside what the checksum covers.
        if (committed->header.Generation() != static_cast<uint16_t>(generation - 1))
            continue;
        if (!committed)
            return true;
        // The commit clears every relocation mark that it copies, so a committed copy that carries one is what the
        // change before left in its working copy. A working copy that has gone bad tells nothing more.
        if (HasRelocationMarks(*committed) || (!working && badNotCopied))
            continue;
        bool same = true;
        for (unsigned word = 0; word < kEntriesPerMapSector && same && working; ++word)
            same = (PayloadWords::Get(*working, word) & kPhysicalMask) == PayloadWords::Get(*committed, word);
        if (same)
            return true;
    }
    return false;
}

// The committed copy of a working map sector that does not read, as the commit would have left it: with its stamp and
// no mark. What is left of the bad copy must still match it in every entry but one, as one bit gone bad leaves it.
auto CKFileSystemDataFlashV3::ReadTwinOfBadCopy(CKPartition& partition, uint16_t mapIndex) -> Result<BadCopyTwin>
{
    const HeldSector twin = ReadPhysical(partition, MapSectorLocation(partition, mapIndex, MapCopy::Committed));
    KOS_TRY(UnlessDamage(twin.Error()));
    if (!twin)
        return BadCopyTwin{BadCopyTwin::Kind::Unreadable};
    const auto commitGeneration = static_cast<uint16_t>(partition.Descriptor().generation - 1);
    if (!twin->header.HasRole(SectorRole::Map) || twin->header.Generation() != commitGeneration ||
        HasRelocationMarks(*twin))
        return BadCopyTwin{BadCopyTwin::Kind::NotTheCommits};
    const HeldSector damaged = ReadPhysical(partition, MapSectorLocation(partition, mapIndex, MapCopy::Working));
    KOS_TRY(UnlessDamage(damaged.Error()));
    return BadCopyTwin{BadCopyTwin::Kind::LikeTheCommits, *twin,
                       damaged.HasBytes() && DifferingEntries(*damaged, *twin) <= 1};
}

// Whether the maps give every logical sector of the data area a physical sector of its own there.
bool CKFileSystemDataFlashV3::GivesEachOneOwner(const CKPartition& partition, const std::vector<MapPart>& maps)
{
    const uint16_t dataSectors = StateOf(partition).dataSectors;
    std::vector<bool> owned(dataSectors);
    for (const auto& [mapIndex, map] : maps) {
        for (unsigned word = 0; word < kEntriesPerMapSector; ++word) {
            if (mapIndex * kEntriesPerMapSector + word >= dataSectors)
                break;
            const uint16_t physical = PayloadWords::Get(map, word) & kPhysicalMask;
            if (physical >= dataSectors || owned[physical])
                return false;
            owned[physical] = true;
        }
    }
    return true;
}

// The commit stamps every copy that it writes with its generation and clears its marks, so a committed copy that does
// not read so, or carries a mark, is not the commit's. Whether the others are is not taken from the bad sectors: with
// the working copies that read they must give every logical sector a physical sector of its own, which a map sector
// that the commit has not copied yet breaks wherever the change moved a sector out of it or into it. A change that
// kept all its moves inside the bad one's sector leaves that test passing with either copy, so what is left of the bad
// copy must not contradict its twin.
auto CKFileSystemDataFlashV3::JudgeTwinsOfBadWorkingCopies(CKPartition& partition, const std::vector<uint16_t>& bad)
    -> Result<TwinVerdict>
{
    const TwinVerdict notCopied = bad.size() == 1 ? TwinVerdict::NotCopied : TwinVerdict::Unknown;
    std::vector<MapPart> maps;
    bool badMatchTwins = true;
    for (uint16_t mapIndex = 0; mapIndex < StateOf(partition).layout.MapSectors(); ++mapIndex) {
        if (std::ranges::find(bad, mapIndex) != bad.end()) {
            const Result<BadCopyTwin> twin = ReadTwinOfBadCopy(partition, mapIndex);
            KOS_TRY(twin);
            if (twin->kind == BadCopyTwin::Kind::Unreadable)
                return TwinVerdict::Unknown;
            if (twin->kind == BadCopyTwin::Kind::NotTheCommits)
                return notCopied;
            badMatchTwins = badMatchTwins && twin->matchesBadCopy;
            maps.push_back({mapIndex, twin->map});
            continue;
        }
        const HeldSector working = ReadMapSector(partition, mapIndex, MapCopy::Working);
        // What a map sector gone bad in both copies maps is known to nobody, and the commit leaves it alone.
        if (working.Error() == Status::Inconsistent && IsDeadMapSector(partition, mapIndex))
            continue;
        KOS_TRY(working);
        maps.push_back({mapIndex, *working});
    }
    if (!GivesEachOneOwner(partition, maps))
        return notCopied;
    return badMatchTwins ? TwinVerdict::Copied : TwinVerdict::Unknown;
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
    if (bad.empty()) {
        const Result<bool> lost = LostANewCopy(partition);
        KOS_TRY(lost);
        // The roll-back needs the committed snapshot, which the other control sector holds.
        if (!*lost || ReadPhysical(partition, GetControlSectors(partition).other).Error() != Status::Ok)
            return Recovery::CompleteCommit;
        const Result<bool> begun = CommitHasBegun(partition, false);
        KOS_TRY(begun);
        return *begun ? Recovery::CompleteCommit : Recovery::RollBack;
    }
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
        return DamageIsInconsistent(committed);
    const Result<bool> begun = CommitHasBegun(partition, *twins == TwinVerdict::NotCopied);
    KOS_TRY(begun);
    if (*begun)
        return Status::Inconsistent;
    return Recovery::RollBack;
}

// Whether a sector that the change wrote anew into a free sector has gone bad while its old contents, which the
// committed map still names, read: the new state then lacks what the old one holds whole. A change clears the marks of
// a working map sector when it first writes it and stamps it, so the marks of a copy with its stamp are its own. Damage
// in a free or obsolete sector costs nothing.
Result<bool> CKFileSystemDataFlashV3::LostANewCopy(CKPartition& partition)
{
    const uint16_t dataSectors = StateOf(partition).dataSectors;
    for (uint16_t mapIndex = 0; mapIndex < StateOf(partition).layout.MapSectors(); ++mapIndex) {
        if (!ChangeWrote(partition, mapIndex))
            continue;
        const HeldSector working = ReadMapSector(partition, mapIndex, MapCopy::Working);
        KOS_TRY(UnlessInconsistent(working.Error()));
        if (!working)
            continue;
        for (unsigned word = 0; word < kEntriesPerMapSector; ++word) {
            if (mapIndex * kEntriesPerMapSector + word >= dataSectors)
                break;
            const uint16_t entry = PayloadWords::Get(*working, word);
            if ((entry & kRelocated) == 0 || (entry & kPhysicalMask) >= dataSectors)
                continue;
            const HeldSector fresh = ReadPhysical(partition, entry & kPhysicalMask);
            KOS_TRY(UnlessDamage(fresh.Error()));
            const SectorType type = fresh.HasBytes() ? fresh->header.Type() : SectorType::Erased;
            if (fresh || (fresh.HasBytes() && (type == SectorType::Free || type == SectorType::Obsolete)))
                continue;
            const HeldSector committed = ReadMapSector(partition, mapIndex, MapCopy::Committed);
            KOS_TRY(UnlessInconsistent(committed.Error()));
            if (!committed)
                return false;
            const uint16_t old = PayloadWords::Get(*committed, word) & kPhysicalMask;
            if (old >= dataSectors)
                continue;
            const HeldSector before = ReadPhysical(partition, old);
            KOS_TRY(UnlessDamage(before.Error()));
            if (before)
                return true;
        }
    }
    return false;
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
        const Result<bool> begun = CommitHasBegun(partition, false);
        KOS_TRY(begun);
        return *begun ? Status::Inconsistent : RollBack(partition);
    }
    if (recovery != Recovery::RebuildCurrent)
        KOS_TRY(LoadCurrentSnapshot(partition));
    if (recovery == Recovery::None)
        return Status::Ok;
    if (recovery == Recovery::CompleteCommit) {
        KOS_TRY(CompleteCommit(partition));
        KOS_TRY(WriteHeldRebuilds(partition));
    }
    if (recovery != Recovery::SettleOther)
        KOS_TRY(SettleCurrentIdle(partition));
    return SettleOtherIdle(partition);
}

Status CKFileSystemDataFlashV3::RecoverFromFailure(CKPartition& partition)
{
    State& state = StateOf(partition);
    // What the mount's search for a torn page saw serves this recovery alone, whatever its outcome.
    struct ForgetWhatWasSeen {
        CKPartition& seeing;
        explicit ForgetWhatWasSeen(CKPartition& partition) : seeing(partition) {}
        ForgetWhatWasSeen(const ForgetWhatWasSeen&) = delete;
        ForgetWhatWasSeen& operator=(const ForgetWhatWasSeen&) = delete;
        ~ForgetWhatWasSeen()
        {
            seeing.Disk().ForgetSeen();
            ForgetSeenPages(seeing);
        }
    } const forget{partition};
    state.touchedMaps.ClearAll();
    state.copiedAhead.ClearAll();
    state.heldRebuilds.ClearAll();
    state.removalBegunHere = false;
    state.releaseMayBeTorn = false;
    state.changing = true;

    const Result<ControlPlaces> places = FindControlSectors(partition);
    KOS_TRY(places);
    const Result<Classification> found = ClassifyControlStates(partition, *places);
    KOS_TRY(found);
    PartitionDescriptor& descriptor = partition.Descriptor();
    descriptor.upperControlSector = places->upper;
    descriptor.lowerControlSector = places->lower;
    descriptor.generation = found->generation;
    state.openGeneration = found->mapsDiffer ? std::optional(found->generation) : std::nullopt;
    Recovery recovery = found->recovery;
    state.holdRebuilds = recovery == Recovery::CompleteCommit;
    if (recovery == Recovery::CompleteCommit) {
        const Result<Recovery> chosen = CompletionOrRollBack(partition);
        KOS_TRY(chosen);
        recovery = *chosen;
    }
    state.holdRebuilds = recovery == Recovery::CompleteCommit;
    // A commit that was under way is made when the snapshot that the recovery keeps is the one that it wrote. A roll
    // back keeps the other sector's.
    if (state.stage == State::Stage::Committing) {
        const bool rollsBack = recovery == Recovery::RollBack || recovery == Recovery::RollBackBesideBadOther ||
                               recovery == Recovery::RollBackUnlessCommitBegun;
        const auto kept = static_cast<uint16_t>(found->generation - (rollsBack ? 1 : 0));
        state.stage =
            kept == static_cast<uint16_t>(state.committed.generation + 1) ? State::Stage::Made : State::Stage::Undone;
    }

    const Status recovered = Recover(partition, recovery);
    // What a completion holds belongs to it alone, whatever its outcome.
    state.holdRebuilds = false;
    state.copiedAhead.ClearAll();
    state.releaseMayBeTorn = false;
    KOS_TRY(recovered);
    KOS_TRY(VerifyControlSectors(partition));
    state.changing = false;
    return Status::Ok;
}

// Once the other control sector says that the maps are copied, both copies hold the same map, and the working copies
// that the commit used without writing them are made anew. A cut of that leaves them to the next mount, which still
// has the settling to do, and puts a torn page back.
Status CKFileSystemDataFlashV3::WriteHeldRebuilds(CKPartition& partition)
{
    State& state = StateOf(partition);
    state.holdRebuilds = false;
    state.copiedAhead.ClearAll();
    if (state.heldRebuilds.FindNext(-1, true) < 0)
        return Status::Ok;
    state.heldRebuilds.ClearAll();
    state.openGeneration.reset();
    return SecureMapCopies(partition);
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

// Whether the mount undoes the change: no commit request stands, not even in a control sector gone bad.
Result<bool> CKFileSystemDataFlashV3::RollsBackAtMount(CKPartition& partition)
{
    const Result<ControlPlaces> places = FindControlSectors(partition);
    if (places.Error() == Status::NotFound)
        return false;
    KOS_TRY(places);
    const Result<Classification> found = ClassifyControlStates(partition, *places);
    KOS_TRY(UnlessDamage(found.Error()));
    return found && (found->recovery == Recovery::RollBack || found->recovery == Recovery::RollBackBesideBadOther);
}

// A sound map copy that a torn program rewrote is put back too where the roll-back needs the old map and only the
// backup still holds it: the copy's twin fails its checksum, and the backup's bytes of it verify and differ from what
// is left of the twin in one entry at most, as one bit gone bad leaves it. The backup is taken only where each
// rewritten sector keeps its role, so these are a map copy too; another map sector, or another version of this one,
// differs from the twin in more entries. The roll-back discards what the change wrote into the copy.
Result<unsigned> CKFileSystemDataFlashV3::OldMapsOverBadTwins(CKPartition& partition, uint16_t page,
                                                              std::span<const Sector> backup, unsigned rewritten)
{
    IKDOSDisk& disk = partition.Disk();
    const V3Layout& layout = StateOf(partition).layout;
    unsigned found = 0;
    for (size_t position = 0; position < backup.size(); ++position) {
        const Sector& saved = backup[position];
        if ((rewritten & 1U << position) == 0 || disk.VerifyChecksum(saved) != Status::Ok)
            continue;
        const std::optional<TwinOfPlace> twin =
            TwinPlaceOf(layout, static_cast<uint16_t>(page * backup.size() + position - partition.FirstSector()));
        if (!twin)
            continue;
        Sector twinBytes;
        KOS_TRY(disk.ReadSector(
            static_cast<uint16_t>(partition.FirstSector() + layout.MapSectorLocation(twin->mapIndex, twin->copy)),
            twinBytes.Bytes(), kSectorSize));
        if (disk.VerifyChecksum(twinBytes) != Status::Ok && DifferingEntries(saved, twinBytes) <= 1) {
            const Result<bool> whole = OldMapIsWholeWith(partition, twin->mapIndex, twin->copy, saved);
            KOS_TRY(whole);
            found |= *whole ? 1U << position : 0U;
        }
    }
    return found;
}

// Whether the other map sectors' copies on the side of the twin, with `candidate` for the one at `mapIndex`, give
// every logical sector a physical sector of its own, as the old map does. A version of the copy from earlier in the
// change, one entry moved and its bad twin's bit lying outside the entries, would give a physical sector two owners.
Result<bool> CKFileSystemDataFlashV3::OldMapIsWholeWith(CKPartition& partition, uint16_t mapIndex, unsigned copy,
                                                        const Sector& candidate)
{
    IKDOSDisk& disk = partition.Disk();
    const V3Layout& layout = StateOf(partition).layout;
    std::vector<MapPart> maps{{mapIndex, candidate}};
    for (uint16_t other = 0; other < layout.MapSectors(); ++other) {
        if (other == mapIndex)
            continue;
        Sector map;
        KOS_TRY(disk.ReadSector(static_cast<uint16_t>(partition.FirstSector() + layout.MapSectorLocation(other, copy)),
                                map.Bytes(), kSectorSize));
        if (disk.VerifyChecksum(map) != Status::Ok)
            return false;
        maps.push_back({other, map});
    }
    return GivesEachOneOwner(partition, maps);
}

unsigned CKFileSystemDataFlashV3::DifferingEntries(const Sector& one, const Sector& other)
{
    unsigned differing = 0;
    for (unsigned word = 0; word < kEntriesPerMapSector; ++word) {
        const bool differs =
            (PayloadWords::Get(one, word) & kPhysicalMask) != (PayloadWords::Get(other, word) & kPhysicalMask);
        differing += differs ? 1 : 0;
    }
    return differing;
}

// A cut can leave the whole page that was being written as garbage, and with it committed sectors that share it. The
// backup page holds the page as it was, but it may as well hold another page, or be torn itself, and then nothing is
// put back: a page that went bad by itself costs only its bad sector, and a torn backup means the page it was saving
// had not been touched.
Status CKFileSystemDataFlashV3::RestoreCorruptPage(CKPartition& partition)
{
    IKDOSDisk& disk = partition.Disk();
    const PartitionDescriptor& descriptor = partition.Descriptor();
    const uint16_t backup = descriptor.backupPage;
    const uint16_t perPage = disk.SectorsPerPage();
    if (perPage == 1 || backup == 0 || !descriptor.HasFlag(PartitionDescriptor::kFormatted))
        return Status::Ok;
    if (const Result<bool> needed = NeedsRecovery(partition); !needed || !*needed)
        return needed.Error();
    const Result<bool> rollsBack = RollsBackAtMount(partition);
    KOS_TRY(rollsBack);

    // The comparison and the writes go past the cache, so nothing of the page may wait there.
    KOS_TRY(disk.WriteBackAndDrop());
    const uint16_t dataSectors = StateOf(partition).layout.DataSectors();
    // The search reads every page whole, so what it sees of the sectors spares the walks and the rebuild of the free
    // list that follow the same reads.
    disk.StartSeeing(static_cast<uint16_t>(partition.FirstSector()), dataSectors);
    std::vector<uint8_t> bytes(disk.PageSize());
    for (uint16_t page = descriptor.firstPage; page <= descriptor.lastPage; ++page) {
        if (page == backup)
            continue;
        const Result<bool> corrupt = ReadWholePage(disk, page, bytes);
        KOS_TRY(corrupt);
        const unsigned first = page * perPage - partition.FirstSector();
        for (unsigned position = 0; position < perPage && first + position < dataSectors; ++position) {
            const Sector sector = SectorOfPage(bytes, position);
            const auto place = static_cast<uint16_t>(partition.FirstSector() + first + position);
            disk.NoteSeen(place, sector, SeenMarks(disk, sector));
        }
        KeepSeenPage(partition, page, bytes);
        if (!*corrupt)
            continue;
        Result<std::optional<PageBackup>> held = ReadBackupOf(disk, dataSectors, backup, page);
        KOS_TRY(held);
        if (!*held)
            continue;
        if (*rollsBack) {
            const Result<unsigned> oldMaps =
                OldMapsOverBadTwins(partition, page, std::span((*held)->sectors).first(perPage), (*held)->rewritten);
            KOS_TRY(oldMaps);
            (*held)->toRestore |= *oldMaps;
        }
        // The writes forget what was seen of the sectors put back. The pages after it are not read, and stay unseen.
        KOS_TRY(disk.PutBackFromBackup(page, std::span((*held)->sectors).first(perPage), (*held)->toRestore));
        break;
    }
    return Status::Ok;
}

// One read of each page's last sector: a sector that a cut garbled fails every time, and one that the transfer garbled
// only costs the partition a change of the refresh's own.
bool CKFileSystemDataFlashV3::HasPageGoneBad(CKPartition& partition)
{
    IKDOSDisk& disk = partition.Disk();
    const PartitionDescriptor& descriptor = partition.Descriptor();
    const unsigned perPage = disk.SectorsPerPage();
    Sector last;
    for (unsigned page = descriptor.firstPage; page <= descriptor.lastPage && page < disk.PageCount(); ++page) {
        if (page == descriptor.backupPage)
            continue;
        const auto sector = static_cast<uint16_t>((page + 1) * perPage - 1);
        if (disk.ReadSector(sector, last.Bytes(), kSectorSize) != Status::Ok || !disk.IsIntact(last))
            return true;
    }
    return false;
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
        return DamageIsInconsistent(source.Error());
    source->header.SetGeneration(source->header.Generation() + 1U);
    Retarget(partition, source, target == Control::Current ? current : other);
    return WriteSectorThrough(partition, std::move(source));
}

} // namespace KOS
