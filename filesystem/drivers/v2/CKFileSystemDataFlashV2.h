#pragma once

#include "filesystem/drivers/common/CKMappedFileSystem.h"
#include "filesystem/drivers/v2/CKPartitionCheckerV2.h"
#include "filesystem/drivers/v2/DataStorage.h"

namespace KOS {

// The version with a sector map whose control and map sectors move with every commit. The partition table says where
// they are, so saving it is what commits; only the V1 disk's table keeps those fields.
class CKFileSystemDataFlashV2 : public CKMappedFileSystem {
public:
    // Layout.cpp
    uint32_t GetType() const override { return kFileSystemV2; }
    bool Format(CKPartition& partition) override;
    IKPartitionChecker& GetPartitionChecker() override { return checker_; }

    static bool HasLayout(uint16_t sectors) { return sectors >= kMinSectors && sectors <= kMaxSectors; }
    // The control and map sectors of both copies.
    static uint16_t ReservedSectors(uint16_t sectors);

    // Recovery.cpp
    std::unique_ptr<IKFileSystemDataStorage> CreateDataStorage(CKPartition& partition) override;
    Status Mount(CKPartition& partition) override;

    // Transactions.cpp
    bool SetAttributes(CKPartition& partition, CKDiskObject& object, uint8_t attributes) override;

    // SectorMap.cpp
    // From the working map itself, past the address cache.
    static Result<uint16_t> ReadMapEntry(CKPartition& partition, uint16_t logical);

private:
    using State = CKFileSystemDataFlashV2DataStorage;

    static constexpr uint16_t kMinSectors = 5;

    static State& StateOf(const CKPartition& partition) { return static_cast<State&>(MappedState(partition)); }

    // Layout.cpp
    static Status WriteLayout(CKPartition& partition);
    static Status WriteReservedSector(CKPartition& partition, uint16_t place, uint16_t dataSectors);

    // SectorMap.cpp
    // As `ReadReserved`, but a sector that fails its checksum is `Inconsistent` too.
    static HeldSector CheckReservedSector(CKPartition& partition, uint16_t sector, SectorRole role);
    static Result<uint16_t> MapSectorPlace(CKPartition& partition, uint16_t mapIndex);
    static HeldSector MapSectorOf(CKPartition& partition, uint16_t logical);
    static Result<uint16_t> LookUp(CKPartition& partition, uint16_t logical);
    static Status SetMapEntry(CKPartition& partition, uint16_t logical, uint16_t physical);
    static Status SwapMapEntries(CKPartition& partition, uint16_t a, uint16_t b, uint16_t forA, uint16_t forB);
    Result<uint16_t> PhysicalOf(CKPartition& partition, uint16_t logical) override
    {
        return LookUp(partition, logical);
    }
    static Status SyncMaps(CKPartition& partition);
    static Status CopyMapSector(CKPartition& partition, uint16_t destination, uint16_t source, uint16_t generation);

    // Shadowing.cpp
    Status WriteLogicalSector(CKPartition& partition, HeldSector sector) override
    {
        return ShadowWrite(partition, std::move(sector));
    }
    Status ShadowWrite(CKPartition& partition, HeldSector sector);
    Result<FreeSectorPlace> BorrowFreeSector(CKPartition& partition);
    Status LogReleasedSector(CKPartition& partition, uint16_t logical);
    Status StartLogSector(CKPartition& partition);
    static HeldSector OpenLogSector(CKPartition& partition, uint16_t log);
    Status ReleaseLogged(CKPartition& partition);
    Status FreeLoggedSectors(CKPartition& partition);
    Status FreeLogEntries(CKPartition& partition, uint16_t log);
    Result<uint16_t> AllocateSector(CKPartition& partition, SectorType type) override;
    Status RetireSector(CKPartition& partition, uint16_t sector, SectorType type) override;

    // Transactions.cpp
    Status Transact(CKPartition& partition, uint32_t sectorsAtMost, const Steps& steps) override;
    static Status Begin(CKPartition& partition);
    Status End(CKPartition& partition);
    Status CommitMaps(CKPartition& partition);
    Status MoveControlSector(CKPartition& partition);
    Status MoveMapSector(CKPartition& partition, uint16_t mapIndex);
    static void SetCurrentControlSector(CKPartition& partition, uint16_t sector);
    static Status SaveDescriptor(CKPartition& partition);
    static Status MakeIdle(CKPartition& partition, uint16_t control);
    Status FinishCommit(CKPartition& partition);
    Status RemoveEntry(CKPartition& partition, const FoundEntry& entry) override;
    Status EmptyFile(CKPartition& partition, FilePosition& file, uint32_t step);

    // Recovery.cpp
    // `UpdateOpen` and `CommitPending` name the recovery that is due.
    static Status CheckControlSector(CKPartition& partition, uint16_t sector, bool sameParity);
    static Status CheckControlSectors(CKPartition& partition);
    Status Recover(CKPartition& partition);
    Status RecoverFromFailure(CKPartition& partition) override;
    Status RollBack(CKPartition& partition);

    CKPartitionCheckerV2 checker_;
};

} // namespace KOS
