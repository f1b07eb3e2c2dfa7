/*
 * Poses as Windows for one module by overwriting entries of its import table with the functions
 * below, which answer from a single FakeMeter. The module can find the meter by going from the
 * drive list to a device number, a disk interface, its USB parent and their ID texts. Data then
 * takes another path: Open gives a transfer handle, Control locks the volume, Seek sets the
 * position, and Read and Write copy from or to the volume's bytes through Advance. Handles and
 * device lists are counted when opened and closed, so that a test can see what was left open.
 */
#include "tests/windows/FakeMeter.h"

#include <cfgmgr32.h>
#include <setupapi.h>
#include <shlobj.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The replacements must have the signatures of the Windows functions, which leave no room for a
// context, so they find the meter here. It has to outlive the module's calls.
FakeMeter* g_meter;

// Their addresses are the handles.
char g_forTransfers;
// A handle opened without rights is told apart by its address: Advance refuses it, while Control
// answers on either kind.
char g_forQueries;
char g_deviceList;

// Device nodes: InterfaceDetail hands out the disk, Parent leads from it to the USB device, and
// IdOf has a text for each.
constexpr DEVINST kDisk = 11;
constexpr DEVINST kUsbDevice = 12;
constexpr DWORD kDeviceNumber = 3;
constexpr std::wstring_view kDiskPath = L"\\\\?\\usbstor#meter";

// Returns false so that a caller can set the error and fail in one statement.
bool Refuse(DWORD error)
{
    SetLastError(error);
    return false;
}

HANDLE WINAPI Open(LPCWSTR path, DWORD rights, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags, HANDLE)
{
    constexpr DWORD kUncached = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING;
    const bool known = path == std::wstring_view(L"\\\\.\\E:") || path == kDiskPath;
    // Rights of 0 open a handle for queries. Any others must be reading and writing together, with
    // both uncached flags: GENERIC_READ alone is refused.
    if (!known || !g_meter->plugged || disposition != OPEN_EXISTING ||
        (rights != 0 && (rights != (GENERIC_READ | GENERIC_WRITE) || (flags & kUncached) != kUncached))) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ++g_meter->openHandles;
    if (rights == 0)
        return &g_forQueries;
    // A new transfer handle starts at the beginning of the volume. The position belongs to the
    // meter, not to the handle.
    g_meter->position = 0;
    return &g_forTransfers;
}

BOOL WINAPI Close(HANDLE handle)
{
    // The module also closes handles that did not come from Open. Those go to the real
    // CloseHandle, which this program still reaches because just the module's imports are
    // replaced.
    if (handle != &g_forTransfers && handle != &g_forQueries)
        return CloseHandle(handle);
    --g_meter->openHandles;
    return TRUE;
}

