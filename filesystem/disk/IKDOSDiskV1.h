#pragma once

#include "filesystem/disk/IKDOSDisk.h"

namespace KOS {

// A disk with the V1 ring layout and CRC-16/XMODEM checksums.
class IKDOSDiskV1 : public IKDOSDisk {
public:
    using IKDOSDisk::IKDOSDisk;

    Status EncodePartitionTable(const PartitionTable& table, Sector& sector) override
    {
        return EncodeTable(RingLayout::V1, table, sector);
    }

    Status DecodePartitionTable(PartitionTable& table, const Sector& sector) override
    {
        return DecodeTable(RingLayout::V1, table, sector);
    }
};

} // namespace KOS
