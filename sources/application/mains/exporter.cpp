// The boundary to the host: the C functions that KymraDiskServices.def exports, and that no exception passes.

#include "sources/application/mains/exporter.h"

#include <type_traits>

namespace {

using KOS::Status;

// Each value of the header is the library's status of that meaning.
static_assert(KDS_OK == static_cast<KdsStatus>(Status::Ok));
static_assert(KDS_BUSY == static_cast<KdsStatus>(Status::Busy));
static_assert(KDS_BAD_ARGUMENT == static_cast<KdsStatus>(Status::BadArgument));
static_assert(KDS_NOT_FOUND == static_cast<KdsStatus>(Status::NotFound));
static_assert(KDS_EXISTS == static_cast<KdsStatus>(Status::Exists));
static_assert(KDS_READ_ONLY == static_cast<KdsStatus>(Status::ReadOnly));
static_assert(KDS_OUT_OF_RANGE == static_cast<KdsStatus>(Status::OutOfRange));
static_assert(KDS_NOT_A_FILE == static_cast<KdsStatus>(Status::NotAFile));
static_assert(KDS_NOT_A_DIRECTORY == static_cast<KdsStatus>(Status::NotADirectory));
static_assert(KDS_CHECKSUM_MISMATCH == static_cast<KdsStatus>(Status::ChecksumMismatch));
static_assert(KDS_INCONSISTENT == static_cast<KdsStatus>(Status::Inconsistent));
static_assert(KDS_NO_MEMORY == static_cast<KdsStatus>(Status::NoMemory));
static_assert(KDS_NOT_SUPPORTED == static_cast<KdsStatus>(Status::NotSupported));
static_assert(KDS_DEVICE_LOST == static_cast<KdsStatus>(Status::DeviceLost));
static_assert(KDS_NO_SPACE == static_cast<KdsStatus>(Status::NoSpace));
static_assert(KDS_NOT_OPEN == static_cast<KdsStatus>(Status::NotOpen));
static_assert(KDS_BEYOND_END == static_cast<KdsStatus>(Status::BeyondEnd));
static_assert(KDS_NOT_EMPTY == static_cast<KdsStatus>(Status::NotEmpty));
static_assert(KDS_ACCESS_DENIED == static_cast<KdsStatus>(Status::AccessDenied));

// Running out of memory is the only exception that can come up. It answers its status, false or 0.
template <class Value, class... Arguments>
auto Guarded(Value (*operation)(Arguments...), Arguments... arguments) noexcept
{
    constexpr bool kIsStatus = std::is_same_v<Value, KOS::Status>;
    using Answer = std::conditional_t<kIsStatus, KdsStatus, Value>;
    try {
        if constexpr (kIsStatus)
            return KDS::ToHostStatus(operation(arguments...));
        else
            return operation(arguments...);
    } catch (...) {
        return static_cast<Answer>(kIsStatus ? KDS_NO_MEMORY : 0);
    }
}

} // namespace

KdsStatus KDS::ToHostStatus(Status status)
{
    switch (status) {
    case Status::Ok:
    case Status::Busy:
    case Status::BadArgument:
    case Status::NotFound:
    case Status::Exists:
    case Status::ReadOnly:
    case Status::OutOfRange:
    case Status::NotAFile:
    case Status::NotADirectory:
    case Status::ChecksumMismatch:
    case Status::Inconsistent:
    case Status::NoMemory:
    case Status::NotSupported:
    case Status::DeviceLost:
    case Status::NoSpace:
    case Status::NotOpen:
    case Status::BeyondEnd:
    case Status::NotEmpty:
    case Status::AccessDenied:
        return static_cast<KdsStatus>(status);
    default:
        return KDS_INCONSISTENT;
    }
}

uint32_t KDS_CALL kdsGetMeterCount()
{
    return Guarded(KDS::GetMeterCount);
}

