#include "platform/Platform.h"

#include <windows.h>
#include <winioctl.h>

namespace Platform {
namespace {

HANDLE Native(Handle handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

Handle OpenExisting(const std::wstring& path, DWORD rights, DWORD sharing, DWORD flags)
{
    const HANDLE handle = CreateFileW(path.c_str(), rights, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
    return static_cast<Handle>(reinterpret_cast<intptr_t>(handle));
}

bool Control(Handle device, DWORD code, void* output = nullptr, DWORD outputSize = 0)
{
    DWORD returned = 0;
    return DeviceIoControl(Native(device), code, nullptr, 0, output, outputSize, &returned, nullptr) != FALSE;
}

} // namespace

uint32_t LastError()
{
    return GetLastError();
}

std::wstring VolumePath(wchar_t letter)
{
    wchar_t path[20] = {};
    wsprintfW(path, L"\\\\.\\%c:", letter);
    return path;
}

Handle OpenDevice(const std::wstring& path, Access access)
{
    switch (access) {
    case Access::Transfer:
        return OpenExisting(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_RANDOM_ACCESS);
    case Access::QueryVolume:
        return OpenExisting(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    case Access::QueryDisk:
        return OpenExisting(path, 0, FILE_SHARE_READ, 0);
    }
    return Handle::Invalid;
}

bool CloseDevice(Handle device)
{
    return CloseHandle(Native(device)) != FALSE;
}

bool LockVolume(Handle volume)
{
    return Control(volume, FSCTL_LOCK_VOLUME);
}

bool UnlockVolume(Handle volume)
{
    return Control(volume, FSCTL_UNLOCK_VOLUME);
}

bool IsMediumPresent(Handle volume)
{
    return Control(volume, IOCTL_STORAGE_CHECK_VERIFY);
}

std::optional<uint64_t> GetDiskSize(Handle volume)
{
    DISK_GEOMETRY_EX geometry{};
    static_assert(sizeof geometry == 40);
    if (!Control(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, &geometry, sizeof geometry))
        return std::nullopt;
    return geometry.DiskSize.QuadPart;
}

std::optional<uint32_t> GetDeviceNumber(Handle device)
{
    STORAGE_DEVICE_NUMBER number{};
    if (!Control(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof number))
        return std::nullopt;
    return number.DeviceNumber;
}

bool Seek(Handle volume, uint32_t position)
{
    return SetFilePointer(Native(volume), static_cast<LONG>(position), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

uint32_t Read(Handle volume, uint8_t* destination, uint32_t length)
{
    DWORD moved = 0;
    return ReadFile(Native(volume), destination, length, &moved, nullptr) ? moved : 0;
}

uint32_t Write(Handle volume, const uint8_t* source, uint32_t length)
{
    DWORD moved = 0;
    return WriteFile(Native(volume), source, length, &moved, nullptr) ? moved : 0;
}

bool Flush(Handle volume)
{
    return FlushFileBuffers(Native(volume)) != FALSE;
}

} // namespace Platform
