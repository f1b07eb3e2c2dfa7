#pragma once

#include "filesystem/disk/AT45Disk.h"
#include "filesystem/disk/IKDOSDiskV1.h"

namespace KOS {

// The V1 disk on an AT45 chip. It refreshes a worn erase area by rewriting each page in place.
class IKDOSDiskFlashAT45XXX : public AT45Disk<IKDOSDiskV1> {
public:
    using AT45Disk::AT45Disk;

    bool CheckWear() override;
    bool MaintenanceStep() override { return Step(); }
    Status ReadSector(uint16_t sector, uint8_t* buffer, uint16_t size) override;
    // Finishes a refresh of the sector's area first.
    Status WriteSector(uint16_t sector, const uint8_t* buffer, uint16_t size) override;
    Status LoadPartitionTable(PartitionTable& table) override;
    Status SavePartitionTable(const PartitionTable& table) override;
    uint16_t AreaRotation(uint16_t /*sector*/) override { return 0; }

    Status StartAreaRefresh(uint8_t area) override;
    void CountSectorWrite(uint16_t sector);

private:
    Status TreatPage() override { return RewriteInPlace(); }
};

} // namespace KOS
