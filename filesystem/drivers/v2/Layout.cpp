// A format puts the reserved sectors at the end, those of the two copies in turn: from the last sector downwards the
// upper and the lower control sector, then map sector 0 of each copy, and so on.

#include "filesystem/drivers/v2/CKFileSystemDataFlashV2.h"

namespace KOS {
namespace {

constexpr unsigned kControlSectors = 2;

} // namespace

uint16_t CKFileSystemDataFlashV2::ReservedSectors(uint16_t sectors)
{
    Require(sectors >= kMinSectors);
    const unsigned mapped = sectors - 4U - 2 * ((sectors - kControlSectors) / kEntriesPerMapSector);
    return static_cast<uint16_t>(2 * (mapped / kEntriesPerMapSector) + 4);
}

bool CKFileSystemDataFlashV2::Format(CKPartition& partition)
{
    // For some sizes the formula leaves the last data sector without a map entry.
    const auto mapCoversData = [](uint16_t sectors) {
        const unsigned reserved = ReservedSectors(sectors);
        return sectors - reserved <= (reserved - kControlSectors) / 2 * kEntriesPerMapSector;
    };
    const uint16_t sectors = partition.SectorCount();
    // A partition that is half formatted must not be mounted.
    if (!partition.IsMounted())
        partition.SetDriver(nullptr);
    if (!AcceptsFormat(partition, HasLayout(sectors) && mapCoversData(sectors)) ||
        SetLastError(WriteLayout(partition)) != Status::Ok)
        return false;
    partition.SetDriver(this);
    return true;
}

Status CKFileSystemDataFlashV2::WriteLayout(CKPartition& partition)
{
    const uint16_t sectors = partition.SectorCount();
    const uint16_t reserved = ReservedSectors(sectors);
    const auto dataSectors = static_cast<uint16_t>(sectors - reserved);
    for (uint16_t place = sectors; place-- > dataSectors;)
        KOS_TRY(WriteReservedSector(partition, place, dataSectors));
    KOS_TRY(WriteEmptyDataArea(partition, dataSectors, kLongRootName));

    PartitionDescriptor& descriptor = partition.Descriptor();
    DescribeEmptyDataArea(descriptor, dataSectors);
    descriptor.upperControlSector = static_cast<uint16_t>(sectors - 1);
    descriptor.lowerControlSector = static_cast<uint16_t>(sectors - 2);
    descriptor.usedSlots = static_cast<uint16_t>((reserved + 1) * kSlotsPerSector);
    return Status::Ok;
}

Status CKFileSystemDataFlashV2::WriteReservedSector(CKPartition& partition, uint16_t place, uint16_t dataSectors)
{
    HeldSector sector = NewPhysical(partition, place);
    KOS_TRY(sector);
    const unsigned fromEnd = partition.SectorCount() - 1U - place;
    InitSector(*sector, SectorType::Reserved, kNoLink, false);
    sector->header.SetGeneration(fromEnd % 2 == 0 ? 0 : 0xFFFF);
    if (fromEnd >= kControlSectors) {
        FillIdentityMap(*sector, (fromEnd - kControlSectors) / 2, dataSectors);
    } else {
        sector->header.SetRole(SectorRole::Control);
        unsigned word = 0;
        for (int map = place - 2; map >= dataSectors; map -= 2)
            PayloadWords::Set(*sector, word++, static_cast<unsigned>(map));
    }
    return MarkSectorDirty(partition, std::move(sector));
}

} // namespace KOS
