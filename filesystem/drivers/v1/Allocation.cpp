// The used-slot count: an index or directory sector counts whole while it is on its list, a data sector by clusters.

#include "filesystem/drivers/v1/CKFileSystemDataFlashV1.h"

namespace KOS {
namespace {

int CountedPerSector(SectorType type)
{
    return type == SectorType::Data ? 0 : int{kSlotsPerSector};
}

int CountedPerSlot(const CKPartition& partition, SectorType type)
{
    return type == SectorType::Data ? static_cast<int>(SlotsPerCluster(partition.Descriptor().ClusterSize())) : 0;
}

} // namespace

Result<uint16_t> CKFileSystemDataFlashV1::AllocateSector(CKPartition& partition, SectorType type)
{
    const Result<uint16_t> sector = TakeFreeHead(partition, WriteMode::Direct, type);
    KOS_TRY(sector);
    KOS_TRY(InsertInList(partition, WriteMode::Direct, *sector, type, ListEnd::Head));
    CountUsedSlots(partition, CountedPerSector(type));
    return sector;
}

Status CKFileSystemDataFlashV1::RetireSector(CKPartition& partition, uint16_t sector, SectorType type)
{
    KOS_TRY(FreeSector(partition, sector, type));
    CountUsedSlots(partition, -CountedPerSector(type));
    return Status::Ok;
}

Result<SlotAddress> CKFileSystemDataFlashV1::AllocateSlot(CKPartition& partition, SectorType type)
{
    const Result<SlotAddress> slot = CKFileSystemDataFlash::AllocateSlot(partition, type);
    if (slot)
        CountUsedSlots(partition, CountedPerSlot(partition, type));
    return slot;
}

Status CKFileSystemDataFlashV1::FreeSlot(CKPartition& partition, SlotAddress address, SectorType type)
{
    KOS_TRY(CKFileSystemDataFlash::FreeSlot(partition, address, type));
    CountUsedSlots(partition, -CountedPerSlot(partition, type));
    return Status::Ok;
}

// A freed slot keeps its bytes until it is taken again; an entry only loses its kind.
void CKFileSystemDataFlashV1::ClearRecord(Sector& sector, SectorType type, unsigned slot)
{
    if (type == SectorType::Directory)
        DirectoryEntry(SlotArray::Slot(sector, slot)).SetKind(EntryKind::None);
}

// So only an entry's kind can tell, and an index entry shows nothing.
bool CKFileSystemDataFlashV1::LooksFree(Sector& sector, SectorType type, unsigned slot) const
{
    return type != SectorType::Directory || DirectoryEntry(SlotArray::Slot(sector, slot)).Kind() == EntryKind::None;
}

} // namespace KOS
