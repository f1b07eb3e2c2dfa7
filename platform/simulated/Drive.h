#pragma once

#include "platform/Platform.h"
#include "platform/simulated/Medium.h"

#include <array>
#include <functional>

namespace Simulated {

// The meters' volumes in disk sectors, named after their chips (page bytes x pages).
inline constexpr uint32_t kChip264x2048 = 2048;
inline constexpr uint32_t kChip264x4096 = 4096;
inline constexpr uint32_t kChip528x4096 = 8192;
inline constexpr uint32_t kChip528x8192 = 16384;
inline constexpr uint32_t kChip1056x8192 = 32768;
inline constexpr uint32_t kChip1056x8192WithRamDisk = 32776; // Eight disk sectors lie in front of the flash.

// What a USB mass-storage device says about one of its drives. Drives that differ only in `index` are one device.
struct UsbIds {
    std::wstring vendor = L"KYMRA";
    std::wstring product = L"METER";
    std::wstring revision = L"1.00";
    std::wstring serial = L"A1234";
    uint16_t vendorId = KDS_INSTRUMENT_VENDOR_ID;
    uint16_t productId = 0x5678;
    uint32_t index = 0;
};

enum class Fault {
    Error,  // The transfer fails and moves nothing; the next one works.
    Short,  // The transfer moves the first half of its bytes and says so; the next one works.
    Unplug, // The cable is pulled just before the transfer.
};

enum class Transfers { Any, Reads, Writes };

// The other calls that a drive can be made to refuse. `Open` is the open for transfers, refused as a sharing violation.
enum class Call { Open, Close, Seek, Size, DeviceNumber, Count };

// Refused calls count too.
struct Counters {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t seeks = 0;
    uint64_t flushes = 0;
    // The disk sectors that reads brought back.
    uint64_t sectorsRead = 0;
};

// One drive letter of the simulated PC, with its volume and the disk device behind it.
class Drive {
public:
    using WriteObserver = std::function<void(size_t offset, std::span<const uint8_t> bytes)>;

    Drive(std::unique_ptr<Medium> medium, const UsbIds& ids);

    // What the system reports, free to be changed. An empty id is one that cannot be had.
    std::wstring diskId;
    std::wstring parentId;
    bool removable = true;
    uint64_t reportedSize;

    Counters counters;

    // The raw volume, to read or to change behind the library's back.
    std::span<uint8_t> Bytes() const { return medium_->Bytes(); }
    std::vector<uint8_t> Snapshot() const { return {Bytes().begin(), Bytes().end()}; }
    void Restore(std::span<const uint8_t> snapshot);

    // The flash as an image file holds it: 264 bytes of each disk sector.
    std::vector<uint8_t> Flash() const;
    void SetFlash(std::span<const uint8_t> image);

    // Called after every write with the bytes that reached the volume. Null ends it.
    void ObserveWrites(WriteObserver observer) { observer_ = std::move(observer); }

    // Strikes once, at the `nth` of the given transfers from now; 1 is the next. Replaces a fault that is pending.
    void InjectFault(Fault fault, uint64_t nth = 1, Transfers among = Transfers::Any);
    bool IsFaultPending() const { return faultCountdown_ != 0; }
    void Refuse(Call call, uint32_t times = 1) { refusals_[static_cast<size_t>(call)] = times; }
    void ClearFaults();

    // The volume keeps its bytes. Handles from before stay dead after `Replug`, but still have to be closed.
    void Unplug();
    void Replug() { plugged_ = true; }
    bool IsPlugged() const { return plugged_; }

    bool IsLocked() const;
    size_t OpenHandles() const { return handles_.size(); }

private:
    friend class Internals;

    struct OpenHandle {
        Platform::Handle id;
        Platform::Access access;
        size_t position = 0;
        bool alive = true;
        bool locks = false;
    };

    std::span<uint8_t> FlashSectors() const;
    bool Refuses(Call call);
    // How many of `length` bytes a transfer may move, once a fault that is due has struck.
    uint32_t Admit(Transfers direction, uint32_t length);

    std::unique_ptr<Medium> medium_;
    std::vector<OpenHandle> handles_;
    bool plugged_ = true;
    WriteObserver observer_;

    Fault fault_ = Fault::Error;
    Transfers faultAmong_ = Transfers::Any;
    uint64_t faultCountdown_ = 0;
    std::array<uint32_t, static_cast<size_t>(Call::Count)> refusals_{};
};

} // namespace Simulated
