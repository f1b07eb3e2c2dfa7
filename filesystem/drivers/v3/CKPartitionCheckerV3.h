#pragma once

#include "filesystem/drivers/common/CKPartitionChecker.h"

namespace KOS {

// Sets the descriptor's control sectors and generation from the flash, and for an unmounted partition its lists too.
class CKPartitionCheckerV3 : public CKPartitionChecker {
public:
    CKPartitionCheckerV3() : CKPartitionChecker(kFileSystemV3) {}

private:
    uint16_t PrepareDataArea(CKPartition& partition) override;
    Result<uint16_t> PhysicalOf(CKPartition& partition, uint16_t logical) override;
    CheckCode CheckSectors(CKPartition& partition, SectorMap& map) override;
    bool AllowsObsolete() const override { return true; }
    CheckCode CheckControlPayload(CKPartition& partition, SectorMap& map, uint16_t sector,
                                  const Sector& control) override;

    static CheckCode LoadControlState(CKPartition& partition);
    CheckCode CheckObsoleteChains(CKPartition& partition, const Sector& control);
    bool IsObsoleteChainSound(CKPartition& partition, uint16_t head);
};

} // namespace KOS
