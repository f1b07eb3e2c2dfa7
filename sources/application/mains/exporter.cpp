// The boundary to the host: the C functions that KymraDiskServices.def exports, and that no exception passes.

#include "sources/application/mains/exporter.h"

#include <type_traits>

namespace {

// Running out of memory is the only exception that can come up. It answers its status, false or 0.
template <class Value, class... Arguments>
auto Guarded(Value (*operation)(Arguments...), Arguments... arguments) noexcept
{
    constexpr bool kIsStatus = std::is_same_v<Value, KOS::Status>;
    using Answer = std::conditional_t<kIsStatus, KdsStatus, Value>;
    try {
        return static_cast<Answer>(operation(arguments...));
    } catch (...) {
        return static_cast<Answer>(kIsStatus ? KDS_NO_MEMORY : 0);
    }
}

} // namespace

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
