#pragma once

#include "Src/Functions/Crc16.h"
#include "filesystem/disk/IKDOSDisk.h"

namespace KOS {

// A disk with the V3 ring layout and CRC-16/MODBUS checksums, whose maintenance is rotation.
class IKDOSDiskV3 : public IKDOSDisk {
public:
    using IKDOSDisk::IKDOSDisk;

    bool CheckWear() override { return FlagWornAreas(); }
    bool MaintenanceStep() override { return RotationStep(false); }

    Status EncodePartitionTable(const PartitionTable& table, Sector& sector) override
    {
        return EncodeTable(RingLayout::V3, table, sector);
    }

    Status DecodePartitionTable(PartitionTable& table, const Sector& sector) override
    {
        return DecodeTable(RingLayout::V3, table, sector);
    }

    uint16_t Checksum(const uint8_t* bytes, uint32_t length) const override
    {
        return Crc16Modbus(bytes, length, kModbusInitial);
    }

    virtual bool FlagWornAreas() = 0;
    // `resume`: the area's last page has been moved down already, and only the spare is left to copy there.
    virtual bool RotationStep(bool resume) = 0;
};

inline bool ProbeV3Disk(IKDOSDisk& disk)
{
    return disk.ProbeRing(RingLayout::V3);
}

} // namespace KOS
