#include "filesystem/disk/RotationSearch.h"

#include "filesystem/disk/IKDOSDisk.h"
#include "filesystem/disk/SectorPages.h"

#include <algorithm>

namespace KOS {
namespace {

// By the first and the last sector, which is all that the meter compares.
bool LookAlike(const PageImage& a, const PageImage& b)
{
    return a.sectors.front() == b.sectors.front() && a.sectors.back() == b.sectors.back();
}

bool LooksLikeGap(const PageImage& before, const PageImage& page, const PageImage& behind)
{
    // A transfer that broke off between two sectors: the page begins like its new contents and ends like its old.
    const bool halfCopied =
        behind.intact && page.sectors.front() == behind.sectors.front() && page.sectors.back() == before.sectors.back();
    return !page.intact || LookAlike(page, before) || halfCopied;
}

// With fewer than four sectors a page the spare lies in the ring, where such a page would pass for a table.
bool PassesForRingCopy(const PageImage& page)
{
    return kSparePage * page.sectors.size() < kRingSlots && std::ranges::any_of(page.sectors, [](const Sector& sector) {
               return sector.header.Type() == SectorType::PartitionTable;
           });
}

// `before` and `behind` close the circle at the area's two ends. `kNoPage` when no page looks like the gap.
Result<uint16_t> FindGap(IKDOSDisk& disk, const RefreshCursor& area, PageImage before, const PageImage& behind)
{
    Result<PageImage> page = ReadPageImage(disk, area.first);
    KOS_TRY(page);
    for (uint16_t number = area.first; number <= area.last; ++number) {
        Result<PageImage> next = number == area.last ? behind : ReadPageImage(disk, static_cast<uint16_t>(number + 1));
        KOS_TRY(next);
        if (LooksLikeGap(before, *page, *next))
            return number;
        before = std::exchange(*page, std::move(*next));
    }
    return IKDataStorage::kNoPage;
}

} // namespace

Result<PageImage> ReadPageImage(IKDOSDisk& disk, uint16_t number)
{
    IKDataStorage& storage = *disk.Storage();
    PageImage page{.sectors = std::vector<Sector>(disk.SectorsPerPage())};
    for (int attempt = 0; attempt < 2 && !page.intact; ++attempt) {
        KOS_TRY(OutcomeOf(storage, storage.ReadPage(number, 0, page.Bytes(), disk.PageSize())));
        page.intact = std::ranges::all_of(page.sectors, [&](const Sector& sector) { return disk.IsIntact(sector); });
    }
    return page;
}

Result<bool> IsRotationResumable(IKDOSDisk& disk, const RefreshCursor& area)
{
    const Result<PageImage> first = ReadPageImage(disk, area.first);
    KOS_TRY(first);
    const Result<PageImage> last = ReadPageImage(disk, area.last);
    KOS_TRY(last);
    const Result<uint16_t> gap = FindGap(disk, area, *last, *first);
    KOS_TRY(gap);
    return *gap == IKDataStorage::kNoPage && !PassesForRingCopy(*first);
}

Result<RotationProgress> FindRotationProgress(IKDOSDisk& disk, const RefreshCursor& area)
{
    const RotationProgress notBegun{.nextPage = area.first};
    const RotationProgress spareLeft{.nextPage = area.last, .lastPageMoved = true};

    const Result<PageImage> spare = ReadPageImage(disk, kSparePage);
    KOS_TRY(spare);
    if (!spare->intact || PassesForRingCopy(*spare))
        return notBegun;

    const Result<PageImage> last = ReadPageImage(disk, area.last);
    KOS_TRY(last);
    if (last->sectors == spare->sectors)
        return RotationProgress{.nextPage = static_cast<uint16_t>(area.last + 1)};

    const Result<uint16_t> gap = FindGap(disk, area, *spare, *spare);
    KOS_TRY(gap);
    if (*gap == IKDataStorage::kNoPage)
        return notBegun;
    return *gap == area.last ? spareLeft : RotationProgress{.nextPage = static_cast<uint16_t>(*gap + 1)};
}

} // namespace KOS
