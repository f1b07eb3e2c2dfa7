/*
 * Derives the map size from a partition's sector and page counts once, at construction; the
 * queries then calculate places and limits from it.
 */
#include "filesystem/drivers/v3/Layout.h"

#include "filesystem/drivers/common/CKMappedFileSystem.h"

namespace KOS {
namespace {

constexpr unsigned kEntries = CKMappedFileSystem::kEntriesPerMapSector;

uint16_t MapSectorsPerCopy(uint16_t sectors, uint16_t perPage)
{
    const auto belowControl = static_cast<uint16_t>(sectors - 2 * perPage);
    // Sets aside both copies of the map, their size estimated from a space that still includes
    // them.
    const auto mapped = static_cast<uint16_t>(belowControl - (2 * (belowControl / kEntries) + 2));
    return static_cast<uint16_t>(mapped / kEntries + 1);
}

} // namespace

// reserved_ is computed from perPage_ and mapSectors_, which must stay declared before it.
V3Layout::V3Layout(uint16_t sectors, uint16_t sectorsPerPage)
    : sectors_(sectors), perPage_(sectorsPerPage), mapSectors_(MapSectorsPerCopy(sectors, sectorsPerPage)),
      reserved_(static_cast<uint16_t>(perPage_ * (2 + DivideRoundingUp(2U * mapSectors_, perPage_))))
{}

V3Layout::V3Layout(const CKPartition& partition) : V3Layout(partition.SectorCount(), partition.Disk().SectorsPerPage())
{}

// The pages of the two copies alternate.
uint16_t V3Layout::MapSectorLocation(unsigned mapIndex, unsigned copy) const
{
    const unsigned pagesDown = 2 * (mapIndex / perPage_) + copy;
    return static_cast<uint16_t>(LowerControlPageStart() - 1U - mapIndex % perPage_ - perPage_ * pagesDown);
}

bool V3Layout::IsUsable() const
{
    return sectors_ > reserved_ + perPage_ && mapSectors_ <= CKMappedFileSystem::kMaxMapSectors &&
           DataSectors() <= mapSectors_ * kEntries;
}

bool V3Layout::MapOverlapsBackupPage() const
{
    // Space is rounded up for both copies together, but each has pages of its own: with 4 sectors
    // per page and 1 map sector, one page is reserved, yet copy 1 lies 5 sectors below the lower
    // control page.
    return MapSectorLocation(mapSectors_ - 1U, 1) < DataSectors() + perPage_;
}

} // namespace KOS
