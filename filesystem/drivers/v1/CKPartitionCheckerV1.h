#pragma once

#include "filesystem/drivers/common/CKPartitionChecker.h"

namespace KOS {

class CKPartitionCheckerV1 : public CKListEndsChecker {
public:
    CKPartitionCheckerV1() : CKListEndsChecker(kFileSystemV1) {}

    // Every sector of the source, and its flags, onto a target that is at least as large.
    static Status CopyPartition(CKPartition& source, CKPartition& target);

private:
    uint16_t PrepareDataArea(CKPartition& partition) override { return partition.SectorCount(); }
    Result<uint16_t> PhysicalOf(CKPartition& /*partition*/, uint16_t logical) override { return logical; }
    CheckCode CheckSectors(CKPartition& partition, SectorMap& map) override
    {
        return CheckListsCoverAll(partition, map);
    }
};

} // namespace KOS
