#include "filesystem/drivers/v1/CKPartitionCheckerV1.h"

#include "filesystem/drivers/common/CKFileSystemDataFlash.h"

namespace KOS {

Status CKPartitionCheckerV1::CopyPartition(CKPartition& source, CKPartition& target)
{
    if (target.SectorCount() < source.SectorCount())
        return target.SetLastError(Status::OutOfRange);
    for (uint16_t sector = 0; sector < source.SectorCount(); ++sector) {
        const HeldSector from = CKFileSystemDataFlash::ReadPhysical(source, sector);
        KOS_TRY(from);
        HeldSector to = target.Disk().NewSector(static_cast<uint16_t>(target.FirstSector() + sector));
        KOS_TRY(target.SetLastError(to.Error()));
        *to = *from;
        target.Disk().MarkDirty(std::move(to));
    }
    target.Descriptor().flags = source.Descriptor().flags;
    return Status::Ok;
}

} // namespace KOS
