/*
 * Simulates a USB drive whose volume lies in memory. Each 512-byte volume sector carries one
 * 264-byte flash sector at its start, and Flash and SetFlash convert between that layout and a
 * packed image. Tests of failure use two counters: Refuses uses up refusals per kind of call,
 * while Admit counts transfers down to one injected fault.
 */
#include "platform/simulated/Drive.h"

#include <algorithm>
#include <cwchar>
#include <stdexcept>

namespace Simulated {
namespace {

using Platform::kDiskSectorSize;

constexpr size_t kFlashSectorSize = 264;

std::wstring Hex(uint16_t number)
{
    wchar_t text[5] = {};
    std::swprintf(text, std::size(text), L"%04X", number);
    return text;
}

} // namespace

// `reportedSize` must be declared before `medium_`, because members are initialised in that order
// and the move leaves `medium` null.
Drive::Drive(std::unique_ptr<Medium> medium, const UsbIds& ids)
    : diskId(L"USBSTOR\\DISK&VEN_" + ids.vendor + L"&PROD_" + ids.product + L"&REV_" + ids.revision + L"\\" +
             ids.serial + L"&" + std::to_wstring(ids.index)),
      parentId(L"USB\\VID_" + Hex(ids.vendorId) + L"&PID_" + Hex(ids.productId) + L"\\" + ids.serial),
      reportedSize(medium->Bytes().size()), medium_(std::move(medium))
{}

void Drive::Restore(std::span<const uint8_t> snapshot)
{
    if (snapshot.size() != Bytes().size())
        throw std::length_error("the snapshot is of another volume");
    std::ranges::copy(snapshot, Bytes().begin());
}

// A volume with a RAM disk has the flash at its end, so the sectors before it are neither exported
// nor overwritten.
std::span<uint8_t> Drive::FlashSectors() const
{
    const bool hasRamDisk = Bytes().size() == kChip1056x8192WithRamDisk * kDiskSectorSize;
    return hasRamDisk ? Bytes().last(kChip1056x8192 * kDiskSectorSize) : Bytes();
}

std::vector<uint8_t> Drive::Flash() const
{
    const std::span<uint8_t> volume = FlashSectors();
    const size_t sectors = volume.size() / kDiskSectorSize;
    std::vector<uint8_t> image(sectors * kFlashSectorSize);
    for (size_t sector = 0; sector < sectors; ++sector)
        std::copy_n(&volume[sector * kDiskSectorSize], kFlashSectorSize, &image[sector * kFlashSectorSize]);
    return image;
}

void Drive::SetFlash(std::span<const uint8_t> image)
{
    const std::span<uint8_t> volume = FlashSectors();
    const size_t sectors = volume.size() / kDiskSectorSize;
    if (image.size() != sectors * kFlashSectorSize)
        throw std::length_error("the image is of another chip");
    // Volume sector 2 starts at byte 1024, its image at 528. The other 248 bytes of each volume
    // sector keep their contents.
    for (size_t sector = 0; sector < sectors; ++sector)
        std::copy_n(&image[sector * kFlashSectorSize], kFlashSectorSize, &volume[sector * kDiskSectorSize]);
}

// Replaces a fault still pending, since there is one countdown. `nth` counts from 1, the next
// matching transfer.
void Drive::InjectFault(Fault fault, uint64_t nth, Transfers among)
{
    fault_ = fault;
    faultCountdown_ = nth;
    faultAmong_ = among;
}

void Drive::ClearFaults()
{
    faultCountdown_ = 0;
    refusals_ = {};
}

// Handles stay in the list but are dead and hold no lock, so IsLocked answers false afterwards.
void Drive::Unplug()
{
    plugged_ = false;
    for (OpenHandle& handle : handles_)
        handle.alive = handle.locks = false;
}

bool Drive::IsLocked() const
{
    return std::ranges::any_of(handles_, &OpenHandle::locks);
}

bool Drive::Refuses(Call call)
{
    uint32_t& left = refusals_[static_cast<size_t>(call)];
    if (left == 0)
        return false;
    --left;
    return true;
}

// Answers how many bytes may move. With `nth` 3 and Transfers::Any, two transfers pass whole; the
// third, under Fault::Short, gets 256 of 512 bytes. Other faults give 0. A transfer in the other
// direction leaves the countdown alone.
uint32_t Drive::Admit(Transfers direction, uint32_t length)
{
    const bool counts = IsFaultPending() && (faultAmong_ == Transfers::Any || faultAmong_ == direction);
    if (!counts || --faultCountdown_ != 0)
        return length;
    if (fault_ == Fault::Unplug)
        Unplug();
    return fault_ == Fault::Short ? length / 2 : 0;
}

} // namespace Simulated
