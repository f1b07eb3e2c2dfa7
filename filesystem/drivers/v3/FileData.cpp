// Writing with progress, and writing several pieces at once.

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

namespace KOS {
namespace {

// A third for copying the data, and a third for each of the commit's two flushes.
constexpr uint8_t kProgressPerPhase = 33;

// The estimate of a write takes its clusters to lie side by side. Small ones can each lie in a sector of their own.
uint32_t SectorsIfScattered(uint32_t clusterSize, uint32_t bytes)
{
    const uint32_t clusters = DivideRoundingUp(bytes, clusterSize) + 1;
    return clusterSize == kPayloadSize ? 0 : clusters + DivideRoundingUp(clusters, kClustersPerIndexEntry);
}

} // namespace

Status CKFileSystemDataFlashV3::WriteInTransaction(CKPartition& partition, FilePosition& file,
                                                   std::span<const uint8_t> data)
{
    return WriteWithProgress(partition, file, data, kNoLink);
}

Status CKFileSystemDataFlashV3::WriteWithProgress(CKPartition& partition, FilePosition& file,
                                                  std::span<const uint8_t> data, SlotAddress replacedChain)
{
    const auto total = static_cast<uint32_t>(data.size());
    const uint32_t sectors =
        SectorsNeeded(StateOf(partition).reservedSectors, total) + SectorsIfScattered(file.clusterSize, total);
    const auto report = [&](uint32_t done) { Report(static_cast<uint8_t>(Scale(done, total, kProgressPerPhase))); };

    // A replaced chain is released by the commit, as that of a removed file.
    const TransactionPlan plan{sectors, replacedChain, Relay{.span = kProgressPerPhase, .skippedFlushes = 0}};
    KOS_TRY(RunTransaction(partition, plan, [&, sizeBefore = file.size] {
        if (replacedChain != kNoLink) {
            KOS_TRY(UpdateEntry(partition, file.address, [](DirectoryEntry entry) { entry.SetChildLink(kNoLink); }));
            file.size = 0;
        }
        KOS_TRY(WriteBytes(partition, file, data, report));
        return FinishChange(partition, file, sizeBefore);
    }));
    Report(100);
    return Status::Ok;
}

// Its index entries cannot say where its clusters lie, so all of it goes to a new chain.
Status CKFileSystemDataFlashV3::ReplaceContents(CKPartition& partition, CKDiskObject& object,
                                                std::span<const uint8_t> data)
{
    const Result<EntryInfo> info = OpenRecord(partition, object);
    KOS_TRY(info);
    if (object.Cursor().position != 0 || data.size() < info->Size())
        return Status::ChecksumMismatch;
    const SlotAddress address = object.Descriptor()->address;
    HeldSector directory = ReadTyped(partition, address, SectorType::Directory);
    KOS_TRY(directory);
    const SlotAddress chain = directory.Entry(address.Slot()).ChildLink();
    ReleaseSector(partition, std::move(directory));
    if (chain == kNoLink)
        return Status::Inconsistent;

    FilePosition file{address, info->Size(), partition.Descriptor().ClusterSize(), {.entry = address}};
    KOS_TRY(WriteWithProgress(partition, file, data, chain));
    StorePosition(object, file);
    return Status::Ok;
}

Status CKFileSystemDataFlashV3::WriteBuffers(CKPartition& partition, CKDiskObject& object,
                                             std::span<const WriteRequest> pieces)
{
    return SetLastError(WritePieces(partition, object, pieces));
}

Status CKFileSystemDataFlashV3::WritePieces(CKPartition& partition, CKDiskObject& object,
                                            std::span<const WriteRequest> pieces)
{
    Result<FilePosition> file = BeginWrite(partition, object);
    KOS_TRY(file);
    uint32_t sectors = SectorsNeededForBuffers(StateOf(partition).reservedSectors, pieces);
    KOS_TRY(CheckRoom(partition, sectors));

    // A piece may start where an earlier one has extended the file to, but not beyond.
    uint32_t size = file->size;
    for (const WriteRequest& piece : pieces) {
        Require(piece.data != nullptr || piece.length == 0);
        if (piece.position > size)
            return Status::BeyondEnd;
        size = std::max(size, piece.position + piece.length);
        sectors += SectorsIfScattered(file->clusterSize, piece.length);
    }

    KOS_TRY(Transact(partition, sectors, [&, sizeBefore = file->size] {
        for (const WriteRequest& piece : pieces) {
            KOS_TRY(MoveCursor(partition, *file, piece.position));
            KOS_TRY(WriteBytes(partition, *file, {piece.data, piece.length}));
        }
        return FinishChange(partition, *file, sizeBefore);
    }));
    StorePosition(object, *file);
    return Status::Ok;
}

} // namespace KOS
