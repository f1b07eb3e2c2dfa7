#include "platform/Platform.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <cwchar>

namespace Platform {
namespace {

constexpr GUID kDiskInterfaceClass = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

struct DestroyDeviceList {
    void operator()(HDEVINFO list) const { SetupDiDestroyDeviceInfoList(list); }
};

std::optional<DiskInterface> ReadDetail(HDEVINFO list, SP_DEVICE_INTERFACE_DATA& item)
{
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(list, &item, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return std::nullopt;

    std::vector<std::byte> storage(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof *detail;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailW(list, &item, detail, size, &size, &device))
        return std::nullopt;
    return DiskInterface{static_cast<const wchar_t*>(detail->DevicePath), device.DevInst};
}

} // namespace

std::vector<std::wstring> ListDriveRoots()
{
    const DWORD length = GetLogicalDriveStringsW(0, nullptr);
    if (length == 0)
        return {};
    std::vector<wchar_t> text(length + 1);
    // A drive that arrives between the two calls can make the list too long for the buffer.
    if (GetLogicalDriveStringsW(length, text.data()) > length)
        return {};

    std::vector<std::wstring> roots;
    for (size_t at = 0; at < length && text[at] != L'\0'; at += roots.back().size() + 1)
        roots.emplace_back(&text[at]);
    return roots;
}

bool IsRemovableDrive(const std::wstring& root)
{
    return GetDriveTypeW(root.c_str()) == DRIVE_REMOVABLE;
}

std::vector<DiskInterface> ListDiskInterfaces()
{
    const HDEVINFO list =
        SetupDiGetClassDevsW(&kDiskInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (list == INVALID_HANDLE_VALUE)
        return {};
    const std::unique_ptr<void, DestroyDeviceList> owner(list);

    std::vector<DiskInterface> disks;
    SP_DEVICE_INTERFACE_DATA item{};
    item.cbSize = sizeof item;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(list, nullptr, &kDiskInterfaceClass, index, &item); ++index) {
        if (std::optional<DiskInterface> disk = ReadDetail(list, item))
            disks.push_back(std::move(*disk));
    }
    return disks;
}

std::optional<DeviceInstance> GetParent(DeviceInstance device)
{
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, device, 0) != CR_SUCCESS)
        return std::nullopt;
    return parent;
}

std::optional<DeviceInstance> GetSibling(DeviceInstance device)
{
    DEVINST sibling = 0;
    if (CM_Get_Sibling(&sibling, device, 0) != CR_SUCCESS)
        return std::nullopt;
    return sibling;
}

std::optional<std::wstring> GetDeviceId(DeviceInstance device)
{
    ULONG length = 0;
    if (CM_Get_Device_ID_Size(&length, device, 0) != CR_SUCCESS)
        return std::nullopt;
    std::wstring id(length + 1, L'\0');
    if (CM_Get_Device_IDW(device, id.data(), length + 1, 0) != CR_SUCCESS)
        return std::nullopt;
    id.resize(std::wcslen(id.c_str()));
    return id;
}

} // namespace Platform
