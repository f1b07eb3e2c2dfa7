#pragma once

#include "sources/win32/MeterRecord.h"

#include <optional>
#include <vector>

namespace KDS {

class IceDiskEnumerator {
public:
    virtual ~IceDiskEnumerator() = default;

    // In the order of the meters' first drive letters.
    virtual std::vector<MeterRecord> EnumerateMeters() = 0;
    // The drives that the meter has now, in the meter's own order.
    virtual std::vector<CceDiskPath> GetDiskPaths(const MeterRecord& meter) = 0;
};

// Finds the meters by going from each removable drive to its disk device and on to that disk's USB parent. A drive
// about which the system does not answer is passed over.
class CweDiskEnumerator : public IceDiskEnumerator {
public:
    using DeviceId = std::optional<std::wstring>;

    static constexpr int32_t kNoDeviceNumber = -1;
    static constexpr uint32_t kNoInstance = 0;

    std::vector<MeterRecord> EnumerateMeters() override;
    std::vector<CceDiskPath> GetDiskPaths(const MeterRecord& meter) override;

    static std::vector<std::wstring> ListRemovableDrives();
    static int32_t GetDeviceNumber(const std::wstring& root);
    static uint32_t FindDiskInstance(int32_t deviceNumber);
    static uint32_t GetParent(uint32_t instance);
    static uint32_t GetSibling(uint32_t instance);
    static DeviceId GetDeviceId(uint32_t instance);

    // A disk's id looks like `USBSTOR\DISK&VEN_ABC&PROD_METER&REV_1.00\A1234&0`, and ends in the serial number and the
    // drive's index. What is missing counts as empty, or 0.
    static CceMeterDescription ParseDescription(const DeviceId& diskId);
    static uint32_t ParseInstanceIndex(const DeviceId& diskId);
    // From an id like `USB\VID_1234&PID_5678\A1234`: the vendor ID in the high half, the product ID in the low half.
    // 0 unless it has both.
    static uint32_t ParseVidPid(const DeviceId& parentId);
};

} // namespace KDS
