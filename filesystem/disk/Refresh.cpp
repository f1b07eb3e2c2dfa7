// The refresh in place of an erase area that cannot be rotated safely. Each page that holds anything is programmed
// again with its bytes as they stand: also one whose sectors do not all verify, so that a bad sector stays exactly as
// bad as it was and its neighbours keep their data, and a raw page, which carries its own check. Only an erased page
// is left alone. A cut at any write leaves a state that the next load puts right:
//
//   1. the page's bytes go to a holding page: the backup page of the page's partition, which is where any mount that
//      recovers a change restores a torn page from, or else a page of area 0;
//   2. a record names the page and the holding page and carries the checksum of the bytes;
//   3. the page is programmed again.
//
// Records take turns between two places, so that a torn record leaves the one before it: the pass then goes on from
// that record's page, and no further back. A load that finds a record newer than the newest ring copy puts the held
// bytes back when the page shows a tear, and writes a ring copy, so that the record is not heeded again once the
// page may have changed. The refresh then goes on from the record's page, which the next write into the area or the
// next maintenance step reaches. A ring copy written after the step retires the record as well.
//
// With two or four sectors a page the records and area 0's holding page lie behind the ring. With one sector a page
// they are ring slots, since area 0 has no other page: the ring survives losing any copy but the newest.
#include "filesystem/disk/IKDOSDiskFlashAT45XXXV3.h"

#include "filesystem/core/CKPartition.h"
#include "filesystem/disk/RotationSearch.h"
#include "filesystem/format/Sequence.h"

#include <algorithm>

