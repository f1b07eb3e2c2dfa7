#include "platform/simulated/Internals.h"

#include <algorithm>
#include <cstring>

namespace Platform {
namespace {

using Simulated::Call;
using Simulated::Drive;
using Simulated::Internals;
using Simulated::Transfers;

// The numbers that Windows gives.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorSectorNotFound = 27;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

uint32_t g_lastError = 0;
intptr_t g_lastHandle = 0; // No number is given out twice, so the use of a closed handle always shows.

bool Fail(uint32_t error)
{
    g_lastError = error;
    return false;
}

// What a handle stands for.
struct Target {
    char letter = 0;
    Drive* drive = nullptr;
    Internals::OpenHandle* handle = nullptr;

    bool Exists() const { return handle != nullptr || Fail(kErrorInvalidHandle); }
    bool IsAlive() const { return Exists() && (handle->alive || Fail(kErrorDeviceNotConnected)); }
    bool MayTransfer() const { return IsAlive() && (handle->access == Access::Transfer || Fail(kErrorAccessDenied)); }
    bool Grants(Call call) const { return !Internals::Refuses(*drive, call) || Fail(kErrorIoDevice); }

    bool Accepts(const uint8_t* memory, uint32_t length) const
    {
        if ((reinterpret_cast<uintptr_t>(memory) | handle->position | length) % kDiskSectorSize != 0)
            return Fail(kErrorInvalidParameter);
        return handle->position + length <= drive->Bytes().size() || Fail(kErrorSectorNotFound);
    }

    // The part of the volume that a transfer moves, which the handle's position then passes. Empty when it fails.
    std::span<uint8_t> BeginTransfer(Transfers direction, const uint8_t* memory, uint32_t length) const
    {
        if (!Exists())
            return {};
        ++(direction == Transfers::Reads ? drive->counters.reads : drive->counters.writes);
        if (!MayTransfer() || !Accepts(memory, length))
            return {};
        const uint32_t admitted = Internals::Admit(*drive, direction, length);
        if (direction == Transfers::Reads)
            drive->counters.sectorsRead += admitted / kDiskSectorSize;
        if (admitted < length)
            Fail(handle->alive ? kErrorIoDevice : kErrorDeviceNotConnected);
        return drive->Bytes().subspan(std::exchange(handle->position, handle->position + admitted), admitted);
    }
};

Target Find(Handle id)
{
    for (auto& [letter, drive] : Internals::Drives()) {
        for (Internals::OpenHandle& handle : Internals::Handles(drive)) {
            if (handle.id == id)
                return {letter, &drive, &handle};
        }
    }
    return {};
}

Drive* FindByPath(const std::wstring& path)
{
    for (auto& [letter, drive] : Internals::Drives()) {
        const wchar_t wide = letter;
        if (drive.IsPlugged() && (path == VolumePath(wide) || path == std::wstring(Simulated::kDiskPathPrefix) + wide))
            return &drive;
    }
    return nullptr;
}

bool MayOpen(Drive* drive, Access access)
{
    if (drive == nullptr)
        return Fail(kErrorFileNotFound);
    if (access != Access::Transfer)
        return true;
    if (Internals::Refuses(*drive, Call::Open))
        return Fail(kErrorSharingViolation);
    return !drive->IsLocked() || Fail(kErrorAccessDenied);
}

} // namespace

uint32_t LastError()
{
    return g_lastError;
}

std::wstring VolumePath(wchar_t letter)
{
    return {L'\\', L'\\', L'.', L'\\', letter, L':'};
}

Handle OpenDevice(const std::wstring& path, Access access)
{
    Drive* drive = FindByPath(path);
    if (!MayOpen(drive, access))
        return Handle::Invalid;
    const auto id = static_cast<Handle>(++g_lastHandle);
    Internals::Handles(*drive).push_back({id, access});
    return id;
}

bool CloseDevice(Handle device)
{
    const Target target = Find(device);
    if (!target.Exists() || !target.Grants(Call::Close))
        return false;
    std::erase_if(Internals::Handles(*target.drive), [&](const auto& handle) { return handle.id == device; });
    return true;
}

bool LockVolume(Handle volume)
{
    const Target target = Find(volume);
    if (!target.MayTransfer())
        return false;
    const auto isUser = [](const auto& handle) { return handle.alive && handle.access == Access::Transfer; };
    if (std::ranges::count_if(Internals::Handles(*target.drive), isUser) > 1)
        return Fail(kErrorAccessDenied);
    target.handle->locks = true;
    return true;
}

bool UnlockVolume(Handle volume)
{
    const Target target = Find(volume);
    return target.MayTransfer() && std::exchange(target.handle->locks, false);
}

bool IsMediumPresent(Handle volume)
{
    return Find(volume).MayTransfer();
}

std::optional<uint64_t> GetDiskSize(Handle volume)
{
    const Target target = Find(volume);
    if (!target.IsAlive() || !target.Grants(Call::Size))
        return std::nullopt;
    return target.drive->reportedSize;
}

std::optional<uint32_t> GetDeviceNumber(Handle device)
{
    const Target target = Find(device);
    if (!target.IsAlive() || !target.Grants(Call::DeviceNumber))
        return std::nullopt;
    return target.letter - 'A';
}

bool Seek(Handle volume, uint32_t position)
{
    const Target target = Find(volume);
    if (!target.Exists())
        return false;
    ++target.drive->counters.seeks;
    if (!target.Grants(Call::Seek))
        return false;
    if (position % kDiskSectorSize != 0)
        return Fail(kErrorInvalidParameter);
    target.handle->position = position;
    return true;
}

uint32_t Read(Handle volume, uint8_t* destination, uint32_t length)
{
    const std::span<uint8_t> bytes = Find(volume).BeginTransfer(Transfers::Reads, destination, length);
    std::ranges::copy(bytes, destination);
    return static_cast<uint32_t>(bytes.size());
}

uint32_t Write(Handle volume, const uint8_t* source, uint32_t length)
{
    const Target target = Find(volume);
    const std::span<uint8_t> bytes = target.BeginTransfer(Transfers::Writes, source, length);
    if (bytes.empty())
        return 0;
    std::memcpy(bytes.data(), source, bytes.size());
    if (const Drive::WriteObserver& observer = Internals::Observer(*target.drive))
        observer(bytes.data() - target.drive->Bytes().data(), bytes);
    return static_cast<uint32_t>(bytes.size());
}

bool Flush(Handle volume)
{
    const Target target = Find(volume);
    if (target.Exists())
        ++target.drive->counters.flushes;
    return target.MayTransfer();
}

} // namespace Platform
