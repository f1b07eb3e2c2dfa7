#include "commons/sources/hardware/dataflash/ChdDataFlash.h"

#include "Src/Functions/CKPCErrorManager.h"

#include <algorithm>
#include <numeric>

namespace KME {
namespace {

using KOS::Status;

constexpr uint8_t kLeadingAreas = 3;
constexpr uint8_t kHighestArea = 32;

constexpr ChipGeometry kChips[] = {
    {264, 2048, {8, 248, 256}, 512},  //
    {264, 4096, {8, 248, 256}, 512},  //
    {528, 4096, {8, 248, 256}, 256},  //
    {528, 8192, {8, 504, 512}, 512},  //
    {1056, 8192, {8, 248, 256}, 256}, //
};

} // namespace

ChdDataFlash::ChdDataFlash()
{
    (void)SetLastError(Status::Ok);
}

bool ChdDataFlash::SelectGeometry()
{
    return SelectGeometryOf(GetTotalSize());
}

bool ChdDataFlash::SelectGeometryOf(uint32_t capacity)
{
    const ChipGeometry* chip = std::ranges::find(kChips, capacity, &ChipGeometry::Capacity);
    geometry_ = chip == std::end(kChips) ? nullptr : chip;
    return HasGeometry();
}

const ChipGeometry& ChdDataFlash::Geometry() const
{
    Require(HasGeometry());
    return *geometry_;
}

uint32_t ChdDataFlash::GetRamDiskSectors() const
{
    Require(HasGeometry());
    return 0;
}

uint16_t ChdDataFlash::GetAreaPageCount(uint8_t area) const
{
    const ChipGeometry& chip = Geometry();
    if (area < kLeadingAreas)
        return chip.leadingAreaPages[area];
    return area <= kHighestArea ? chip.furtherAreaPages : 0;
}

uint16_t ChdDataFlash::GetAreaFirstPage(uint8_t area) const
{
    const ChipGeometry& chip = Geometry();
    const uint8_t leading = std::min(area, kLeadingAreas);
    const int first = std::accumulate(chip.leadingAreaPages.begin(), chip.leadingAreaPages.begin() + leading, 0) +
                      (area - leading) * chip.furtherAreaPages;
    return first < chip.pageCount ? static_cast<uint16_t>(first) : kNoPage;
}

uint16_t ChdDataFlash::GetAreaLastPage(uint8_t area) const
{
    // Every chip ends where an area does.
    const uint16_t first = GetAreaFirstPage(area);
    return first == kNoPage ? kNoPage : static_cast<uint16_t>(first + GetAreaPageCount(area) - 1);
}

uint8_t ChdDataFlash::AreaOfPage(uint16_t page) const
{
    Require(page < GetPageCount());
    uint8_t area = 0;
    while (GetAreaLastPage(area) < page)
        ++area;
    return area;
}

void ChdDataFlash::WaitReady()
{
    while (!IsReady()) {
    }
}

void ChdDataFlash::MarkTransferDone()
{
    transfer_.SetStatus(KOS::CKTransfer::kCompleted);
    SetReady();
}

void ChdDataFlash::CompleteTransfer()
{
    MarkTransferDone();
    OnTransferComplete(transfer_);
}

uint8_t* ChdDataFlash::BufferRange(uint8_t buffer, uint16_t offset, uint16_t length)
{
    WaitReady();
    return FitsPage(offset, length) ? buffers_[buffer == 0 ? 0 : 1].data() + offset : nullptr;
}

bool ChdDataFlash::ReadBuffer(uint8_t buffer, uint16_t offset, uint8_t* destination, uint16_t length)
{
    Require(destination != nullptr);
    const uint8_t* range = BufferRange(buffer, offset, length);
    if (range == nullptr)
        return false;
    std::copy_n(range, length, destination);
    CompleteTransfer();
    return true;
}

bool ChdDataFlash::WriteBuffer(uint8_t buffer, uint16_t offset, const uint8_t* source, uint16_t length)
{
    Require(source != nullptr);
    uint8_t* range = BufferRange(buffer, offset, length);
    if (range == nullptr)
        return false;
    std::copy_n(source, length, range);
    CompleteTransfer();
    return true;
}

bool ChdDataFlash::CopyPage(uint16_t from, uint16_t to)
{
    return ReadPage(from, 0, scratch_.data(), GetPageSize()) && WritePage(to, 0, scratch_.data(), GetPageSize());
}

bool ChdDataFlash::RewritePage(uint16_t page)
{
    WaitReady();
    if (page >= GetPageCount())
        return Finish(Status::OutOfRange);
    return CopyPage(page, page);
}

bool ChdDataFlash::RotatePageStep(uint16_t page, uint16_t first, uint16_t last, uint16_t spare, bool skipMove)
{
    if (page >= GetPageCount())
        return Finish(Status::OutOfRange);
    if (!skipMove && !CopyPage(page, page == first ? spare : static_cast<uint16_t>(page - 1)))
        return false;
    return page == last ? CopyPage(spare, last) : Finish(Status::Ok);
}

} // namespace KME
