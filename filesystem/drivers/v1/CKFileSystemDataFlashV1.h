#pragma once

#include "filesystem/drivers/common/CKFileSystemDataFlash.h"
#include "filesystem/drivers/v1/CKPartitionCheckerV1.h"

namespace KOS {

// The plainest version: addresses name sectors of the partition directly and every change is made in place. There are
// no transactions, so a cut can leave any change half done. The descriptor is all its state, which only the V1 disk's
// table keeps.
class CKFileSystemDataFlashV1 : public CKFileSystemDataFlash {
public:
    // Driver.cpp
    uint32_t GetType() const override { return kFileSystemV1; }
    bool Format(CKPartition& partition) override;
    // There is none: the fatal assertion.
    std::unique_ptr<IKFileSystemDataStorage> CreateDataStorage(CKPartition& partition) override;
    Status Mount(CKPartition& /*partition*/) override { return SetLastError(Status::Ok); }
    IKPartitionChecker& GetPartitionChecker() override { return checker_; }
    static SlotAddress RootAddress(const CKPartition& partition, bool check);

    // FileData.cpp
    Status Read(CKPartition& partition, CKDiskObject& object, uint8_t* buffer, uint32_t length) override;
    // A write that runs out of space keeps what it has written.
    Status Write(CKPartition& partition, CKDiskObject& object, const uint8_t* data, uint32_t length) override;
    Status Truncate(CKPartition& partition, CKDiskObject& object, uint32_t size) override;
    // Whether the entry, the index entries and the clusters of an open file can be read.
    Status CheckFileChain(CKPartition& partition, CKDiskObject& object);

private:
    // Driver.cpp
    HeldSector ReadLogicalSector(CKPartition& partition, uint16_t sector) override;
    Status WriteLogicalSector(CKPartition& partition, HeldSector sector) override;
    Status Transact(CKPartition& partition, uint32_t sectorsAtMost, const Steps& steps) override;
    Status Settle(CKPartition& /*partition*/) override { return Status::Ok; }
    uint16_t NextStamp(CKPartition& partition) override { return ++partition.Descriptor().generation; }

    // Allocation.cpp
    Result<uint16_t> AllocateSector(CKPartition& partition, SectorType type) override;
    Status RetireSector(CKPartition& partition, uint16_t sector, SectorType type) override;
    Result<SlotAddress> AllocateSlot(CKPartition& partition, SectorType type) override;
    Status FreeSlot(CKPartition& partition, SlotAddress address, SectorType type) override;
    void ClearRecord(Sector& sector, SectorType type, unsigned slot) override;
    bool LooksFree(Sector& sector, SectorType type, unsigned slot) const override;
    bool KeepsLinksOfEmptiedFile() const override { return true; }

    // Directories.cpp
    Status CheckMayChangeTree(CKPartition& partition) override;
    Status CheckRoomForEntry(CKPartition& /*partition*/) override { return Status::Ok; }
    Status CheckRemovable(const ObjectDescriptor& entry) override;
    Status LinkNewEntry(CKPartition& partition, const FoundEntry& entry) override;
    Status RemoveEntry(CKPartition& partition, const FoundEntry& entry) override;
    Status PrepareRemove(CKPartition& partition, const FoundEntry& entry);

    // FileData.cpp
    Status ReadObject(CKPartition& partition, CKDiskObject& object, std::span<uint8_t> buffer);
    Status TruncateObject(CKPartition& partition, CKDiskObject& object, uint32_t size);
    Status ChangeFile(CKPartition& partition, CKDiskObject& object, const std::function<Status(FilePosition&)>& change);
    Status Grow(CKPartition& partition, FilePosition& file, uint32_t bytes) override;
    Status AddCluster(CKPartition& partition, FilePosition& file);
    Status CutTo(CKPartition& partition, FilePosition& file, uint32_t size);
    Status ReadWholeChain(CKPartition& partition, const CKDiskObject& object);

    CKPartitionCheckerV1 checker_;
};

} // namespace KOS
