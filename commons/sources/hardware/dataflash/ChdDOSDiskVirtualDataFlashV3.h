#pragma once

#include "commons/sources/hardware/dataflash/ChdMSDDataFlash.h"
#include "commons/sources/hardware/dataflash/ChdVirtualDataFlash.h"
#include "filesystem/disk/IKDOSDiskFlashAT45XXXV3.h"

namespace KME {

// The V3 disk on an image file or on a meter's volume.
class ChdDOSDiskVirtualDataFlashV3 : public KOS::IKDOSDiskFlashAT45XXXV3 {
public:
    static constexpr uint32_t kImageStore = 0;
    static constexpr uint32_t kVolumeStore = 1;

    // Both stores are built from the path, so a meter under its first letter is locked even when the image is used.
    ChdDOSDiskVirtualDataFlashV3(uint8_t letter, const char* path)
        : IKDOSDiskFlashAT45XXXV3(letter), image_(path), volume_(path)
    {}

    // Before the disk is opened. Any other number leaves it without a store.
    void SelectStore(uint32_t selector) { selector_ = selector; }

    KOS::IKDataStorage* Storage() override
    {
        if (selector_ == kImageStore)
            return &image_;
        return selector_ == kVolumeStore ? &volume_ : nullptr;
    }

private:
    ChdVirtualDataFlash image_;
    ChdMSDDataFlash volume_;
    uint32_t selector_ = kImageStore;
};

} // namespace KME
