#include "filesystem/disk/SectorPages.h"

#include <array>

#include "filesystem/format/PartitionSector.h"

namespace KOS {
namespace {

// From here on all areas have one size.
constexpr uint8_t kFirstRegularArea = 3;

} // namespace

Status OutcomeOf(const IKDataStorage& storage, bool succeeded)
{
    if (succeeded)
        return Status::Ok;
    return storage.GetLastError() != Status::Ok ? storage.GetLastError() : Status::DeviceLost;
}

uint8_t AreaOfPage(const IKDataStorage& storage, unsigned page)
{
    unsigned end = 0;
    for (uint8_t area = 0; area < kFirstRegularArea; ++area) {
        end += storage.GetAreaPageCount(area);
        if (page < end)
            return area;
    }
    const unsigned area = kFirstRegularArea + (page - end) / storage.GetAreaPageCount(kFirstRegularArea);
    Require(area <= kLastArea);
    return static_cast<uint8_t>(area);
}

Result<SectorPlace> SectorPlace::Of(const IKDataStorage* storage, uint16_t sector, uint16_t size)
{
    if (storage == nullptr)
        return Status::NotFound;
    const unsigned perPage = size == 0 ? 0 : storage->GetPageSize() / size;
    if (perPage == 0 || sector / perPage >= storage->GetPageCount())
        return Status::OutOfRange;
    return SectorPlace{.page = static_cast<uint16_t>(sector / perPage),
                       .offset = static_cast<uint16_t>(sector % perPage * size),
                       .size = size,
                       .area = AreaOfPage(*storage, sector / perPage)};
}

Status SectorPages::Read(IKDataStorage& storage, const SectorPlace& place, uint8_t* buffer)
{
    if (place.page == tornPage_)
        KOS_TRY(RepairTornPage(storage));
    return OutcomeOf(storage, storage.ReadPage(place.page, place.offset, buffer, place.size));
}

Status SectorPages::Write(IKDataStorage& storage, const SectorPlace& place, const uint8_t* buffer, uint16_t backupPage,
                          std::span<const uint8_t> present)
{
    Require(present.empty() || present.size() == storage.GetPageSize());
    // Before the page is loaded into the buffer that its backup is programmed from.
    std::array<uint16_t, 3> pages{};
    size_t count = 0;
    if (HasTornPage())
        pages[count++] = tornPage_;
    if (backupPage != kNoBackup)
        pages[count++] = backupPage;
    pages[count++] = place.page;
    KOS_TRY(MakeRoom(std::span(pages).first(count)));
    KOS_TRY(RepairTornPage(storage));
    // A write of the whole page keeps nothing of it, so only its backup needs it loaded. Bytes that the caller holds
    // fill the buffer as the load would, without a read of the page.
    const bool wholePage = place.offset == 0 && place.size == storage.GetPageSize();
    const bool loaded = !wholePage || backupPage != kNoBackup;
    if (loaded && !present.empty())
        KOS_TRY(OutcomeOf(storage, storage.WriteBuffer(0, 0, present.data(), storage.GetPageSize())));
    else if (loaded)
        KOS_TRY(OutcomeOf(storage, storage.LoadPageToBuffer(place.page)));
    if (backupPage != kNoBackup) {
        Count(storage, backupPage);
        KOS_TRY(OutcomeOf(storage, storage.ProgramBufferToPage(backupPage, 0)));
    }

    Count(storage, place.page);
    const Status written = OutcomeOf(storage, storage.WritePage(place.page, place.offset, buffer, place.size));
    if (written != Status::Ok && loaded) {
        // Buffer 1 still holds the neighbours as they were loaded, or the whole page as it was or as it was to be.
        tornPage_ = place.page;
        tornContents_.resize(storage.GetPageSize());
        if (!storage.ReadBuffer(0, 0, tornContents_.data(), storage.GetPageSize()))
            ForgetTornPage();
    }
    return written;
}

Status SectorPages::RepairTornPage(IKDataStorage& storage)
{
    // The room may be made by a ring copy, whose write puts the torn page back itself.
    if (HasTornPage())
        KOS_TRY(MakeRoom(std::span(&tornPage_, 1)));
    return ProgramTornPage(storage);
}

Status SectorPages::PutBackWithoutRoom(IKDataStorage& storage, uint16_t page, std::vector<uint8_t> contents)
{
    RememberTornPage(page, std::move(contents));
    return ProgramTornPage(storage);
}

Status SectorPages::ProgramTornPage(IKDataStorage& storage)
{
    if (HasTornPage()) {
        Count(storage, tornPage_);
        KOS_TRY(OutcomeOf(storage, storage.WritePage(tornPage_, 0, tornContents_.data(), storage.GetPageSize())));
    }
    ForgetTornPage();
    return Status::Ok;
}

void SectorPages::Count(const IKDataStorage& storage, uint16_t page)
{
    if (wear_ != nullptr)
        wear_->Increment(AreaOfPage(storage, page));
}

} // namespace KOS
