// Sector access, and the empty data area that every format writes.

#include "filesystem/drivers/common/CKFileSystemDataFlash.h"

namespace KOS {

HeldSector CKFileSystemDataFlash::ReadPhysical(CKPartition& partition, uint16_t sector)
{
    if (sector >= partition.SectorCount())
        return Status::Inconsistent;
    IKDOSDisk& disk = partition.Disk();
    HeldSector held = disk.GetSector(static_cast<uint16_t>(partition.FirstSector() + sector));
    // A damaged sector whose header was changed is cached with its damage, and a hit is not verified by the disk.
    if (held && held.Cached().damaged && !disk.IsIntact(*held) && disk.VerifyChecksum(*held) != Status::Ok)
        held.SetReadOutcome(Status::ChecksumMismatch);
    (void)partition.SetLastError(held.Error());
    return held;
}

HeldSector CKFileSystemDataFlash::NewPhysical(CKPartition& partition, uint16_t sector)
{
    if (sector >= partition.SectorCount())
        return Status::Inconsistent;
    return partition.Disk().NewSector(static_cast<uint16_t>(partition.FirstSector() + sector));
}

Status CKFileSystemDataFlash::WritePhysical(CKPartition& partition, uint16_t sector, const Sector& bytes,
                                            Rewrite rewrite)
{
    Sector wanted = bytes;
    partition.Disk().StampChecksum(wanted);
    if (rewrite == Rewrite::IfChanged) {
        const Status lastError = partition.GetLastError();
        HeldSector present = ReadPhysical(partition, sector);
        // A transfer that failed is reported as any other would be; a damaged sector is simply written.
        if (!present.HasBytes())
            return present.Error();
        (void)partition.SetLastError(lastError);
        // A dirty entry is written later with these bytes, a clean one holds what the flash holds.
        if (present && *present == wanted)
            return Status::Ok;
    }
    HeldSector held = NewPhysical(partition, sector);
    KOS_TRY(held);
    *held = wanted;
    return MarkSectorDirty(partition, std::move(held));
}

Status CKFileSystemDataFlash::MarkSectorDirty(CKPartition& partition, HeldSector sector)
{
    if (sector.Error() != Status::ChecksumMismatch) {
        partition.Disk().MarkDirty(std::move(sector));
        return Status::Ok;
    }
    // Only the header has changed. A new checksum would pass whatever the damage did to what others keep here.
    Require(sector.HasBytes());
    sector.Cached().dirty = true;
    sector.Cached().damaged = true;
    sector.Release();
    return Status::Ok;
}

Status CKFileSystemDataFlash::WriteSectorThrough(CKPartition& partition, HeldSector sector)
{
    CachedSector& entry = sector.Cached();
    // Going through the cache drops any older copy of the sector, which must not be written after this one.
    KOS_TRY(MarkSectorDirty(partition, std::move(sector)));
    return FlushSector(partition, entry);
}

void CKFileSystemDataFlash::ReleaseSector(CKPartition& partition, HeldSector sector)
{
    partition.Disk().WaitReady();
    sector.Release();
}

void CKFileSystemDataFlash::ClearDamage(HeldSector& sector)
{
    sector.SetReadOutcome(Status::Ok);
    sector.ForgetUnlessDirty();
}

HeldSector CKFileSystemDataFlash::ReadTyped(CKPartition& partition, SlotAddress address, SectorType type)
{
    HeldSector sector = ReadLogicalSector(partition, address.Sector());
    KOS_TRY(sector);
    if (sector->header.Type() != type)
        return Status::Inconsistent;
    return sector;
}

Status CKFileSystemDataFlash::WriteAs(CKPartition& partition, HeldSector sector, WriteMode mode)
{
    return mode == WriteMode::Direct ? MarkSectorDirty(partition, std::move(sector))
                                     : WriteLogicalSector(partition, std::move(sector));
}

Sector CKFileSystemDataFlash::FreeSectorLinking(uint16_t previous, uint16_t next)
{
    Sector sector{};
    InitSector(sector, SectorType::Free, kNoLink, false);
    sector.header.SetPrevLink(MakeSlotAddress(previous));
    sector.header.SetNextLink(MakeSlotAddress(next));
    sector.payload.fill(0);
    return sector;
}

Status CKFileSystemDataFlash::WriteFreeSector(CKPartition& partition, uint16_t physical, uint16_t previous,
                                              uint16_t next)
{
    return WritePhysical(partition, physical, FreeSectorLinking(previous, next), Rewrite::Always);
}

Status CKFileSystemDataFlash::WriteRootSector(CKPartition& partition, std::string_view rootName)
{
    HeldSector sector = NewPhysical(partition, kRootAddress.Sector());
    KOS_TRY(sector);
    InitListSector(*sector, SectorType::Directory);
    sector->header.SetBitmap(1U << kRootAddress.Slot());
    EntryInfo root;
    InitEntryInfo(root, rootName, EntryKind::Directory, kEntryFlag, kAttributeReadWrite);
    sector.Entry(kRootAddress.Slot()).SetInfo(root);
    return MarkSectorDirty(partition, std::move(sector));
}

void CKFileSystemDataFlash::DescribeEmptyDataArea(PartitionDescriptor& descriptor, uint16_t sectors)
{
    descriptor.root = kRootAddress;
    descriptor.generation = 0;
    descriptor.directoryList = descriptor.indexList = descriptor.dataList = descriptor.freeList = {};
    if (sectors > 1)
        descriptor.freeList = {MakeSlotAddress(1), MakeSlotAddress(sectors - 1U)};
}

Status CKFileSystemDataFlash::WriteEmptyDataArea(CKPartition& partition, uint16_t sectors, std::string_view rootName)
{
    KOS_TRY(WriteRootSector(partition, rootName));
    for (uint16_t sector = 1; sector < sectors; ++sector) {
        KOS_TRY(WriteFreeSector(partition, sector, static_cast<uint16_t>(sector - 1),
                                static_cast<uint16_t>((sector + 1) % sectors)));
    }
    return partition.Disk().Flush();
}

bool CKFileSystemDataFlash::AcceptsFormat(CKPartition& partition, bool sizeFits)
{
    if (partition.IsMounted()) {
        (void)SetLastError(Status::Busy);
        return false;
    }
    return partition.SetLastError(sizeFits ? Status::Ok : Status::OutOfRange) == Status::Ok;
}

} // namespace KOS
