#pragma once

#include "filesystem/Status.h"
#include "include/KymraDiskServices.h"

#include <cstddef>
#include <cstdint>

// What the exported functions do. exporter.cpp puts them behind the C interface of include/KymraDiskServices.h, where
// their contracts are. Unlike that interface, these throw when memory runs out.
namespace KDS {

// exporter.cpp

// The status that a host receives. The header lists the statuses that it may: any other one names a recovery that has
// not come to rest, which to a host is a damaged partition.
KdsStatus ToHostStatus(KOS::Status status);

// Discovery.cpp

inline constexpr size_t kVendorWidth = KDS_VENDOR_WIDTH;
inline constexpr size_t kProductWidth = KDS_PRODUCT_WIDTH;
inline constexpr size_t kRevisionWidth = KDS_REVISION_WIDTH;
inline constexpr size_t kSerialWidth = KDS_SERIAL_WIDTH;
inline constexpr size_t kDrivesWidth = KDS_MAX_DRIVES;

uint32_t GetMeterCount();
// The texts are fields of the widths above, and one that is full has no terminator.
bool GetMeterDescription(uint32_t index, wchar_t* vendor, wchar_t* product, wchar_t* revision, wchar_t* serial,
                         uint16_t* vendorId, uint16_t* productId, uint8_t* driveCount, wchar_t* drives);

// OpenMeter.cpp

bool OpenMeter(const wchar_t* path, wchar_t letter);
bool CloseMeter();
int32_t Multiply3(int32_t x);

// Progress.cpp

void SetProgressCallback(KdsProgressCallback callback);

// Entries.cpp

KOS::Status GetEntry(const wchar_t* path, wchar_t* name, uint8_t* kind, uint8_t* attributes, uint32_t* size);
KOS::Status ReadEntry(const wchar_t* path, void* buffer, uint32_t offset, uint32_t size);
KOS::Status WriteEntry(const wchar_t* path, const void* data, uint32_t size);
KOS::Status CreateEntry(const wchar_t* path);
KOS::Status RemoveEntry(const wchar_t* path);
KOS::Status RenameEntry(const wchar_t* path, const wchar_t* newName);
KOS::Status SwapEntries(const wchar_t* pathA, const wchar_t* pathB);

// RawAccess.cpp

KOS::Status DiskInfo(const wchar_t* name, uint32_t* pageCount, uint32_t* pageSize);
KOS::Status PartitionInfo(const wchar_t* name, uint32_t* sectorCount, uint32_t* freeSectors);
KOS::Status FirstRawPageNumber(const wchar_t* name, uint32_t* page);
KOS::Status ReadRawBlock(const wchar_t* name, uint32_t page, void* buffer, uint32_t length);
KOS::Status ReadRawPage(const wchar_t* name, uint32_t page, void* buffer);
KOS::Status WriteRawPage(const wchar_t* name, uint32_t page, void* buffer);

// ImageTransfer.cpp

bool Download(const wchar_t* drive, const void* image);
bool Upload(const wchar_t* drive, void* image, uint32_t* size);

} // namespace KDS
