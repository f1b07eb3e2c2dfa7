// Reading, writing and truncating inside transactions, and the estimates of the space that takes.

#include "filesystem/drivers/common/CKMappedFileSystem.h"

namespace KOS {
namespace {

// Moves a file's bytes between the caller's buffer and the mapped sectors, and cuts files short.
// Read, Write and Truncate record the status of an inner method, which loads a FilePosition from
// the object, works on that copy and hands it back through StorePosition. Writes and cuts compare
// an estimate with the free space before they start a transaction, whose steps finish in
// FinishChange. SectorsNeeded and BytesStorable are the same estimate solved in opposite
// directions, so a change to one must be matched in the other.
constexpr uint32_t kClustersPerIndexSector = kClustersPerIndexEntry * kSlotsPerSector;
constexpr uint32_t kSlackSectors = 8;

// Every sector touched may need a copy and a map entry.
uint32_t SectorsNeededForData(uint32_t reserved, uint32_t dataSectors)
{
    // Without data this still gives 2 touched sectors, so a change of the entry alone is counted
    // as reserved / 2 + 4 + 1 + 8.
    const uint32_t touched = dataSectors + DivideRoundingUp(dataSectors, kClustersPerIndexSector) + 2;
    return reserved / 2 + 2 * touched + DivideRoundingUp(touched, CKMappedFileSystem::kEntriesPerMapSector) +
           kSlackSectors;
}

} // namespace

uint32_t CKMappedFileSystem::SectorsNeeded(uint32_t reserved, uint32_t bytes)
{
    return SectorsNeededForData(reserved, DivideRoundingUp(bytes, kPayloadSize));
}

uint32_t CKMappedFileSystem::SectorsNeededForBuffers(uint32_t reserved, std::span<const WriteRequest> pieces)
{
    // More than a partition can have is as good as any larger sum, and cannot wrap.
    uint32_t dataSectors = 0;
    // Each piece is rounded up by itself: two pieces of one byte count as two sectors, not one.
    for (const WriteRequest& piece : pieces)
        dataSectors = std::min(dataSectors + DivideRoundingUp(piece.length, kPayloadSize), 0x10000U);
    return SectorsNeededForData(reserved, dataSectors);
}

uint32_t CKMappedFileSystem::BytesStorable(uint32_t reserved, uint32_t sectors) const
{
    // Solves 2 * touched + touched / 128, rounded up, for the largest touched that fits, taking
    // 128 entries to a map sector. With 20 sectors left after the subtractions this gives 9, which
    // needs 18 + 1 = 19; 10 would need 20 + 1 = 21.
    const uint32_t touched = ((sectors - reserved / 2 - kSlackSectors) * 128 - 127) / 257;
    // Takes off the 2 fixed sectors and the rounding up of the index sectors, then splits the rest
    // between data and index.
    return ((touched - 3) * kClustersPerIndexSector + 1) / (kClustersPerIndexSector + 1) * kPayloadSize;
}

uint32_t CKMappedFileSystem::BytesDroppable(const CKPartition& partition) const
{
    // The slack added here cancels what BytesStorable subtracts, so a cut may use sectors that a
    // write must leave free.
    return BytesStorable(MappedState(partition).reservedSectors, partition.FreeSectors() + kSlackSectors);
}

Status CKMappedFileSystem::Read(CKPartition& partition, CKDiskObject& object, uint8_t* buffer, uint32_t length)
{
    Require(buffer != nullptr || length == 0);
    return SetLastError(ReadObject(partition, object, {buffer, length}));
}

Status CKMappedFileSystem::ReadObject(CKPartition& partition, CKDiskObject& object, std::span<uint8_t> buffer)
{
    const Result<EntryInfo> info = OpenRecord(partition, object);
    KOS_TRY(info);
    if (info->kind != EntryKind::File)
        return Status::NotAFile;
    KOS_TRY(partition.CheckAccess(AccessMode::Read));
    if ((info->attributes & kAttributeRead) == 0)
        return Status::AccessDenied;
    Result<FilePosition> file = LoadPosition(partition, object);
    KOS_TRY(file);
    const auto total = static_cast<uint32_t>(buffer.size());
    // A read past the end fails whole, before a byte is copied. Subtracting the position avoids
    // the overflow that position + total could have.
    if (total > file->size - file->cursor.position)
        return Status::BeyondEnd;

    const auto readAll = [&] {
        for (uint32_t done = 0; done < total;) {
            const uint32_t chunk = file->ReadChunk(total - done);
            KOS_TRY(ReadAtCursor(partition, *file, buffer.subspan(done, chunk)));
            done += chunk;
            ReportRead(done, total);
            KOS_TRY(MoveCursor(partition, *file, file->cursor.position + chunk));
        }
        return Status::Ok;
    };
    const Status status = readAll();
    // Also after a failure, so the object keeps the place that the finished chunks reached.
    StorePosition(object, *file);
    return status;
}

Result<FilePosition> CKMappedFileSystem::BeginWrite(CKPartition& partition, const CKDiskObject& object)
{
    const Result<EntryInfo> info = OpenRecord(partition, object);
    KOS_TRY(info);
    if (info->kind != EntryKind::File)
        return Status::NotAFile;
    // Tested before the partition's access, the reverse of ReadObject, so when both refuse, the
    // file's attribute decides the error.
    if ((info->attributes & kAttributeWrite) == 0)
        return Status::AccessDenied;
    KOS_TRY(partition.CheckAccess(AccessMode::Write));
    return LoadPosition(partition, object);
}

Status CKMappedFileSystem::Write(CKPartition& partition, CKDiskObject& object, const uint8_t* data, uint32_t length)
{
    Require(data != nullptr || length == 0);
    return SetLastError(WriteObject(partition, object, {data, length}));
}

Status CKMappedFileSystem::WriteObject(CKPartition& partition, CKDiskObject& object, std::span<const uint8_t> data)
{
    Result<FilePosition> file = BeginWrite(partition, object);
    const auto length = static_cast<uint32_t>(data.size());
    // Damage met while opening does not end the write: the data goes to ReplaceContents instead.
    // Any other error returns below.
    if (file.Error() == Status::ChecksumMismatch) {
        KOS_TRY(CheckRoom(partition, SectorsNeeded(MappedState(partition).reservedSectors, length)));
        return ReplaceContents(partition, object, data);
    }
    KOS_TRY(file);
    KOS_TRY(CheckRoom(partition, SectorsNeeded(MappedState(partition).reservedSectors, length)));
    KOS_TRY(WriteInTransaction(partition, *file, data));
    // Reached only on success; after a failed write the object keeps its old position.
    StorePosition(object, *file);
    return Status::Ok;
}

Status CKMappedFileSystem::WriteInTransaction(CKPartition& partition, FilePosition& file, std::span<const uint8_t> data)
{
    const uint32_t needed = SectorsNeeded(MappedState(partition).reservedSectors, static_cast<uint32_t>(data.size()));
    // sizeBefore is copied when the lambda is made, before WriteBytes can change file.size; read
    // afterwards, it would hide the growth from FinishChange.
    return Transact(partition, needed, [&, sizeBefore = file.size] {
        KOS_TRY(WriteBytes(partition, file, data));
        return FinishChange(partition, file, sizeBefore);
    });
}

Status CKMappedFileSystem::FinishChange(CKPartition& partition, const FilePosition& file, uint32_t sizeBefore)
{
    // An overwrite within the old size skips this write, but the entry is stamped either way.
    if (file.size != sizeBefore)
        KOS_TRY(WriteEntrySize(partition, file));
    return StampEntry(partition, file.address);
}

Status CKMappedFileSystem::Truncate(CKPartition& partition, CKDiskObject& object, uint32_t size)
{
    return SetLastError(TruncateObject(partition, object, size));
}

Status CKMappedFileSystem::TruncateObject(CKPartition& partition, CKDiskObject& object, uint32_t size)
{
    Result<FilePosition> file = BeginWrite(partition, object);
    KOS_TRY(file);
    // The cursor goes to the end and is stored before the sizes are compared, so a call that cuts
    // nothing still moves it. A larger size never lengthens the file.
    KOS_TRY(MoveCursor(partition, *file, file->size));
    StorePosition(object, *file);
    if (size >= file->size)
        return Status::Ok;
    if (BytesDroppable(partition) < file->size - size)
        return Status::NoSpace;

    KOS_TRY(TruncateInTransaction(partition, *file, size));
    StorePosition(object, *file);
    return Status::Ok;
}

Status CKMappedFileSystem::TruncateInTransaction(CKPartition& partition, FilePosition& file, uint32_t size)
{
    // Each slot freed can cost a copy of its sector and of both its neighbours in the list.
    const uint32_t clusters = DivideRoundingUp(file.size - size, file.clusterSize);
    // Index entries are freed along with the clusters: cutting a single byte counts 1 + 1 = 2
    // slots, hence 6 sectors plus those for the entry.
    const uint32_t slots = clusters + DivideRoundingUp(clusters, kClustersPerIndexEntry);
    // The steps change this copy, so a failed transaction leaves the caller's size and cursor as
    // they were.
    FilePosition shortened = file;
    KOS_TRY(Transact(partition, 3 * slots + kSectorsForEntryChange, [&] { return CutTo(partition, shortened, size); }));
    file = shortened;
    return Status::Ok;
}

Status CKMappedFileSystem::CutTo(CKPartition& partition, FilePosition& file, uint32_t size)
{
    const uint32_t sizeBefore = file.size;
    // The loop ends only if each successful Shrink lowers file.size. An error leaves before the
    // entry is changed, and Transact gets it.
    while (file.size > size)
        KOS_TRY(Shrink(partition, file, size));
    return FinishChange(partition, file, sizeBefore);
}

} // namespace KOS
