#include "commons/sources/hardware/dataflash/ChdMSDDataFlash.h"

#include "Src/Functions/CKPCErrorManager.h"
#include "commons/sources/hardware/dataflash/CegSleeper.h"
#include "sources/win32/CweOSVersion.h"
#include "support/ConsolePrint.h"
#include "support/DebugLine.h"

#include <cctype>
#include <cstring>

namespace KME {
namespace {

using KOS::Status;
using Platform::kDiskSectorSize;

constexpr int32_t kLineSystem = 72;
constexpr int32_t kLineAlreadyOpened = 137;
constexpr int32_t kLineOpenFailed = 163;
constexpr int32_t kLineQueryFailed = 256;

constexpr int kOpenAttempts = 16;
constexpr int kOpenPauseMilliseconds = 500;

constexpr uint8_t kFill = 0xCD;
constexpr uint32_t kUnreachable = 0xFFFFFFFF;

// The largest chip also comes with a RAM disk in front of it.
constexpr uint32_t kLargestCapacity = ChdDataFlash::kLargestPageSize * 8192;
constexpr uint32_t kRamDiskSectors = 8;

int32_t TraceInvalidHandle(int32_t lineNumber)
{
    const auto error = static_cast<int32_t>(Platform::LastError());
    DebugLine(__FILE__, lineNumber).AppendLiteral("INVALID_HANDLE_VALUE").AppendInt(error);
    return error;
}

} // namespace

ChdMSDDataFlash::ChdMSDDataFlash(const char* path)
{
    Require(path != nullptr);
    const bool isVista = CweOSVersion::IsVista();
    volumePath_ = Platform::VolumePath(static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(path[0]))));
    DebugLine(__FILE__, kLineSystem).AppendLiteral("OS").AppendLiteral(isVista ? "MS Vista" : "MS Windows");
    ChdMSDDataFlash::SelectGeometry();
    ChdMSDDataFlash::Open();
}

ChdMSDDataFlash::~ChdMSDDataFlash()
{
    ChdMSDDataFlash::Close();
}

bool ChdMSDDataFlash::SelectGeometry()
{
    if (GetTotalSize() != kLargestCapacity + kRamDiskSectors * kFlashSectorSize)
        return ChdDataFlash::SelectGeometry();
    ramDiskSectors_ = kRamDiskSectors;
    return SelectGeometryOf(kLargestCapacity);
}

uint32_t ChdMSDDataFlash::GetTotalSize()
{
    if (volume_)
        return QueryFlashSize(volume_);
    const Platform::Device query(volumePath_, Platform::Access::QueryVolume);
    if (query)
        return QueryFlashSize(query);
    ConsolePrint("CreateFile INVALID_HANDLE_VALUE %d\n", TraceInvalidHandle(kLineQueryFailed));
    return kUnreachable;
}

uint32_t ChdMSDDataFlash::QueryFlashSize(const Platform::Device& volume)
{
    const std::optional<uint64_t> size = Platform::GetDiskSize(volume.Get());
    if (!size) {
        ConsolePrint("IOCTL_DISK_GET_DRIVE_GEOMETRY_EX GetLastError %d\n", static_cast<int>(Platform::LastError()));
        return 0;
    }
    // Cut to 32 bits, the size of a large stick could be a meter's.
    const uint64_t capacity = *size / kDiskSectorSize * kFlashSectorSize;
    return *size % kDiskSectorSize == 0 && capacity < kUnreachable ? static_cast<uint32_t>(capacity) : 0;
}

bool ChdMSDDataFlash::Open()
{
    if (!HasGeometry())
        return false;
    if (!Close()) {
        DebugLine(__FILE__, kLineAlreadyOpened).AppendLiteral("Already opened");
        ConsolePrint("Already opened\n");
        return false;
    }
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        volume_ = Platform::Device(volumePath_, Platform::Access::Transfer);
        if (volume_) {
            position_ = 0;
            Platform::LockVolume(volume_.Get());
            return true;
        }
        const int32_t error = TraceInvalidHandle(kLineOpenFailed);
        ConsolePrint("INVALID_HANDLE_VALUE %d\n", error);
        if (error != Platform::kErrorSharingViolation)
            break;
        CegSleeper::Sleep(kOpenPauseMilliseconds);
    }
    return false;
}

