// The rotation of a worn erase area. A cut at any write leaves a state that the next load can complete:
//
//   1. the spare page is erased, after the newest ring copy has been moved out of it;
//   2. a ring copy records the area;
//   3. the first page goes to the spare, every other page one down, and the spare to the last page;
//   4. a ring copy with the new offset and no area closes the rotation.
#include "filesystem/disk/IKDOSDiskFlashAT45XXXV3.h"

#include "filesystem/core/CKDOS.h"
#include "filesystem/disk/RotationSearch.h"

#include <algorithm>
#include <tuple>

namespace KOS {
namespace {

// Another disk's sector that cannot be written stays, and is no concern of this one.
void EmptyCache(SectorCacheList* cache)
{
    for (unsigned left = cache != nullptr ? cache->Count() : 0; left > 0; --left)
        cache->TakeOldest().Release();
}

} // namespace

uint16_t IKDOSDiskFlashAT45XXXV3::DueCount(uint8_t area)
{
    return DueCount(area, HoldsOwnBackupPage(area));
}

uint16_t IKDOSDiskFlashAT45XXXV3::DueCount(uint8_t area, bool holdsBackupPage)
{
    // What a start writes back: every cached sector, each with its backup.
    constexpr unsigned kStartPrograms = 2 * SectorCacheList::kCapacity + 2;
    const unsigned pages = Store().GetAreaPageCount(area);
    // The treatment's last page is reached after the programs of all the others, and of the copies of them that a
    // refresh in place holds in a backup page of the area.
    const unsigned ageAtTheLastPage = kStartPrograms + (pages - 1) * (holdsBackupPage ? 2 : 1);
    return static_cast<uint16_t>(std::min<unsigned>(AreaWear::kWornAt, AreaWear::kAgeLimit - ageAtTheLastPage));
}

// A start writes back this disk's dirty sectors, each with its backup, and puts back a torn page; the treatment then
// programs every page of the area, with a holding copy of each in the area when it holds a backup page, and a refresh
// that a cut stops repeats two. A due area may wait for one program more only while all that still keeps its oldest
// page below the limit: the switch postpones wear work, never the limit.
bool IKDOSDiskFlashAT45XXXV3::CannotWait(uint8_t area)
{
    const unsigned dirty = Cache() != nullptr ? Cache()->CountDirty(Letter()) : 0;
    // The next program may add a dirty sector of its own.
    const unsigned start = 2 * (dirty + 1) + 2;
    const unsigned treatment = Store().GetAreaPageCount(area) * (HoldsOwnBackupPage(area) ? 2 : 1) + 2;
    return wear_.Counters()[area] + 1U + start + treatment >= AreaWear::kAgeLimit;
}

// With the maintenance switch off the count goes on, and the area is flagged when the switch is turned on again, or
// treated as soon as it cannot wait any longer.
Status IKDOSDiskFlashAT45XXXV3::CountProgram(uint8_t area)
{
    wear_.Increment(area);
    return TreatIfDue(area);
}

Status IKDOSDiskFlashAT45XXXV3::TreatIfDue(uint8_t area)
{
    if (area == kTableArea) {
        wear_.CountTableWrite(tableSequence_);
        return Status::Ok;
    }
    if (!IsAreaDue(area))
        return Status::Ok;
    if (!CKDOS::Instance().IsMaintenanceEnabled() && !CannotWait(area))
        return Status::Ok;
    FlagArea(area);
    if (!cursor_.IsIdle() && cursor_.area == area)
        return Status::Ok;
    // Another area's treatment would otherwise make this one wait for as long as nobody touches that area.
    KOS_TRY(FinishArea());
    return StartAreaRefresh(area);
}

bool IKDOSDiskFlashAT45XXXV3::FlagWornAreas()
{
    for (uint8_t area = 1; area <= kLastArea; ++area) {
        if (IsAreaDue(area) && Store().GetAreaFirstPage(area) != IKDataStorage::kNoPage)
            FlagArea(area);
    }
    return true;
}

bool IKDOSDiskFlashAT45XXXV3::RotationStep(bool resume)
{
    if (resume && IsRotating() && cursor_.current == cursor_.last)
        lastPageMoved_ = true;
    return !ownWrites_ && Step();
}

Status IKDOSDiskFlashAT45XXXV3::StartAreaRefresh(uint8_t area)
{
    if (!cursor_.IsIdle() || ownWrites_)
        return Status::Busy;
    const RefreshCursor start = RefreshCursor::AtStartOf(Store(), area);
    if (start.IsIdle() || area == kTableArea) {
        cursor_ = start;
        return Status::Ok;
    }

    const RaisedFlag starting(ownWrites_);
    KOS_TRY(WriteDirtySectors(false));
    EmptyCache(Cache());
    KOS_TRY(pages_.RepairTornPage(Store()));
    const Result<bool> resumable = IsRotationResumable(*this, start);
    KOS_TRY(resumable);
    if (*resumable)
        return RecordRotation(start);
    cursor_ = start;
    refreshing_ = true;
    heldAPage_ = false;
    StartPassCount();
    if (ReserveHoldingRoom(start.first))
        KOS_TRY(WriteRing(Table()));
    return Status::Ok;
}

Status IKDOSDiskFlashAT45XXXV3::RecordRotation(const RefreshCursor& start)
{
    if (HoldsNewestCopy(kSparePage))
        KOS_TRY(WriteRing(Table()));
    KOS_TRY(EraseSpare());

    cursor_ = start;
    refreshing_ = false;
    lastPageMoved_ = false;
    const Status recorded = WriteRing(Table());
    // Should the record have arrived all the same, the erased spare tells a load that no page has moved.
    if (recorded != Status::Ok)
        cursor_ = {};
    return recorded;
}

Status IKDOSDiskFlashAT45XXXV3::EraseSpare()
{
    const std::vector<uint8_t> erased(PageSize(), 0xFF);
    return Program(kSparePage, erased.data());
}

// The two copies of the last step are asked for one by one. After a failure of the second the last page may be torn,
// and must not be moved down again.
Status IKDOSDiskFlashAT45XXXV3::TreatPage()
{
    if (cursor_.area == kTableArea)
        return RewriteInPlace();
    if (refreshing_)
        return RefreshPage(cursor_.current);
    const auto& [first, last, page, area] = cursor_;
    if (!lastPageMoved_)
        KOS_TRY(OutcomeOf(Store(), Store().RotatePageStep(page, first, IKDataStorage::kNoPage, kSparePage, false)));
    if (page != last)
        return Status::Ok;
    lastPageMoved_ = true;
    return OutcomeOf(Store(), Store().RotatePageStep(page, first, last, kSparePage, true));
}

// The area is usable only once the closing copy is on the flash: a load that still found the record would repeat the
// last copy over whatever had been written since.
Status IKDOSDiskFlashAT45XXXV3::CloseArea()
{
    if (cursor_.area == kTableArea)
        return AT45Disk::CloseArea();
    if (refreshing_)
        return CloseRefresh();

    const auto before = std::tuple(offsets_, wear_, cursor_);
    const auto [first, last, current, area] = cursor_;
    const uint16_t offset = RotationOffset(area);
    offsets_[area] = static_cast<uint16_t>(offset == 0 ? last - first : offset - 1);
    // The base only marks the area treated and makes the cursor idle, which cannot fail.
    (void)AT45Disk::CloseArea();
    // The first page was rewritten by the first of the area's programs.
    wear_.MarkTreated(area, static_cast<uint16_t>(last - first));

    const RaisedFlag closing(ownWrites_);
    const Status closed = WriteRing(Table());
    if (closed != Status::Ok)
        std::tie(offsets_, wear_, cursor_) = before;
    return closed;
}

Status IKDOSDiskFlashAT45XXXV3::CompleteRotation(uint16_t area)
{
    RefreshCursor cursor = RefreshCursor::AtStartOf(Store(), area);
    if (cursor.IsIdle() || area == kTableArea)
        return Status::Ok;
    const Result<RotationProgress> progress = FindRotationProgress(*this, cursor);
    KOS_TRY(progress);

    if (progress->nextPage == cursor.first) {
        // The record may be the meter's, made without the precautions of a start here.
        KOS_TRY(StartAreaRefresh(cursor.area));
        // A refresh may hold its pages in the spare, which a record of the rotation would send the next load to.
        if (cursor_.IsIdle() || refreshing_)
            KOS_TRY(WriteRing(Table()));
        return FinishArea();
    }
    cursor.current = progress->nextPage;
    cursor_ = cursor;
    refreshing_ = false;
    lastPageMoved_ = progress->lastPageMoved;
    return FinishArea();
}

} // namespace KOS
