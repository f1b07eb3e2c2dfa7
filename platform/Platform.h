#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// All that the library asks of the operating system. windows/ makes the real calls and simulated/ stands in for them
// in every other build. Neither decides anything: retries, parsing and sector mapping are the callers' business.
namespace Platform {

// ---- Volumes and disks

enum class Handle : intptr_t { Invalid = -1 };

enum class Access {
    Transfer,    // Read and write, unbuffered and write-through.
    QueryVolume, // No access rights; shares everything.
    QueryDisk,   // No access rights; shares reading.
};

// Position, length and memory address of a transfer must all be multiples of this.
inline constexpr uint32_t kDiskSectorSize = 512;

inline constexpr uint32_t kErrorSharingViolation = 32;

// The system's reason for the call that has just failed.
uint32_t LastError();

// `\\.\E:` for the letter E.
std::wstring VolumePath(wchar_t letter);

Handle OpenDevice(const std::wstring& path, Access access);
bool CloseDevice(Handle device);

bool LockVolume(Handle volume);
bool UnlockVolume(Handle volume);
bool IsMediumPresent(Handle volume);
std::optional<uint64_t> GetDiskSize(Handle volume);
std::optional<uint32_t> GetDeviceNumber(Handle device);

bool Seek(Handle volume, uint32_t position);
// Both answer the number of bytes moved, which can be fewer than asked; 0 when the call failed.
uint32_t Read(Handle volume, uint8_t* destination, uint32_t length);
uint32_t Write(Handle volume, const uint8_t* source, uint32_t length);
bool Flush(Handle volume);

// Owns a handle, or none.
class Device {
public:
    Device() = default;
    Device(const std::wstring& path, Access access) : handle_(OpenDevice(path, access)) {}
    Device(Device&& other) noexcept : handle_(std::exchange(other.handle_, Handle::Invalid)) {}
    Device& operator=(Device&& other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Device() { Close(); }

    explicit operator bool() const { return handle_ != Handle::Invalid; }
    Handle Get() const { return handle_; }

    // A handle that the system refuses to close is kept.
    bool Close()
    {
        if (*this && !CloseDevice(handle_))
            return false;
        handle_ = Handle::Invalid;
        return true;
    }

private:
    Handle handle_ = Handle::Invalid;
};

// ---- Drives and the device tree

using DeviceInstance = uint32_t;

struct DiskInterface {
    std::wstring path;
    DeviceInstance instance = 0;
};

// Roots such as `E:\`, in the system's order.
std::vector<std::wstring> ListDriveRoots();
bool IsRemovableDrive(const std::wstring& root);

// The disks that are present and whose details can be read, in the system's order.
std::vector<DiskInterface> ListDiskInterfaces();
std::optional<DeviceInstance> GetParent(DeviceInstance device);
std::optional<DeviceInstance> GetSibling(DeviceInstance device);
std::optional<std::wstring> GetDeviceId(DeviceInstance device);

// ---- The system

struct SystemVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint8_t productType = 0;
};

// All zero when the system does not tell.
SystemVersion GetSystemVersion();
// Empty when the system does not tell.
std::wstring GetDocumentsFolder();
void Sleep(uint32_t milliseconds);
// Calendar time in whole seconds.
int64_t Now();

// ---- Text output and the console

// Failures to write are not reported.
class TextOutput {
public:
    virtual ~TextOutput() = default;
    virtual void Write(std::string_view text) = 0;
    virtual void Flush() = 0;
};

TextOutput& StandardOutput();
// Creates a missing file. Null when the file does not open.
std::unique_ptr<TextOutput> OpenForAppend(const char* path);

struct Cursor {
    int16_t column = 0;
    int16_t row = 0;
};

// None when the standard output is not a console.
std::optional<Cursor> GetConsoleCursor();
void SetConsoleCursor(Cursor cursor);

} // namespace Platform