namespace KOS {
namespace {

// Payload offsets of a record; its number lies at `kRecordNumber`.
constexpr unsigned kRecordPage = 0;
constexpr unsigned kRecordHolding = 2;
constexpr unsigned kRecordChecksum = 4;
// The programs that the pass had made in its area after its first page's, up to the record's page's own.
constexpr unsigned kRecordProgramsSince = 8;

bool IsErased(const PageImage& image)
{
    const std::span bytes(image.Bytes(), image.sectors.size() * kSectorSize);
    return std::ranges::all_of(bytes, [](uint8_t byte) { return byte == 0xFF; });
}

// Whether `present` is what a cut program of `held` leaves: it differs, and every sector of it that verifies is the
// held one. A page that somebody wrote since has a sector that verifies and is new.
bool ShowsATearOf(IKDOSDisk& disk, const PageImage& present, const PageImage& held)
{
    bool differs = false;
    for (size_t position = 0; position < present.sectors.size(); ++position) {
        const bool same = present.sectors[position] == held.sectors[position];
        if (!same && disk.IsIntact(present.sectors[position]))
            return false;
        differs |= !same;
    }
    return differs;
}

} // namespace

Status IKDOSDiskFlashAT45XXXV3::Program(uint16_t page, const uint8_t* contents)
{
    return OutcomeOf(Store(), Store().WritePage(page, 0, contents, PageSize()));
}

Status IKDOSDiskFlashAT45XXXV3::RefreshPage(uint16_t page)
{
    // The load that went on with the pass knew neither the partitions nor their backup pages, which their mounts
    // find. A copy that makes room here shows the area due, and so leaves the record that the pass goes on from.
    if (std::exchange(roomToReserve_, false) && ReserveHoldingRoom(page))
        KOS_TRY(WriteRing(Table()));
    // A program of this page that failed before tore it: its bytes are those held then, not the torn ones.
    KOS_TRY(pages_.RepairTornPage(Store()));
    Result<PageImage> image = ReadPageImage(*this, page);
    KOS_TRY(image);
    // An erased page holds nothing. With one sector a page, a page held in the ring must not pass for a copy of the
    // table.
    if (IsErased(*image) ||
        (SectorsPerPage() == 1 && image->intact && image->sectors.front().header.Type() == SectorType::PartitionTable))
        return Status::Ok;
    // A mount that recovers takes a backup page whose last sector fails for torn, and refuses; a bad sector elsewhere
    // in it goes back as bad as it was.
    const Result<uint16_t> holding = PrepareHolding(page, IsIntact(image->sectors.back()));
    KOS_TRY(holding);
    // The guard's opening programs pages of the partition with their backup, and this may be one of them.
    image = ReadPageImage(*this, page);
    KOS_TRY(image);
    std::vector<uint8_t> contents(image->Bytes(), image->Bytes() + PageSize());
    KOS_TRY(HoldPage(page, *holding, contents));
    const Status written = Program(page, contents.data());
    CountPassProgram();
    if (written != Status::Ok)
        pages_.RememberTornPage(page, std::move(contents));
    return written;
}

void IKDOSDiskFlashAT45XXXV3::CountPassProgram()
{
    if (!counterAtFirst_)
        counterAtFirst_ = wear_.Counters()[cursor_.area];
    else
        ++pagePrograms_;
}

unsigned IKDOSDiskFlashAT45XXXV3::ProgramsSinceFirst()
{
    const unsigned uncounted = pagePrograms_ + programsBeforeCut_;
    if (!counterAtFirst_)
        return uncounted;
    return wear_.Counters()[cursor_.area] - *counterAtFirst_ + uncounted;
}

// A page programmed while its partition shows a change is to be held in the backup page: a mount that finds the change
// puts the backup over the page that it takes for the torn one, and a backup that holds another page would give the
// torn one that page's bytes. So the refresh shows its own change only while it holds its pages there, and not at all
// in a partition whose guard cannot protect its pages: every cut would then let a mount put the backup over another. A
// change of the partition's own is shown whatever the refresh does; a page that has to go to area 0 beside one (one
// gone bad, the backup page itself, one whose backup page's area is due) is torn by a cut as the same cut of a change
// would tear it.
Result<uint16_t> IKDOSDiskFlashAT45XXXV3::PrepareHolding(uint16_t page, bool intact)
{
    constexpr uint16_t kAreaZero = IKDataStorage::kNoPage;
    uint16_t holding = intact ? HoldingPageOf(page) : kAreaZero;
    if (holding != kAreaZero) {
        // A backup page in another area that has become due would age that area's pages past their limit, and a ring
        // copy that made room for it would retire the record before.
        const uint8_t area = AreaOfPage(Store(), holding);
        if ((area != cursor_.area && IsAreaDue(area)) || !HasRoomToHoldIn(holding))
            holding = kAreaZero;
    }
    CKPartition* partition = PartitionOfPage(page);
    RewriteGuard* guard = partition != nullptr ? GuardOf(*partition) : nullptr;
    if (guard == nullptr || (holding != kAreaZero && !CanProtect(*partition, *guard)))
        return holding;
    const RaisedFlag writingForItself(ownWrites_);
    KOS_TRY(holding != kAreaZero ? guard->Open() : guard->Close());
    return holding;
}

// The copies held in the pass's own area count in the pass, which a load goes on with from its record.
bool IKDOSDiskFlashAT45XXXV3::HasRoomToHoldIn(uint16_t holding)
{
    const uint8_t area = AreaOfPage(Store(), holding);
    return area == cursor_.area || wear_.Covers(area, 1);
}

bool IKDOSDiskFlashAT45XXXV3::CanProtect(const CKPartition& partition, RewriteGuard& guard)
{
    const size_t index = PositionOf(partition);
    Require(index < kRingEntries);
    const auto bit = static_cast<uint8_t>(1U << index);
    if ((guardsAsked_ & bit) == 0 && !guard.CanProtect())
        guardsThatCannot_ |= bit;
    guardsAsked_ |= bit;
    return (guardsThatCannot_ & bit) == 0;
}

CKPartition* IKDOSDiskFlashAT45XXXV3::PartitionOfPage(uint16_t page)
{
    if (page < kTableAreaPages || page >= PageCount())
        return nullptr;
    const uint8_t area = AreaOfPage(Store(), page);
    const unsigned first = Store().GetAreaFirstPage(area);
    const unsigned pages = Store().GetAreaPageCount(area);
    const auto logical = static_cast<uint16_t>(first + (page - first + pages - RotationOffset(area)) % pages);
    const auto holder = std::ranges::find_if(Partitions(), [&](const std::unique_ptr<CKPartition>& partition) {
        return partition->Descriptor().HoldsPage(logical);
    });
    return holder != Partitions().end() ? holder->get() : nullptr;
}

uint16_t IKDOSDiskFlashAT45XXXV3::HoldingPageOf(uint16_t page)
{
    // With the backup switched off, the backup page is in use: a mount may be copying it over a torn page.
    if (SectorsPerPage() == 1 || !IsBackupBeforeWrite())
        return IKDataStorage::kNoPage;
    const CKPartition* partition = PartitionOfPage(page);
    if (partition == nullptr)
        return IKDataStorage::kNoPage;
    const uint16_t backup = partition->Descriptor().backupPage;
    if (backup < kTableAreaPages || backup >= PageCount())
        return IKDataStorage::kNoPage;
    const uint16_t mapped = MapRotatedPage(backup, AreaOfPage(Store(), backup));
    return mapped == page ? IKDataStorage::kNoPage : mapped;
}

// Every partition, since a change begun meanwhile may have taken over the one that the refresh opened.
Status IKDOSDiskFlashAT45XXXV3::CloseGuards()
{
    const RaisedFlag writingForItself(ownWrites_);
    Status first = Status::Ok;
    for (const std::unique_ptr<CKPartition>& partition : Partitions()) {
        RewriteGuard* guard = GuardOf(*partition);
        const Status closed = guard != nullptr ? guard->Close() : Status::Ok;
        if (first == Status::Ok)
            first = closed;
    }
    return first;
}

bool IKDOSDiskFlashAT45XXXV3::HoldsOwnBackupPage(uint8_t area)
{
    if (SectorsPerPage() == 1)
        return false;
    return std::ranges::any_of(Partitions(), [&](const std::unique_ptr<CKPartition>& partition) {
        const uint16_t backup = partition->Descriptor().backupPage;
        return backup >= kTableAreaPages && backup < PageCount() && AreaOfPage(Store(), backup) == area;
    });
}

// Made before the pass's first record, or at the first step of a pass that a load goes on with, so that the pass's
// holding copies and opens write no copy of their own between a record and its page.
bool IKDOSDiskFlashAT45XXXV3::ReserveHoldingRoom(uint16_t from)
{
    AreaWords programs{};
    const CKPartition* opened = nullptr;
    for (uint16_t page = from; page <= cursor_.last; ++page) {
        const uint16_t holding = HoldingPageOf(page);
        if (holding != IKDataStorage::kNoPage)
            ++programs[AreaOfPage(Store(), holding)];
        // Each run of a partition's pages may open its guard once: an open guard writes nothing when asked again.
        const CKPartition* partition = PartitionOfPage(page);
        if (partition == nullptr || partition == std::exchange(opened, partition))
            continue;
        const RewriteGuard* guard = GuardOf(*partition);
        if (guard == nullptr)
            continue;
        for (const uint16_t logical : guard->PagesThatOpenPrograms()) {
            if (logical >= kTableAreaPages && logical < PageCount())
                ++programs[AreaOfPage(Store(), logical)];
        }
    }
    bool reserved = false;
    for (uint8_t area = 1; area <= kLastArea; ++area) {
        if (programs[area] != 0 && !wear_.Covers(area, programs[area])) {
            wear_.Reserve(area, programs[area] + kReservedPrograms);
            reserved = true;
        }
    }
    return reserved;
}

Status IKDOSDiskFlashAT45XXXV3::HoldPage(uint16_t page, uint16_t holding, const std::vector<uint8_t>& contents)
{
    // No copy may go into the slot of a record once it is written: a torn page is put back now, with the copy that
    // makes room for it, and not by the record's write.
    KOS_TRY(pages_.RepairTornPage(Store()));
    const unsigned perPage = SectorsPerPage();
    if (holding != IKDataStorage::kNoPage) {
        const uint8_t area = AreaOfPage(Store(), holding);
        wear_.Increment(area);
        if (area != cursor_.area && IsAreaDue(area))
            FlagArea(area);
    } else {
        holding =
            static_cast<uint16_t>(perPage == 1 ? RingSlotAfter(RingSlotAfter(NextRingSlot())) : kRingSlots / perPage);
    }
    heldAPage_ = true;
    KOS_TRY(Program(holding, contents.data()));

    Sector record{};
    record.header.bytes[1] = static_cast<uint8_t>(SectorType::Reserved);
    record.header.SetSequence(static_cast<uint16_t>(tableSequence_ + 1));
    record.header.SetFormatWord(kHeldPageMark);
    StoreBigEndian16(&record.payload[kRecordPage], page);
    StoreBigEndian16(&record.payload[kRecordHolding], holding);
    StoreBigEndian16(&record.payload[kRecordChecksum], Checksum(contents.data(), PageSize()));
    StoreBigEndian16(&record.payload[kRecordNumber], recordNumber_);
    StoreBigEndian16(&record.payload[kRecordProgramsSince],
                     static_cast<uint16_t>(std::min(ProgramsSinceFirst(), unsigned{UINT16_MAX})));
    StampChecksum(record);
    return WriteRecord(record);
}

Status IKDOSDiskFlashAT45XXXV3::WriteRecord(const Sector& record)
{
    const unsigned perPage = SectorsPerPage();
    const unsigned turn = recordNumber_++ % 2;
    if (perPage == 1) {
        const uint8_t slot = turn == 0 ? NextRingSlot() : RingSlotAfter(NextRingSlot());
        const SectorPlace place{.page = slot, .offset = 0, .size = kSectorSize, .area = kTableArea};
        return pages_.Write(Store(), place, record.Bytes(), SectorPages::kNoBackup);
    }
    std::vector<uint8_t> page(PageSize(), 0xFF);
    std::copy_n(record.Bytes(), kSectorSize, page.begin());
    recordsBehindRing_ |= static_cast<uint8_t>(1U << turn);
    return Program(RecordPage(turn), page.data());
}

uint16_t IKDOSDiskFlashAT45XXXV3::RecordPage(unsigned turn)
{
    return static_cast<uint16_t>(kRingSlots / SectorsPerPage() + 1 + turn);
}

// No ring copy is ever written over a record behind the ring. Once the sequence numbers had wrapped round, such a
// record would pass for newer than the newest copy again, and every load would go on with a refresh long done.
Status IKDOSDiskFlashAT45XXXV3::EraseRecordsBehindRing()
{
    const std::vector<uint8_t> erased(PageSize(), 0xFF);
    for (unsigned turn = 0; turn < 2; ++turn) {
        if ((recordsBehindRing_ & (1U << turn)) != 0)
            KOS_TRY(Program(RecordPage(turn), erased.data()));
        recordsBehindRing_ &= static_cast<uint8_t>(~(1U << turn));
    }
    return Status::Ok;
}

// In the ring, and with several sectors a page also behind it. A place that cannot be read may hold the latest.
Result<std::optional<Sector>> IKDOSDiskFlashAT45XXXV3::FindLatestRecord()
{
    std::optional<Sector> latest = std::exchange(heldPageRecord_, std::nullopt);
    const unsigned perPage = SectorsPerPage();
    if (perPage == 1)
        return latest;
    recordsBehindRing_ = 0;
    for (unsigned turn = 0; turn < 2; ++turn) {
        Sector sector;
        // Only what looks like a record and fails its check is read a second time; mostly the place is erased.
        for (int attempt = 0; attempt < 2; ++attempt) {
            KOS_TRY(OutcomeOf(Store(), Store().ReadPage(RecordPage(turn), 0, sector.Bytes(), kSectorSize)));
            if (!IsHeldPageRecord(sector) || IsIntact(sector))
                break;
        }
        if (!IsHeldPageRecord(sector) || !IsIntact(sector))
            continue;
        recordsBehindRing_ |= static_cast<uint8_t>(1U << turn);
        if (IsLaterRecord(sector, latest))
            latest = sector;
    }
    return latest;
}

// Every page that holds anything has just been programmed, the first of them before all the others. The count starts
// again from the programs that the area has taken since that first one, whoever made them: the other pages, the
// holding copies in a backup page of the area, the writes of the partition's change, a page put back after a cut. An
// area without such a page has nothing to program, and area 0 has taken nothing for it either.
Status IKDOSDiskFlashAT45XXXV3::CloseRefresh()
{
    const uint8_t area = cursor_.area;
    const auto since = static_cast<uint16_t>(std::min(ProgramsSinceFirst(), unsigned{UINT16_MAX}));
    // The base only marks the area treated and makes the cursor idle, which cannot fail.
    (void)AT45Disk::CloseArea();
    refreshing_ = false;
    wear_.MarkTreated(area, since);
    StartPassCount();
    // A partition that stays open is closed by its next change, or rolled back by its next mount; either undoes
    // nothing.
    const Status closed = CloseGuards();
    if (!std::exchange(heldAPage_, false))
        return closed;
    KOS_TRY(WriteRing(Table(), true));
    KOS_TRY(RefreshRingPages());
    KOS_TRY(EraseRecordsBehindRing());
    return closed;
}

// The holding page and the records are programs of area 0 that no ring copy accounts for. The page with the newest
// copy has just been written.
Status IKDOSDiskFlashAT45XXXV3::RefreshRingPages()
{
    for (uint16_t page = 0; page < kRingSlots / SectorsPerPage(); ++page) {
        if (HoldsNewestCopy(page))
            continue;
        KOS_TRY(OutcomeOf(Store(), Store().RewritePage(page)));
    }
    return Status::Ok;
}

Status IKDOSDiskFlashAT45XXXV3::RestoreHeldPage()
{
    const uint8_t recordSlot = heldPageRecordSlot_;
    const Result<std::optional<Sector>> latest = FindLatestRecord();
    KOS_TRY(latest);
    const std::optional<Sector>& record = *latest;
    // The search marks only the places of records that it found.
    if (!record)
        return Status::Ok;
    const uint16_t page = LoadBigEndian16(&record->payload[kRecordPage]);
    const uint16_t holding = LoadBigEndian16(&record->payload[kRecordHolding]);
    const bool placed = page >= kTableAreaPages && page < PageCount() && holding < PageCount() && holding != page;
    const uint8_t area = placed ? AreaOfPage(Store(), page) : kTableArea;
    // A ring copy newer than the record retires it, unless it still shows the record's area due: then it is the
    // meter's, written after a cut without a word of the refresh, and the pass is still open. The close of a pass
    // leaves its area far from due, and the next load erases a record that the close could not.
    if (CompareSequence16(tableSequence_, record->header.Sequence()) >= 0 &&
        (!placed || wear_.Counters()[area] < DueCount(area, true)))
        return EraseRecordsBehindRing();
    recordNumber_ = static_cast<uint16_t>(LoadBigEndian16(&record->payload[kRecordNumber]) + 1);
    if (!placed)
        return WriteRing(Table(), true);
    const uint16_t counterAtLoad = wear_.Counters()[area];
    KOS_TRY(PutBackHeldBytes(*record, page, holding));
    return GoOnWithPass(*record, counterAtLoad, recordSlot);
}

// Only where the page shows a tear of the held bytes: a page that somebody wrote since keeps what it has.
Status IKDOSDiskFlashAT45XXXV3::PutBackHeldBytes(const Sector& record, uint16_t page, uint16_t holding)
{
    const Result<PageImage> present = ReadPageImage(*this, page);
    KOS_TRY(present);
    const Result<PageImage> held = ReadPageImage(*this, holding);
    KOS_TRY(held);
    if (Checksum(held->Bytes(), PageSize()) != LoadBigEndian16(&record.payload[kRecordChecksum]) ||
        !ShowsATearOf(*this, *present, *held))
        return Status::Ok;
    // A program like any other, in an area that stays due: its refresh was cut off. The ring copy that the pass goes
    // on with counts it, and a cut before that costs one count in an area that is treated at its next write anyway.
    return pages_.PutBackWithoutRoom(Store(), page, std::vector<uint8_t>(held->Bytes(), held->Bytes() + PageSize()));
}

// The pass that the cut stopped had refreshed the pages in front of the record's, so the refresh goes on from there:
// started again from the area's first page, it would let the pages behind age by two passes. The record's page may
// have taken its program, and the put back, before it takes the one of the pass that goes on.
Status IKDOSDiskFlashAT45XXXV3::GoOnWithPass(const Sector& record, uint16_t counterAtLoad, uint8_t recordSlot)
{
    const uint16_t page = LoadBigEndian16(&record.payload[kRecordPage]);
    const uint8_t area = AreaOfPage(Store(), page);
    cursor_ = RefreshCursor::AtStartOf(Store(), area);
    cursor_.current = page;
    refreshing_ = true;
    heldAPage_ = true;
    StartPassCount();
    // The count goes on from what the pass had counted up to the record, and the record's page's program, which may
    // have landed; the put back and everything from here on are in the area's counter.
    counterAtFirst_ = counterAtLoad;
    programsBeforeCut_ = LoadBigEndian16(&record.payload[kRecordProgramsSince]) + 1U;
    roomToReserve_ = true;
    // With one sector a page the record lies in the ring, and the newer one of its pass may be torn: a cut of this
    // copy must not take the record that is left, or the pass would start again from the area's first page.
    if (SectorsPerPage() == 1)
        keptSlot_ = recordSlot;
    const Status written = WriteRing(Table(), true);
    keptSlot_ = kRingSlots;
    return written;
}

} // namespace KOS