bool KDS_CALL kdsGetMeterDescription(uint32_t index, wchar_t vendor[KDS_VENDOR_WIDTH],
                                     wchar_t product[KDS_PRODUCT_WIDTH], wchar_t revision[KDS_REVISION_WIDTH],
                                     wchar_t serial[KDS_SERIAL_WIDTH], uint16_t* vendorId, uint16_t* productId,
                                     uint8_t* driveCount, wchar_t drives[KDS_MAX_DRIVES])
{
    return Guarded(KDS::GetMeterDescription, index, vendor, product, revision, serial, vendorId, productId, driveCount,
                   drives);
}

bool KDS_CALL kdsOpen(const wchar_t* path)
{
    return path != nullptr && kdsOpenFile(path, path[0]);
}

bool KDS_CALL kdsOpenFile(const wchar_t* path, wchar_t letter)
{
    return Guarded(KDS::OpenMeter, path, letter);
}

bool KDS_CALL kdsClose()
{
    return Guarded(KDS::CloseMeter);
}

int32_t KDS_CALL kdsMultiply3(int32_t x)
{
    return Guarded(KDS::Multiply3, x);
}

void KDS_CALL kdsSetProgressCallback(KdsProgressCallback callback)
{
    KDS::SetProgressCallback(callback);
}

KdsStatus KDS_CALL kdsGetEntry(const wchar_t* path, wchar_t name[KDS_NAME_WIDTH], uint8_t* kind, uint8_t* attributes,
                               uint32_t* size)
{
    return Guarded(KDS::GetEntry, path, name, kind, attributes, size);
}

KdsStatus KDS_CALL kdsReadEntry(const wchar_t* path, void* buffer, uint32_t offset, uint32_t size)
{
    return Guarded(KDS::ReadEntry, path, buffer, offset, size);
}

KdsStatus KDS_CALL kdsWriteEntry(const wchar_t* path, const void* data, uint32_t size)
{
    return Guarded(KDS::WriteEntry, path, data, size);
}

KdsStatus KDS_CALL kdsCreateEntry(const wchar_t* path)
{
    return Guarded(KDS::CreateEntry, path);
}

KdsStatus KDS_CALL kdsRemoveEntry(const wchar_t* path)
{
    return Guarded(KDS::RemoveEntry, path);
}

KdsStatus KDS_CALL kdsRenameEntry(const wchar_t* path, const wchar_t* newName)
{
    return Guarded(KDS::RenameEntry, path, newName);
}

KdsStatus KDS_CALL kdsSwapEntries(const wchar_t* pathA, const wchar_t* pathB)
{
    return Guarded(KDS::SwapEntries, pathA, pathB);
}

KdsStatus KDS_CALL kdsDiskInfo(const wchar_t* name, uint32_t* pageCount, uint32_t* pageSize)
{
    return Guarded(KDS::DiskInfo, name, pageCount, pageSize);
}

KdsStatus KDS_CALL kdsPartitionInfo(const wchar_t* name, uint32_t* sectorCount, uint32_t* freeSectors)
{
    return Guarded(KDS::PartitionInfo, name, sectorCount, freeSectors);
}

KdsStatus KDS_CALL kdsFirstRawPageNumber(const wchar_t* name, uint32_t* page)
{
    return Guarded(KDS::FirstRawPageNumber, name, page);
}

KdsStatus KDS_CALL kdsReadRawBlock(const wchar_t* name, uint32_t page, void* buffer, uint32_t length)
{
    return Guarded(KDS::ReadRawBlock, name, page, buffer, length);
}

KdsStatus KDS_CALL kdsReadRawPage(const wchar_t* name, uint32_t page, void* buffer)
{
    return Guarded(KDS::ReadRawPage, name, page, buffer);
}

KdsStatus KDS_CALL kdsWriteRawPage(const wchar_t* name, uint32_t page, void* buffer)
{
    return Guarded(KDS::WriteRawPage, name, page, buffer);
}

bool KDS_CALL kdsDownload(const wchar_t* drive, const void* image, uint32_t /*ignored*/)
{
    return Guarded(KDS::Download, drive, image);
}

bool KDS_CALL kdsUpload(const wchar_t* drive, void* image, uint32_t* size)
{
    return Guarded(KDS::Upload, drive, image, size);
}