bool ChdMSDDataFlash::Close()
{
    if (volume_)
        Platform::UnlockVolume(volume_.Get());
    return volume_.Close();
}

bool ChdMSDDataFlash::CheckMedia()
{
    if (volume_ && !Platform::IsMediumPresent(volume_.Get()))
        volume_ = {};
    return static_cast<bool>(volume_);
}

uint32_t ChdMSDDataFlash::GetTransferUnit(uint16_t length)
{
    if (length % kFlashSectorSize == 0)
        return kFlashSectorSize;
    return length % kDiskSectorSize == 0 ? kDiskSectorSize : 0;
}

KOS::Result<ChdMSDDataFlash::Extent> ChdMSDDataFlash::SeekDiskSector(uint16_t page, uint16_t offset, uint16_t length)
{
    if (!CheckMedia())
        return Status::DeviceLost;
    const uint32_t unit = GetTransferUnit(length);
    if (page >= GetPageCount() || unit == 0 || length == 0)
        return Status::OutOfRange;
    const Extent extent{unit, length / unit};
    const uint32_t first = offset / unit;
    const uint32_t sectorsPerPage = GetSectorsPerPage();
    if (first + extent.diskSectors > sectorsPerPage)
        return Status::OutOfRange;

    const uint32_t position = (ramDiskSectors_ + page * sectorsPerPage + first) * kDiskSectorSize;
    if (position_ != position && !Platform::Seek(volume_.Get(), position)) {
        position_.reset();
        return Status::OutOfRange;
    }
    position_ = position;
    return extent;
}

bool ChdMSDDataFlash::Advance(const Extent& extent, uint32_t bytesMoved)
{
    if (bytesMoved != extent.VolumeBytes()) {
        position_.reset();
        return Finish(Status::TransferIncomplete);
    }
    *position_ += bytesMoved;
    return Finish(Status::Ok);
}

bool ChdMSDDataFlash::ReadPage(uint16_t page, uint16_t offset, uint8_t* destination, uint16_t length)
{
    Require(destination != nullptr);
    const KOS::Result<Extent> extent = SeekDiskSector(page, offset, length);
    if (!extent)
        return Finish(extent.Error());
    if (!Advance(*extent, Platform::Read(volume_.Get(), diskSectors_.data(), extent->VolumeBytes())))
        return false;
    for (uint32_t i = 0; i < extent->diskSectors; ++i)
        std::memcpy(destination + i * extent->unit, &diskSectors_[i * kDiskSectorSize], extent->unit);
    return true;
}

bool ChdMSDDataFlash::WritePage(uint16_t page, uint16_t offset, const uint8_t* source, uint16_t length)
{
    Require(source != nullptr);
    const KOS::Result<Extent> extent = SeekDiskSector(page, offset, length);
    if (!extent)
        return Finish(extent.Error());
    for (uint32_t i = 0; i < extent->diskSectors; ++i) {
        uint8_t* diskSector = &diskSectors_[i * kDiskSectorSize];
        std::memcpy(diskSector, source + i * extent->unit, extent->unit);
        std::memset(diskSector + extent->unit, kFill, kDiskSectorSize - extent->unit);
    }
    if (!Advance(*extent, Platform::Write(volume_.Get(), diskSectors_.data(), extent->VolumeBytes())))
        return false;
    Platform::Flush(volume_.Get());
    OnTransferComplete(Transfer());
    return true;
}

bool ChdMSDDataFlash::LoadPageToBuffer(uint16_t page)
{
    return ReadPage(page, 0, Buffer1().data(), WholePage());
}

bool ChdMSDDataFlash::ProgramBufferToPage(uint16_t page, uint16_t offset)
{
    return WritePage(page, offset, Buffer1().data(), WholePage());
}

} // namespace KME
