// The run-time state, mounting and formatting.

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

#include <algorithm>
#include <limits>

namespace KOS {
namespace {

constexpr std::string_view kRootName = "ROOT";
// A count that has reached this value stays there: sectors are neither taken from it nor added to
// it.
constexpr uint16_t kMaxFreeCount = std::numeric_limits<uint16_t>::max();

// The position of a type in kUsedLists is also its index in obsoleteHeads, so both must keep the
// same order.
size_t ChainOf(SectorType list)
{
    const auto* position = std::ranges::find(kUsedLists, list);
    Require(position != std::end(kUsedLists));
    return static_cast<size_t>(position - kUsedLists);
}

} // namespace

CKFileSystemDataFlashV3DataStorage::CKFileSystemDataFlashV3DataStorage(const V3Layout& partitionLayout)
    : CKMappedDataStorage(kFileSystemV3, partitionLayout.ReservedSectors(), partitionLayout.DataSectors()),
      layout(partitionLayout), touchedMaps(partitionLayout.MapSectors(), true),
      copiedAhead(partitionLayout.MapSectors(), true), heldRebuilds(partitionLayout.MapSectors(), true)
{}

uint16_t CKFileSystemDataFlashV3DataStorage::ObsoleteHead(SectorType list) const
{
    // A chain also ends with 0xFFFF, of which a sector's link keeps 13 bits.
    const uint16_t head = obsoleteHeads[ChainOf(list)];
    // Callers get 0 as the one end value. The raw 0xFFFF, cut to 13 bits in a link, would read
    // back as 8191.
    return head < dataSectors ? head : 0;
}

void CKFileSystemDataFlashV3DataStorage::SetObsoleteHead(SectorType list, uint16_t sector)
{
    // Stored as given, out of range or not; ObsoleteHead does the range check.
    obsoleteHeads[ChainOf(list)] = sector;
}

bool CKFileSystemDataFlashV3DataStorage::TakeFreeSector()
{
    // Counting down from 0 would wrap to 0xFFFF, the value at which the count stays.
    if (freeCount == 0 || freeCount == kMaxFreeCount)
        return false;
    --freeCount;
    return true;
}

void CKFileSystemDataFlashV3DataStorage::GiveFreeSector()
{
    if (freeCount < kMaxFreeCount)
        ++freeCount;
}

uint16_t CKFileSystemDataFlashV3::ReservedSectors(uint16_t sectors, uint16_t sectorsPerPage)
{
    return V3Layout(sectors, sectorsPerPage).ReservedSectors();
}

uint16_t CKFileSystemDataFlashV3::BackupPage(const CKPartition& partition)
{
    const V3Layout layout(partition);
    if (layout.MapOverlapsBackupPage())
        return 0;
    // The page right behind the data area, counted from the start of the flash: 1000 data sectors,
    // first sector 64 and 8 sectors per page give 1064 / 8 = 133.
    return static_cast<uint16_t>((layout.DataSectors() + partition.FirstSector()) / layout.SectorsPerPage());
}

uint32_t CKFileSystemDataFlashV3::BytesStorable(uint32_t reserved, uint32_t sectors) const
{
    constexpr uint32_t kSectorsForNothing = 16;
    // With 40 reserved sectors the limit is 20 + 16 = 36: 35 sectors store nothing, and 36 go on
    // to the common calculation.
    return sectors < reserved / 2 + kSectorsForNothing ? 0 : CKMappedFileSystem::BytesStorable(reserved, sectors);
}

std::unique_ptr<IKFileSystemDataStorage> CKFileSystemDataFlashV3::CreateDataStorage(CKPartition& partition)
{
    return std::make_unique<State>(V3Layout(partition));
}

Status CKFileSystemDataFlashV3::Mount(CKPartition& partition)
{
    if (!V3Layout(partition).IsUsable())
        return SetLastError(Status::OutOfRange);
    partition.SetDataStorage(CreateDataStorage(partition));
    partition.Descriptor().backupPage = BackupPage(partition);
    // Before anything writes: the mount's own writes may start a refresh.
    GuardRewrites(partition);

    // Recovery runs only on a partition whose corrupt page, if any, has been restored; a failed
    // restore ends the mount with its own status.
    const Status restored = RestoreCorruptPage(partition);
    return SetLastError(restored == Status::Ok ? RecoverFromFailure(partition) : restored);
}

bool CKFileSystemDataFlashV3::Format(CKPartition& partition)
{
    const V3Layout layout(partition);
    // Stricter than Mount, which also takes a layout whose map overlaps the backup page.
    const bool sizeFits = layout.Sectors() <= kMaxSectors && layout.IsUsable() && !layout.MapOverlapsBackupPage();
    return AcceptsFormat(partition, sizeFits) && SetLastError(WriteLayout(partition)) == Status::Ok;
}

Status CKFileSystemDataFlashV3::WriteLayout(CKPartition& partition)
{
    // A state of its own, built only to be written out; the partition's data storage is not
    // touched here.
    State state{V3Layout(partition)};
    state.obsoleteHeads = {};
    state.freeCount = static_cast<uint16_t>(state.dataSectors - 1);
    PartitionDescriptor& descriptor = partition.Descriptor();
    DescribeEmptyDataArea(descriptor, state.dataSectors);
    // The descriptor must be complete before the loop, which saves it into the control sectors.
    // With 1024 sectors and 1000 of them for data, 999 are free and 25 count as used.
    descriptor.usedSlots = static_cast<uint16_t>((state.layout.Sectors() - state.freeCount) * kSlotsPerSector);

    // The test already counts down, so the body sees the last sector first and the first one
    // behind the data area last.
    for (uint16_t place = state.layout.Sectors(); place-- > state.dataSectors;) {
        HeldSector sector = NewPhysical(partition, place);
        KOS_TRY(sector);
        BuildReservedSector(partition, state, place, *sector);
        KOS_TRY(MarkSectorDirty(partition, std::move(sector)));
    }
    return WriteEmptyDataArea(partition, state.dataSectors, kRootName);
}

// Any sector behind the data area.
void CKFileSystemDataFlashV3::BuildReservedSector(const CKPartition& partition, const State& state, uint16_t place,
                                                  Sector& sector)
{
    const unsigned perPage = state.layout.SectorsPerPage();
    const unsigned fromEnd = state.layout.Sectors() - 1U - place;
    const unsigned pageFromEnd = fromEnd / perPage;
    const bool inControlPage = pageFromEnd < 2;
    // The first page behind the data area stays erased, and so does all but the first sector of
    // each of the two control pages.
    if (place < state.dataSectors + perPage || (inControlPage && place % perPage != 0)) {
        InitSector(sector, SectorType::Erased, kNoLink, true);
        return;
    }

    InitSector(sector, SectorType::Reserved, kNoLink, false);
    // Pages pair up from the end, and the two of a pair differ only in generation. As 0 follows
    // 0xFFFF, the copy nearer the end is one ahead.
    sector.header.SetGeneration(pageFromEnd % 2 == 0 ? 0 : 0xFFFF);
    if (inControlPage) {
        sector.header.SetRole(SectorRole::Control);
        SaveSnapshot(partition.Descriptor(), state, sector);
    } else {
        // Both pages of a pair get the same map index. With 1024 sectors and 8 per page, places
        // 1007 and 999 are 16 and 24 from the end, in pages 2 and 3, and both hold map sector 0;
        // place 991 starts the next pair with map sector 8.
        FillIdentityMap(sector, (pageFromEnd - 2) / 2 * perPage + fromEnd % perPage, state.dataSectors);
    }
}

} // namespace KOS
