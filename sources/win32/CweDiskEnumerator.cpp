#include "sources/win32/CweDiskEnumerator.h"

#include "platform/Platform.h"

#include <algorithm>
#include <map>

namespace KDS {
namespace {

constexpr uint16_t InstrumentVendorId{KDS_INSTRUMENT_VENDOR_ID};

int32_t AskDeviceNumber(const std::wstring& path, Platform::Access access)
{
    const Platform::Device device(path, access);
    const std::optional<uint32_t> number = device ? Platform::GetDeviceNumber(device.Get()) : std::nullopt;
    return number ? static_cast<int32_t>(*number) : CweDiskEnumerator::kNoDeviceNumber;
}

struct RemovableDisk {
    std::wstring root;
    std::wstring id;
    uint32_t instance;
    uint32_t parent;
};

// The removable drives that have a disk with an id, in the system's order.
std::vector<RemovableDisk> ListRemovableDisks()
{
    using Enumerator = CweDiskEnumerator;
    std::vector<RemovableDisk> disks;
    for (const std::wstring& root : Enumerator::ListRemovableDrives()) {
        const uint32_t instance = Enumerator::FindDiskInstance(Enumerator::GetDeviceNumber(root));
        if (const Enumerator::DeviceId id = Enumerator::GetDeviceId(instance))
            disks.push_back({root, *id, instance, Enumerator::GetParent(instance)});
    }
    return disks;
}

} // namespace

std::vector<MeterRecord> CweDiskEnumerator::EnumerateMeters()
{
    std::vector<MeterRecord> meters;
    for (const RemovableDisk& disk : ListRemovableDisks()) {
        const uint32_t ids = ParseVidPid(GetDeviceId(disk.parent));
        const auto vendorId = static_cast<uint16_t>(ids >> 16);
        const bool known = std::ranges::find(meters, disk.parent, &MeterRecord::usbInstance) != meters.end();
        if (!known && vendorId == InstrumentVendorId)
            meters.push_back(
                {ParseDescription(disk.id), disk.instance, disk.parent, vendorId, static_cast<uint16_t>(ids)});
    }
    return meters;
}

std::vector<CceDiskPath> CweDiskEnumerator::GetDiskPaths(const MeterRecord& meter)
{
    std::multimap<uint32_t, std::wstring> rootsByIndex; // Keeps equal indexes in the order of arrival.
    for (const RemovableDisk& disk : ListRemovableDisks()) {
        if (disk.parent == meter.usbInstance)
            rootsByIndex.emplace(ParseInstanceIndex(disk.id), disk.root);
    }
    std::vector<CceDiskPath> paths;
    for (const auto& [index, root] : rootsByIndex)
        paths.emplace_back(root);
    return paths;
}

std::vector<std::wstring> CweDiskEnumerator::ListRemovableDrives()
{
    std::vector<std::wstring> roots = Platform::ListDriveRoots();
    std::erase_if(roots, [](const std::wstring& root) { return !Platform::IsRemovableDrive(root); });
    return roots;
}

int32_t CweDiskEnumerator::GetDeviceNumber(const std::wstring& root)
{
    return AskDeviceNumber(Platform::VolumePath(root[0]), Platform::Access::QueryVolume);
}

uint32_t CweDiskEnumerator::FindDiskInstance(int32_t deviceNumber)
{
    // A drive that does not answer must not be matched with a disk that does not answer either.
    if (deviceNumber == kNoDeviceNumber)
        return kNoInstance;
    for (const Platform::DiskInterface& disk : Platform::ListDiskInterfaces()) {
        if (AskDeviceNumber(disk.path, Platform::Access::QueryDisk) == deviceNumber)
            return disk.instance;
    }
    return kNoInstance;
}

uint32_t CweDiskEnumerator::GetParent(uint32_t instance)
{
    return Platform::GetParent(instance).value_or(kNoInstance);
}

uint32_t CweDiskEnumerator::GetSibling(uint32_t instance)
{
    return Platform::GetSibling(instance).value_or(kNoInstance);
}

CweDiskEnumerator::DeviceId CweDiskEnumerator::GetDeviceId(uint32_t instance)
{
    return Platform::GetDeviceId(instance);
}

} // namespace KDS