template <class Record>
bool Answer(const Record& record, void* output, DWORD size)
{
    if (size < sizeof record)
        return Refuse(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(output, &record, sizeof record);
    return true;
}

BOOL WINAPI Control(HANDLE, DWORD code, LPVOID, DWORD, LPVOID output, DWORD size, LPDWORD, LPOVERLAPPED)
{
    // Comes before all codes, so without the cable even an unlock fails and `locked` keeps its
    // value.
    if (!g_meter->plugged)
        return Refuse(ERROR_NOT_READY);
    DISK_GEOMETRY_EX geometry{};
    geometry.DiskSize.QuadPart = g_meter->volume.size();
    switch (code) {
    case FSCTL_LOCK_VOLUME:
    case FSCTL_UNLOCK_VOLUME:
        g_meter->locked = code == FSCTL_LOCK_VOLUME;
        return TRUE;
    case IOCTL_STORAGE_CHECK_VERIFY:
        return TRUE;
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
        return Answer(geometry, output, size);
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        // The handle is ignored, so drive E and the disk path give the same device number, by
        // which a caller can match the two.
        return Answer(STORAGE_DEVICE_NUMBER{FILE_DEVICE_DISK, kDeviceNumber, 1}, output, size);
    default:
        return Refuse(ERROR_INVALID_FUNCTION);
    }
}

DWORD WINAPI Seek(HANDLE, LONG distance, PLONG, DWORD origin)
{
    // Absolute seeks only. The assignment is also the result, as SetFilePointer returns the new
    // position.
    return origin == FILE_BEGIN ? g_meter->position = distance : INVALID_SET_FILE_POINTER;
}

// The volume's bytes for an unbuffered transfer, or null.
uint8_t* Advance(HANDLE handle, const void* buffer, DWORD length, LPDWORD moved)
{
    const size_t start = g_meter->position;
    // 512 is a power of two, so the combined bits leave no remainder only if start, length and
    // address are all multiples of it. A buffer at 0x2010 fails by its 0x10, however well the
    // other two fit.
    const bool aligned = (start | length | reinterpret_cast<uintptr_t>(buffer)) % FakeMeter::kDiskSectorSize == 0;
    if (handle != &g_forTransfers || !g_meter->locked || !aligned || start + length > g_meter->volume.size())
        return nullptr;
    // Reached after every check has passed, so a refused transfer changes neither the position nor
    // the count.
    g_meter->position += * moved = length;
    return &g_meter->volume[start];
}

BOOL WINAPI Read(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD moved, LPOVERLAPPED)
{
    const uint8_t* bytes = Advance(handle, buffer, length, moved);
    // memcpy returns its target, which is not null here, so the second half is true and serves to
    // copy within the expression. A null from Advance skips it.
    return bytes != nullptr && std::memcpy(buffer, bytes, length) != nullptr;
}

BOOL WINAPI Write(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD moved, LPOVERLAPPED)
{
    uint8_t* bytes = Advance(handle, buffer, length, moved);
    return bytes != nullptr && std::memcpy(bytes, buffer, length) != nullptr;
}

BOOL WINAPI Flush(HANDLE)
{
    // Write has already put the bytes into the volume, so nothing is waiting.
    return TRUE;
}

DWORD WINAPI ListDrives(DWORD room, LPWSTR text)
{
    // Nine characters with the literal's own terminator. As in Windows, too little room is
    // answered with the 9 that are needed, and success with 8, which leaves out the last null.
    constexpr wchar_t kRoots[] = L"C:\\\0E:\\\0";
    if (room < std::size(kRoots))
        return std::size(kRoots);
    std::ranges::copy(kRoots, text);
    return std::size(kRoots) - 1;
}

UINT WINAPI DriveType(LPCWSTR root)
{
    // C is fixed, so a caller has a drive to pass over before it comes to the meter.
    return root[0] == L'E' ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

HDEVINFO WINAPI OpenDeviceList(const GUID* type, PCWSTR, HWND, DWORD flags)
{
    if (type->Data1 != 0x53F56307 || flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE))
        return INVALID_HANDLE_VALUE;
    // Counted with the file handles, so a list that is not destroyed shows up in the same number.
    ++g_meter->openHandles;
    return &g_deviceList;
}

BOOL WINAPI CloseDeviceList(HDEVINFO)
{
    --g_meter->openHandles;
    return TRUE;
}

BOOL WINAPI ListInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD index, PSP_DEVICE_INTERFACE_DATA item)
{
    // There is one interface; index 1 gives the error that ends an enumeration. The 28 is the size
    // of the structure in a 32-bit build: 4 + 16 + 4 + 4 bytes.
    return (index == 0 && item->cbSize == 28) || Refuse(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI InterfaceDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                            PDWORD needed, PSP_DEVINFO_DATA device)
{
    // 17 characters and the terminator take 36 bytes; with the 4 of cbSize in front, `needed`
    // becomes 40.
    constexpr DWORD kPathBytes = 2 * (kDiskPath.size() + 1);
    if (needed != nullptr)
        *needed = 4 + kPathBytes;
    // The size is tested first, so a call that just asks for the length may pass no detail buffer:
    // `detail` is not touched then.
    if (size < 4 + kPathBytes || detail->cbSize != 6 || device->cbSize != 28)
        return Refuse(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(reinterpret_cast<char*>(detail) + 4, kDiskPath.data(), kPathBytes);
    device->DevInst = kDisk;
    return TRUE;
}

CONFIGRET WINAPI Parent(PDEVINST parent, DEVINST device, ULONG)
{
    *parent = kUsbDevice;
    // The chain ends at the USB device, which has no parent here.
    return device == kDisk ? CR_SUCCESS : CR_NO_SUCH_DEVNODE;
}

std::string IdOf(DEVINST device)
{
    char usb[64];
    // The vendor ID comes from the public header as four hex digits. Both texts carry the serial
    // number A1234.
    std::snprintf(usb, sizeof usb, "USB\\VID_%04X&PID_5678\\A1234", KDS_INSTRUMENT_VENDOR_ID);
    return device == kDisk ? "USBSTOR\\DISK&VEN_ABC&PROD_METER&REV_1.00\\A1234&0" : usb;
}

CONFIGRET WINAPI IdLength(PULONG length, DEVINST device, ULONG)
{
    *length = IdOf(device).size();
    return device == kDisk || device == kUsbDevice ? CR_SUCCESS : CR_NO_SUCH_DEVNODE;
}

CONFIGRET WINAPI Id(DEVINST device, PWSTR text, ULONG room, ULONG)
{
    const std::string id = IdOf(device);
    // IdLength does not count the terminator, so a buffer of exactly that length is too small; one
    // more character is needed.
    if (room <= id.size())
        return CR_BUFFER_SMALL;
    std::copy_n(id.c_str(), id.size() + 1, text);
    return CR_SUCCESS;
}

HRESULT WINAPI DocumentsFolder(HWND, int folder, HANDLE, DWORD, LPWSTR path)
{
    // The C locale has no byte for the last character, so the log goes into the folder before it.
    std::ranges::copy(L"documents\\\u65E5", path);
    return folder == 0x8005 ? S_OK : E_INVALIDARG;
}

template <class Function>
bool Redirect(HMODULE module, std::string_view name, Function* replacement)
{
    // A module handle is the address at which the image is mapped, and the offsets in its headers
    // count from there.
    auto* base = reinterpret_cast<char*>(module);
    const auto* headers =
        reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const DWORD imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    for (const auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports); dll->Name != 0; ++dll) {
        // Two arrays run in parallel: one keeps the names, the other holds the addresses that the
        // loader filled in. Both must advance together, or the wrong function would be replaced.
        auto* slot = reinterpret_cast<Function**>(base + dll->FirstThunk);
        for (const auto* entry = reinterpret_cast<DWORD*>(base + dll->OriginalFirstThunk); *entry != 0;
             ++entry, ++slot) {
            // An import by ordinal has no name, so it must be sorted out before the entry is used
            // as the offset of one.
            if (IMAGE_SNAP_BY_ORDINAL(*entry) || name != base + *entry + offsetof(IMAGE_IMPORT_BY_NAME, Name))
                continue;
            DWORD protection = 0;
            // The table may lie in read-only memory, where storing the new address would fault.
            VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
            *slot = replacement;
            return true;
        }
    }
    return false;
}

} // namespace

