#pragma once

#include "commons/sources/hardware/dataflash/ChdDOSDiskVirtualDataFlashV3.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace DataFlash {

// One meter or flash image, from nothing to every partition mounted and back. While it is open it lends the registry
// all the cache entries that there is room for, so only one can be open at a time.
class CdmDataFlash {
public:
    // A path of one character is a drive letter; any other names an image file. Only the low byte of each character
    // counts.
    CdmDataFlash(std::wstring_view path, uint8_t diskLetter);
    CdmDataFlash(const CdmDataFlash&) = delete;
    CdmDataFlash& operator=(const CdmDataFlash&) = delete;
    // Without a `Close` before, it leaves the registry and writes nothing more.
    virtual ~CdmDataFlash();

    // True even when partitions stay closed. After false nothing is held; `NoMemory` means that a meter is open.
    bool Open();
    // Always true.
    bool Close();
    // After `Open` the registry's answer, after `Close` the disk's last error: `DeviceLost` when the meter was gone.
    KOS::Status GetStatus() const { return status_; }

private:
    KOS::Status Register();
    void Release();
    bool AllocateSectorBuffers();
    void FreeSectorBuffers();
    static void OpenAllPartitions();
    static void CloseAllPartitions();

    std::string path_;
    uint8_t diskLetter_;
    std::vector<std::unique_ptr<KOS::CachedSector>> sectorBuffers_;
    std::unique_ptr<KME::ChdDOSDiskVirtualDataFlashV3> disk_;
    KOS::Status status_ = KOS::Status::NotSupported;
};

} // namespace DataFlash
