#pragma once

#include "commons/sources/hardware/dataflash/ChdDataFlash.h"
#include "platform/Platform.h"

namespace KME {

// The flash on a meter's raw volume, one flash sector in each disk sector. The volume's size chooses the chip.
//
// A transfer is made of units: flash sectors when its length is a multiple of 264, whole disk sectors when it is one of
// 512. An offset inside a unit counts as the unit's start, and the units must lie in one page. A failed transfer leaves
// `OutOfRange` when it was refused, `TransferIncomplete` when it began, and `DeviceLost` when the volume is gone; the
// store is closed then.
class ChdMSDDataFlash : public ChdDataFlash {
public:
    // The path's first character is the drive letter. A volume of a meter's size is opened and locked at once.
    explicit ChdMSDDataFlash(const char* path);
    ~ChdMSDDataFlash() override;

    // Closes first. Waits up to eight seconds for another program to let go of the volume.
    bool Open() override;
    bool Close() override;
    // 0xFFFFFFFF when the volume cannot be reached, 0 when its size is unknown or no flash can have it.
    uint32_t GetTotalSize() override;
    bool IsAvailable() override { return true; }

    uint32_t GetRamDiskSectors() const override { return ramDiskSectors_; }
    bool SelectGeometry() override;

    bool ReadPage(uint16_t page, uint16_t offset, uint8_t* destination, uint16_t length) override;
    // The page's other sectors are kept, whatever buffer 1 holds.
    bool WritePage(uint16_t page, uint16_t offset, const uint8_t* source, uint16_t length) override;
    bool LoadPageToBuffer(uint16_t page) override;
    bool ProgramBufferToPage(uint16_t page, uint16_t offset) override;

private:
    struct Extent {
        uint32_t unit = 0; // The caller's bytes in each disk sector.
        uint32_t diskSectors = 0;

        uint32_t VolumeBytes() const { return diskSectors * Platform::kDiskSectorSize; }
    };

    static uint32_t QueryFlashSize(const Platform::Device& volume);
    bool CheckMedia();
    // 0 when the length has none.
    static uint32_t GetTransferUnit(uint16_t length);
    KOS::Result<Extent> SeekDiskSector(uint16_t page, uint16_t offset, uint16_t length);
    bool Advance(const Extent& extent, uint32_t bytesMoved);
    // 0 without a chip, so that the transfer goes on to fail for want of a volume.
    uint16_t WholePage() const { return HasGeometry() ? GetPageSize() : 0; }

    // Windows refuses an unbuffered transfer from memory that is not aligned like the sectors.
    alignas(Platform::kDiskSectorSize)
        std::array<uint8_t, kLargestPageSize / kFlashSectorSize * Platform::kDiskSectorSize> diskSectors_{};

    Platform::Device volume_;
    std::optional<uint32_t> position_ = 0; // None after a failure, which can leave the handle anywhere.
    uint32_t ramDiskSectors_ = 0;
    std::wstring volumePath_;
};

} // namespace KME
