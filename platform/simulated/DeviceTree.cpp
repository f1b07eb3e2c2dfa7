#include "platform/simulated/Internals.h"

namespace Platform {
namespace {

using Simulated::Drive;
using Simulated::Internals;

// A disk's instance is its drive letter in this range. A USB device's is the lowest letter that carries its
// id, in the other range, so drives with one parent id have one parent.
constexpr DeviceInstance kDisks = 0x100;
constexpr DeviceInstance kUsbDevices = 0x200;

const Drive* FindDrive(DeviceInstance device, DeviceInstance range)
{
    for (const auto& [letter, drive] : Internals::Drives()) {
        if (drive.IsPlugged() && device == range + letter)
            return &drive;
    }
    return nullptr;
}

// The first drive after the letter `after` that belongs to the same USB device as the disk, as an instance in `range`.
std::optional<DeviceInstance> FindRelative(DeviceInstance disk, DeviceInstance after, DeviceInstance range)
{
    const Drive* own = FindDrive(disk, kDisks);
    if (own == nullptr)
        return std::nullopt;
    for (const auto& [letter, drive] : Internals::Drives()) {
        if (static_cast<DeviceInstance>(letter) > after && drive.IsPlugged() && drive.parentId == own->parentId)
            return range + letter;
    }
    return std::nullopt;
}

} // namespace

std::vector<std::wstring> ListDriveRoots()
{
    std::vector<std::wstring> roots;
    for (const auto& [letter, drive] : Internals::Drives()) {
        if (drive.IsPlugged())
            roots.push_back({letter, L':', L'\\'});
    }
    return roots;
}

bool IsRemovableDrive(const std::wstring& root)
{
    const Drive* drive = FindDrive(kDisks + root[0], kDisks);
    return drive != nullptr && drive->removable;
}

std::vector<DiskInterface> ListDiskInterfaces()
{
    // Windows does not list disks in the order of their letters, so nothing may depend on that.
    std::vector<DiskInterface> disks;
    for (const auto& [letter, drive] : Internals::Drives()) {
        if (drive.IsPlugged())
            disks.insert(disks.begin(), {std::wstring(Simulated::kDiskPathPrefix) + wchar_t{letter}, kDisks + letter});
    }
    return disks;
}

std::optional<DeviceInstance> GetParent(DeviceInstance device)
{
    return FindRelative(device, 0, kUsbDevices);
}

std::optional<DeviceInstance> GetSibling(DeviceInstance device)
{
    return FindRelative(device, device - kDisks, kDisks);
}

std::optional<std::wstring> GetDeviceId(DeviceInstance device)
{
    if (const Drive* disk = FindDrive(device, kDisks); disk != nullptr && !disk->diskId.empty())
        return disk->diskId;
    if (const Drive* child = FindDrive(device, kUsbDevices); child != nullptr && !child->parentId.empty())
        return child->parentId;
    return std::nullopt;
}

} // namespace Platform
