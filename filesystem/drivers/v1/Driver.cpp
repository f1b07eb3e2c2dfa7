// Formatting and sector access.

#include "filesystem/drivers/v1/CKFileSystemDataFlashV1.h"

namespace KOS {

bool CKFileSystemDataFlashV1::Format(CKPartition& partition)
{
    const uint16_t sectors = partition.SectorCount();
    if (!AcceptsFormat(partition, sectors != 0 && sectors <= kMaxSectors))
        return false;
    if (SetLastError(partition.SetLastError(WriteEmptyDataArea(partition, sectors, kLongRootName))) != Status::Ok)
        return false;
    DescribeEmptyDataArea(partition.Descriptor(), sectors);
    partition.Descriptor().usedSlots = kSlotsPerSector;
    partition.SetDriver(this);
    return true;
}

std::unique_ptr<IKFileSystemDataStorage> CKFileSystemDataFlashV1::CreateDataStorage(CKPartition& /*partition*/)
{
    CKPCErrorManager::RaiseError(0);
}

SlotAddress CKFileSystemDataFlashV1::RootAddress(const CKPartition& partition, bool check)
{
    Require(check);
    return partition.Descriptor().root;
}

// Every failed read is an input/output failure here; the partition's last error has the disk's own reason.
HeldSector CKFileSystemDataFlashV1::ReadLogicalSector(CKPartition& partition, uint16_t sector)
{
    HeldSector held = ReadPhysical(partition, sector);
    if (!held && held.Error() != Status::Inconsistent)
        return Status::DeviceLost;
    return held;
}

Status CKFileSystemDataFlashV1::WriteLogicalSector(CKPartition& partition, HeldSector sector)
{
    return MarkSectorDirty(partition, std::move(sector));
}

// Nothing is undone after a failure; the open objects only learn how far the change got.
Status CKFileSystemDataFlashV1::Transact(CKPartition& partition, uint32_t /*sectorsAtMost*/, const Steps& steps)
{
    const Status status = steps();
    if (status != Status::Ok)
        // The failed step is the answer, also when a descriptor cannot be read again.
        (void)RefreshOpenObjects(partition);
    return status;
}

} // namespace KOS
