// The refresh in place of an erase area that cannot be rotated safely. Each page that verifies is programmed again
// with its own contents; a page that does not verify, or is erased, is left alone. A cut at any write leaves a state
// that the next load puts right:
//
//   1. the page's contents go to a holding page in area 0;
//   2. a record in a ring slot names the page and the holding page and carries the checksum of the contents;
//   3. the page is programmed again.
//
// A load that finds a record newer than the newest ring copy puts the held contents back when the page does not
// verify, and writes a ring copy, so that the record is not heeded again once the page may have changed. The refresh
// then goes on from the record's page, which the next write into the area or the next maintenance step reaches. A ring
// copy written after the step retires the record as well. The ring has room for the record because it survives losing
// any copy but the newest; with one sector a page the holding page is a ring slot too, since area 0 has no other.
#include "filesystem/disk/IKDOSDiskFlashAT45XXXV3.h"

#include "filesystem/disk/RotationSearch.h"
#include "filesystem/format/Sequence.h"

namespace KOS {
namespace {

// Payload offsets of a record.
constexpr unsigned kRecordPage = 0;
constexpr unsigned kRecordHolding = 2;
constexpr unsigned kRecordChecksum = 4;

} // namespace

Status IKDOSDiskFlashAT45XXXV3::Program(uint16_t page, const uint8_t* contents)
{
    return OutcomeOf(Store(), Store().WritePage(page, 0, contents, PageSize()));
}

Status IKDOSDiskFlashAT45XXXV3::RefreshPage(uint16_t page)
{
    Result<PageImage> image = ReadPageImage(*this, page);
    KOS_TRY(image);
    // Programming a page that does not verify would bring nothing back. With one sector a page, a page held in the
    // ring must not pass for a copy of the table.
    if (!image->intact || (SectorsPerPage() == 1 && image->sectors.front().header.Type() == SectorType::PartitionTable))
        return Status::Ok;
    std::vector<uint8_t> contents(image->Bytes(), image->Bytes() + PageSize());
    KOS_TRY(HoldPage(page, contents));
    const Status written = Program(page, contents.data());
    if (written != Status::Ok)
        pages_.RememberTornPage(page, std::move(contents));
    return written;
}

Status IKDOSDiskFlashAT45XXXV3::HoldPage(uint16_t page, const std::vector<uint8_t>& contents)
{
    // The record goes into the slot after the newest copy, and no copy may go there first: a torn page is put back
    // now, with the copy that makes room for it, and not by the record's write.
    KOS_TRY(pages_.RepairTornPage(Store()));
    const unsigned perPage = SectorsPerPage();
    const uint8_t recordSlot = NextRingSlot();
    const auto holding = static_cast<uint16_t>(perPage == 1 ? RingSlotAfter(recordSlot) : kRingSlots / perPage);
    ++heldPages_;
    KOS_TRY(Program(holding, contents.data()));

    Sector record{};
    record.header.bytes[1] = static_cast<uint8_t>(SectorType::Reserved);
    record.header.SetSequence(static_cast<uint16_t>(tableSequence_ + 1));
    record.header.SetFormatWord(kHeldPageMark);
    StoreBigEndian16(&record.payload[kRecordPage], page);
    StoreBigEndian16(&record.payload[kRecordHolding], holding);
    StoreBigEndian16(&record.payload[kRecordChecksum], Checksum(contents.data(), PageSize()));
    StampChecksum(record);
    const SectorPlace place{.page = static_cast<uint16_t>(recordSlot / perPage),
                            .offset = static_cast<uint16_t>(recordSlot % perPage * kSectorSize),
                            .size = kSectorSize,
                            .area = kTableArea};
    return pages_.Write(Store(), place, record.Bytes(), SectorPages::kNoBackup);
}

// Every page that verifies has just been programmed, the first of them before all the others, and the page where a
// cut stopped the pass up to twice more. An area without such a page has nothing to program, and area 0 has taken
// nothing for it either.
Status IKDOSDiskFlashAT45XXXV3::CloseRefresh()
{
    const auto [first, last, current, area] = cursor_;
    // The base only marks the area treated and makes the cursor idle, which cannot fail.
    (void)AT45Disk::CloseArea();
    refreshing_ = false;
    wear_.MarkTreated(area, static_cast<uint16_t>(last - first + std::exchange(repeated_, 0)));
    if (std::exchange(heldPages_, 0) == 0)
        return Status::Ok;
    KOS_TRY(WriteRing(Table(), true));
    return RefreshRingPages();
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
    const std::optional<Sector> record = std::exchange(heldPageRecord_, std::nullopt);
    if (!record || CompareSequence16(tableSequence_, record->header.Sequence()) >= 0)
        return Status::Ok;

    const uint16_t page = LoadBigEndian16(&record->payload[kRecordPage]);
    const uint16_t holding = LoadBigEndian16(&record->payload[kRecordHolding]);
    if (page < kTableAreaPages || page >= PageCount() || holding >= kTableAreaPages)
        return WriteRing(Table(), true);
    const Result<PageImage> present = ReadPageImage(*this, page);
    KOS_TRY(present);
    if (!present->intact) {
        const Result<PageImage> held = ReadPageImage(*this, holding);
        KOS_TRY(held);
        if (held->intact && Checksum(held->Bytes(), PageSize()) == LoadBigEndian16(&record->payload[kRecordChecksum])) {
            // A program like any other, in an area that stays due: its refresh was cut off. No ring copy may come
            // first, since any copy retires the record while the page is still torn; the copy below counts it, and a
            // cut before that costs one count in an area that is treated at its next write anyway.
            wear_.Increment(AreaOfPage(Store(), page));
            KOS_TRY(Program(page, held->Bytes()));
        }
    }
    KOS_TRY(WriteRing(Table(), true));

    // The pass that the cut stopped had refreshed the pages in front of this one, so the refresh goes on from here:
    // started again from the area's first page, it would let the pages behind age by two passes. This page may have
    // taken its program, and the put back, before it takes the one of the pass that goes on.
    const uint8_t area = AreaOfPage(Store(), page);
    cursor_ = RefreshCursor::AtStartOf(Store(), area);
    cursor_.current = page;
    refreshing_ = true;
    heldPages_ = 1;
    repeated_ = 2;
    FlagArea(area);
    return Status::Ok;
}

} // namespace KOS
