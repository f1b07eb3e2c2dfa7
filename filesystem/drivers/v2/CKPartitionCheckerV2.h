#pragma once

#include "filesystem/drivers/common/CKPartitionChecker.h"

namespace KOS {

class CKPartitionCheckerV2 : public CKListEndsChecker {
public:
    CKPartitionCheckerV2() : CKListEndsChecker(kFileSystemV2) {}

    // The four lists alone, without the control sectors and without asking for every sector.
    CheckCode CheckListsOnly(CKPartition* partition);

private:
    uint16_t PrepareDataArea(CKPartition& partition) override;
    Result<uint16_t> PhysicalOf(CKPartition& partition, uint16_t logical) override;
    CheckCode CheckSectors(CKPartition& partition, SectorMap& map) override;
    CheckCode CheckControlPayload(CKPartition& partition, SectorMap& map, uint16_t sector,
                                  const Sector& control) override;
};

} // namespace KOS
