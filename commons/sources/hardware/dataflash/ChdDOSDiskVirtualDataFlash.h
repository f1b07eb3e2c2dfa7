#pragma once

#include "commons/sources/hardware/dataflash/ChdMSDDataFlash.h"
#include "filesystem/disk/IKDOSDiskFlashAT45XXX.h"

namespace KME {

// The V1 disk on a meter's volume.
class ChdDOSDiskVirtualDataFlash : public KOS::IKDOSDiskFlashAT45XXX {
public:
    ChdDOSDiskVirtualDataFlash(uint8_t letter, const char* path) : IKDOSDiskFlashAT45XXX(letter), volume_(path) {}

    KOS::IKDataStorage* Storage() override { return &volume_; }
    // Whether the volume carries a V1 partition table. Leaves the volume closed.
    bool ProbeHeader() { return ProbeRing(KOS::RingLayout::V1); }

private:
    ChdMSDDataFlash volume_;
};

} // namespace KME
