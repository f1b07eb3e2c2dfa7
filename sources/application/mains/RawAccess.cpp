// Beneath the file systems. A lost device is reported here, but closes nothing.

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/disk/IKDOSDisk.h"
#include "sources/application/mains/Interface.h"
#include "sources/application/mains/exporter.h"

#include <algorithm>
#include <cstdio>

namespace KDS {
namespace {

using KOS::IKDOSDisk;
using KOS::Result;
using KOS::Status;

using RawPage = std::span<uint8_t, IKDOSDisk::kRawPageSize>;
static_assert(IKDOSDisk::kRawPageSize == KDS_RAW_PAGE_SIZE);

constexpr size_t kDumpedBytes = 2;

// Only the low 8 bits of the first character count.
Result<IKDOSDisk*> FindDiskByName(const wchar_t* name)
{
    if (name == nullptr)
        return Status::BadArgument;
    IKDOSDisk* disk = KOS::CKDOS::Instance().FindDisk(static_cast<uint8_t>(name[0]));
    if (disk == nullptr)
        return Status::NotFound;
    return disk;
}

void DumpFirstBytes(DebugLine&& line, std::span<const uint8_t> bytes)
{
    for (const uint8_t byte : bytes.first(std::min(bytes.size(), kDumpedBytes))) {
        char text[sizeof " ff"];
        std::snprintf(text, sizeof text, " %x", byte);
        line.AppendText(text);
    }
}

struct RawTransfer {
    Status (IKDOSDisk::*operation)(uint16_t, RawPage);
    const char* name;
    TraceLine begins;
    TraceLine ends;
};

Status MoveRawPage(const RawTransfer& transfer, const wchar_t* name, uint32_t page, void* buffer)
{
    const Result<IKDOSDisk*> found = buffer == nullptr ? Status::BadArgument : FindDiskByName(name);
    KOS_TRY(found);
    IKDOSDisk& disk = **found;
    if (page >= disk.PageCount())
        return Status::OutOfRange;

    const RawPage bytes(static_cast<uint8_t*>(buffer), RawPage::extent);
    LocatedLine(transfer.begins).AppendLiteral(transfer.name).AppendUnsigned(page);
    const Status status = (disk.*transfer.operation)(static_cast<uint16_t>(page), bytes);
    DumpFirstBytes(LocatedLine(transfer.ends), bytes);
    return status;
}

} // namespace

Status DiskInfo(const wchar_t* name, uint32_t* pageCount, uint32_t* pageSize)
{
    const Result<IKDOSDisk*> disk = AnyNull(pageCount, pageSize) ? Status::BadArgument : FindDiskByName(name);
    KOS_TRY(disk);
    *pageCount = (*disk)->PageCount();
    *pageSize = (*disk)->PageSize();
    return Status::Ok;
}

Status PartitionInfo(const wchar_t* name, uint32_t* sectorCount, uint32_t* freeSectors)
{
    const Result<IKDOSDisk*> disk = AnyNull(sectorCount, freeSectors) ? Status::BadArgument : FindDiskByName(name);
    KOS_TRY(disk);
    // An empty name finds a disk of letter 0, and has no second character.
    const KOS::CKPartition* partition =
        name[0] == L'\0' ? nullptr : (*disk)->FindPartition(static_cast<uint8_t>(name[1]));
    if (partition == nullptr)
        return Status::NotFound;
    *sectorCount = partition->SectorCount();
    // The counts are loaded by the mount. One that failed may have left them half loaded, and one that was refused,
    // even for being read-only, never loaded them: a free count drawn from them would promise space that is not there.
    const Status error = partition->GetLastError();
    if (!partition->IsMounted() && error != Status::Ok) {
        *freeSectors = 0;
        return error;
    }
    *freeSectors = partition->FreeSectors();
    return Status::Ok;
}

Status FirstRawPageNumber(const wchar_t* name, uint32_t* page)
{
    const Result<IKDOSDisk*> found = page == nullptr ? Status::BadArgument : FindDiskByName(name);
    KOS_TRY(found);
    IKDOSDisk& disk = **found;
    const uint32_t end = disk.EndOfPartitions();
    if (end == IKDOSDisk::kMissingPartition || end / disk.SectorsPerPage() >= disk.PageCount())
        return Status::NotFound;
    *page = end / disk.SectorsPerPage();
    return Status::Ok;
}

Status ReadRawBlock(const wchar_t* name, uint32_t page, void* buffer, uint32_t length)
{
    const Result<IKDOSDisk*> found = buffer == nullptr && length != 0 ? Status::BadArgument : FindDiskByName(name);
    KOS_TRY(found);
    IKDOSDisk& disk = **found;
    if (length > disk.PageSize() || page >= disk.PageCount())
        return Status::OutOfRange;
    // A page's payloads are fewer bytes than the page, so a block can reach into the next one.
    if (length > (disk.PageCount() - page) * disk.SectorsPerPage() * KOS::kPayloadSize)
        return Status::OutOfRange;

    const std::span bytes(static_cast<uint8_t*>(buffer), length);
    DebugLine().AppendLiteral("readRawPage").AppendUnsigned(page).AppendUnsigned(length);
    const Status status = disk.ReadSectorPayloads(static_cast<uint16_t>(page * disk.SectorsPerPage()), bytes);
    DumpFirstBytes(DebugLine(), bytes);
    return status;
}

Status ReadRawPage(const wchar_t* name, uint32_t page, void* buffer)
{
    return MoveRawPage({&IKDOSDisk::ReadRawPage, "readRawPage", TraceLine::RawReadBegins, TraceLine::RawReadEnds}, name,
                       page, buffer);
}

Status WriteRawPage(const wchar_t* name, uint32_t page, void* buffer)
{
    return MoveRawPage({&IKDOSDisk::WriteRawPage, "writeRawPage", TraceLine::RawWriteBegins, TraceLine::RawWriteEnds},
                       name, page, buffer);
}

} // namespace KDS