bool FakeMeter::PlugInto(HMODULE module)
{
    g_meter = this;
// Naming the Windows function's type makes the compiler reject a replacement with another
// signature or calling convention.
#define REDIRECT(function, replacement) Redirect<decltype(function)>(module, #function, replacement)
    // Stops at the first import that is missing; those before it stay redirected.
    return REDIRECT(CreateFileW, Open) && REDIRECT(CloseHandle, Close) && REDIRECT(DeviceIoControl, Control) &&
           REDIRECT(SetFilePointer, Seek) && REDIRECT(ReadFile, Read) && REDIRECT(WriteFile, Write) &&
           REDIRECT(FlushFileBuffers, Flush) && REDIRECT(GetLogicalDriveStringsW, ListDrives) &&
           REDIRECT(GetDriveTypeW, DriveType) && REDIRECT(SetupDiGetClassDevsW, OpenDeviceList) &&
           REDIRECT(SetupDiDestroyDeviceInfoList, CloseDeviceList) &&
           REDIRECT(SetupDiEnumDeviceInterfaces, ListInterfaces) &&
           REDIRECT(SetupDiGetDeviceInterfaceDetailW, InterfaceDetail) && REDIRECT(CM_Get_Parent, Parent) &&
           REDIRECT(CM_Get_Device_ID_Size, IdLength) && REDIRECT(CM_Get_Device_IDW, Id) &&
           REDIRECT(SHGetFolderPathW, DocumentsFolder);
}
