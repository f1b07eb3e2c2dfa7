#include "filesystem/drivers/v1/CKFileSystemDataFlashV1.h"

namespace KOS {
namespace {

// Some steps have a status of their own for a sector that fails its checksum.
Status IfUnreadable(const CKPartition& partition, Status status, Status instead)
{
    return status == Status::DeviceLost && partition.GetLastError() == Status::ChecksumMismatch ? instead : status;
}

// Listing a new cluster reports the disk's own reason for a failed read, and a broken chain as a bad argument.
Status AsAppendStatus(const CKPartition& partition, Status status)
{
    if (status == Status::DeviceLost && partition.GetLastError() != Status::Ok)
        return partition.GetLastError();
    return status == Status::Inconsistent ? Status::BadArgument : status;
}

bool IsTransferPossible(const CKPartition& partition, const CKDiskObject& object, const void* bytes, uint32_t length)
{
    return object.IsOpen() && object.Descriptor()->info.kind == EntryKind::File && partition.IsMounted() &&
           bytes != nullptr && length != 0;
}

} // namespace

Status CKFileSystemDataFlashV1::Read(CKPartition& partition, CKDiskObject& object, uint8_t* buffer, uint32_t length)
{
    if (!IsTransferPossible(partition, object, buffer, length))
        return SetLastError(Status::BadArgument);
    return SetLastError(ReadObject(partition, object, {buffer, length}));
}

Status CKFileSystemDataFlashV1::ReadObject(CKPartition& partition, CKDiskObject& object, std::span<uint8_t> buffer)
{
    const EntryInfo& info = object.Descriptor()->info;
    if (buffer.size() > info.Size())
        return Status::BadArgument;
    if ((info.attributes & kAttributeRead) == 0)
        return Status::AccessDenied;
    Result<FilePosition> file = LoadPosition(partition, object);
    KOS_TRY(IfUnreadable(partition, file.Error(), Status::Inconsistent));
    if (buffer.size() > file->size - file->cursor.position)
        return Status::BadArgument;

    while (!buffer.empty()) {
        const uint32_t chunk = file->ReadChunk(static_cast<uint32_t>(buffer.size()));
        KOS_TRY(ReadAtCursor(partition, *file, buffer.first(chunk)));
        const Status moved = MoveCursor(partition, *file, file->cursor.position + chunk);
        KOS_TRY(IfUnreadable(partition, moved, Status::Inconsistent));
        StorePosition(object, *file);
        buffer = buffer.subspan(chunk);
    }
    return Status::Ok;
}

Status CKFileSystemDataFlashV1::ChangeFile(CKPartition& partition, CKDiskObject& object,
                                           const std::function<Status(FilePosition&)>& change)
{
    if ((object.Descriptor()->info.attributes & kAttributeWrite) == 0)
        return Status::AccessDenied;
    KOS_TRY(partition.CheckAccess(AccessMode::Write));
    Result<FilePosition> file = LoadPosition(partition, object);
    KOS_TRY(file);
    return Transact(partition, 0, [&] {
        const Status status = change(*file);
        StorePosition(object, *file);
        return status;
    });
}

Status CKFileSystemDataFlashV1::Write(CKPartition& partition, CKDiskObject& object, const uint8_t* data,
                                      uint32_t length)
{
    if (!IsTransferPossible(partition, object, data, length))
        return SetLastError(Status::BadArgument);
    return SetLastError(ChangeFile(partition, object, [&](FilePosition& file) {
        KOS_TRY(WriteBytes(partition, file, {data, length}));
        return StampEntry(partition, file.address);
    }));
}

Status CKFileSystemDataFlashV1::Grow(CKPartition& partition, FilePosition& file, uint32_t bytes)
{
    if (file.AtClusterBoundary())
        KOS_TRY(AddCluster(partition, file));
    file.size += bytes;
    return WriteEntrySize(partition, file);
}

// A file's first index entry is taken before its cluster, the later ones after. With no roll-back to do it, the first
// of the two is given back here when there is no room for the second.
Status CKFileSystemDataFlashV1::AddCluster(CKPartition& partition, FilePosition& file)
{
    const auto append = [&](SlotAddress cluster, SlotAddress newIndexEntry) {
        return AsAppendStatus(partition, AppendCluster(partition, file, cluster, newIndexEntry));
    };
    const SectorType firstType = file.IsEmpty() ? SectorType::Index : SectorType::Data;
    const Result<SlotAddress> first = AllocateSlot(partition, firstType);
    KOS_TRY(first);
    if (!file.AtIndexBoundary())
        return append(*first, kNoLink);

    const Result<SlotAddress> second = AllocateSlot(partition, file.IsEmpty() ? SectorType::Data : SectorType::Index);
    if (!second) {
        // The failed allocation is the answer; a slot that does not go back is only space lost.
        (void)FreeSlot(partition, *first, firstType);
        return second.Error();
    }
    return file.IsEmpty() ? append(*second, *first) : append(*first, *second);
}

Status CKFileSystemDataFlashV1::Truncate(CKPartition& partition, CKDiskObject& object, uint32_t size)
{
    return SetLastError(TruncateObject(partition, object, size));
}

Status CKFileSystemDataFlashV1::TruncateObject(CKPartition& partition, CKDiskObject& object, uint32_t size)
{
    const Result<EntryInfo> info = OpenRecord(partition, object);
    KOS_TRY(info);
    if (info->kind != EntryKind::File)
        return Status::NotAFile;
    return ChangeFile(partition, object,
                      [&](FilePosition& file) { return size < file.size ? CutTo(partition, file, size) : Status::Ok; });
}

Status CKFileSystemDataFlashV1::CutTo(CKPartition& partition, FilePosition& file, uint32_t size)
{
    KOS_TRY(MoveCursor(partition, file, file.size));
    while (file.size > size) {
        // The size follows each step, also one that failed, so that it never promises a cluster that is gone.
        const Status step = IfUnreadable(partition, Shrink(partition, file, size), Status::NoMemory);
        const Status stored = IfUnreadable(partition, WriteEntrySize(partition, file), Status::NoMemory);
        KOS_TRY(step);
        KOS_TRY(stored);
    }
    return StampEntry(partition, file.address);
}

Status CKFileSystemDataFlashV1::CheckFileChain(CKPartition& partition, CKDiskObject& object)
{
    const Status status = ReadWholeChain(partition, object);
    return SetLastError(status == Status::Inconsistent ? Status::BadArgument : status);
}

Status CKFileSystemDataFlashV1::ReadWholeChain(CKPartition& partition, const CKDiskObject& object)
{
    KOS_TRY(OpenRecord(partition, object));
    const SlotAddress address = object.Descriptor()->address;
    HeldSector sector = ReadTyped(partition, address, SectorType::Directory);
    KOS_TRY(sector);
    const EntryInfo info = sector.Entry(address.Slot()).Info();
    ReleaseSector(partition, std::move(sector));
    if (info.kind != EntryKind::File)
        return Status::NotAFile;

    Result<FilePosition> file = StartOfFile(partition, address, info.Size());
    KOS_TRY(file);
    while (!file->AtEnd()) {
        KOS_TRY(ReadLogicalSector(partition, file->cursor.cluster.Sector()));
        KOS_TRY(MoveCursor(partition, *file, file->cursor.position + file->ReadChunk(file->clusterSize)));
    }
    return Status::Ok;
}

} // namespace KOS
