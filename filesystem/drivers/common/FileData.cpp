// A file's cursor, and the steps that reads, writes and truncations are made of.

#include "filesystem/drivers/common/CKFileSystemDataFlash.h"

#include <algorithm>

namespace KOS {

uint32_t CKFileSystemDataFlash::Tell(CKPartition& /*partition*/, const CKDiskObject& object) const
{
    return object.Cursor().position;
}

Result<EntryInfo> CKFileSystemDataFlash::OpenRecord(CKPartition& partition, const CKDiskObject& object)
{
    if (!object.IsOpen())
        return Status::NotOpen;
    // Settle comes before the info is copied, so the caller gets the record as it stands
    // afterwards. The check above has to come first, as an object that is not open has no
    // descriptor to read.
    KOS_TRY(Settle(partition));
    return object.Descriptor()->info;
}

Result<FilePosition> CKFileSystemDataFlash::StartOfFile(CKPartition& partition, SlotAddress entry, uint32_t size)
{
    // An empty file has no index entry, so its cursor names the directory entry instead.
    // UnlinkIndexEntry brings the cursor back to this same state when a file is cut to nothing.
    FilePosition file{entry, size, partition.Descriptor().ClusterSize(), {.entry = entry}};
    if (file.IsEmpty())
        return file;

    HeldSector directory = ReadTyped(partition, entry, SectorType::Directory);
    KOS_TRY(directory);
    file.cursor.entry = directory.Entry(entry.Slot()).ChildLink();
    ReleaseSector(partition, std::move(directory));

    const HeldSector index = ReadTyped(partition, file.cursor.entry, SectorType::Index);
    KOS_TRY(index);
    const IndexEntry first = index.Index(file.cursor.entry.Slot());
    file.cursor.cluster = first.GetCluster(0);
    // The first index entry of a file that is not empty has nothing before it and lists at least
    // one cluster. Anything else means that the child link or the index is wrong.
    if (first.Previous() != kNoLink || file.cursor.cluster == kNoLink)
        return Status::Inconsistent;
    return file;
}

Result<FilePosition> CKFileSystemDataFlash::LoadPosition(CKPartition& partition, const CKDiskObject& object)
{
    const ObjectDescriptor& descriptor = *object.Descriptor();
    const uint32_t size = descriptor.info.Size();
    // Equal revisions mean that the size has not changed since the cursor was stored, so its index
    // entry and cluster can be used without reading anything.
    if (object.Cursor().revision == descriptor.revision)
        return FilePosition{descriptor.address, size, partition.Descriptor().ClusterSize(), object.Cursor()};

    // Another object, or a failure, has changed the file since this cursor was placed.
    Result<FilePosition> file = StartOfFile(partition, descriptor.address, size);
    KOS_TRY(file);
    // The position is kept but the way to it is walked again from the start. If the file has
    // become shorter, the cursor goes to its end: a cursor at 5000 in a file now of 3000 bytes
    // lands on 3000.
    KOS_TRY(MoveCursor(partition, *file, std::min(object.Cursor().position, size)));
    return file;
}

// The revision rises only when the size really changes. Setting the same size again leaves the
// stored cursors valid, while a new size makes LoadPosition place them afresh.
void CKFileSystemDataFlash::SetDescriptorSize(ObjectDescriptor& descriptor, uint32_t size)
{
    if (descriptor.info.Size() == size)
        return;
    descriptor.info.SetSize(size);
    ++descriptor.revision;
}

// The size goes first because it may raise the revision. The cursor then takes over the new
// revision, so this object stays current while the cursors of others on the same file become
// stale.
void CKFileSystemDataFlash::StorePosition(CKDiskObject& object, const FilePosition& file)
{
    ObjectDescriptor& descriptor = *object.Descriptor();
    SetDescriptorSize(descriptor, file.size);
    object.Cursor() = file.cursor;
    object.Cursor().revision = descriptor.revision;
}

Status CKFileSystemDataFlash::Rewind(CKPartition& partition, CKDiskObject& object)
{
    const Result<EntryInfo> info = OpenRecord(partition, object);
    if (!info)
        return SetLastError(info.Error());
    // For anything but a file this reset is the whole rewind. For a file it is also the state that
    // remains if LoadPosition fails below.
    object.Cursor().Reset(object.Descriptor()->address);
    if (info->kind != EntryKind::File)
        return Status::Ok;

    // The cursor stays at the start of a file whose index has gone bad: reading it answers 9, and writing it over
    // whole may still succeed.
    const Result<FilePosition> file = LoadPosition(partition, object);
    if (!file)
        return SetLastError(file.Error() == Status::ChecksumMismatch ? Status::Ok : file.Error());
    StorePosition(object, *file);
    return Status::Ok;
}

bool CKFileSystemDataFlash::Seek(CKPartition& partition, CKDiskObject& object, uint32_t position)
{
    return SetLastError(SeekObject(partition, object, position)) == Status::Ok;
}

Status CKFileSystemDataFlash::SeekObject(CKPartition& partition, CKDiskObject& object, uint32_t position)
{
    const Result<EntryInfo> info = OpenRecord(partition, object);
    KOS_TRY(info);
    if (info->kind != EntryKind::File)
        return Status::NotAFile;
    KOS_TRY(partition.CheckAccess(AccessMode::Read));
    // A position equal to the size is allowed and puts the cursor at the end, where a write would
    // extend the file.
    if (position > info->Size())
        return Status::BeyondEnd;

    Result<FilePosition> file = LoadPosition(partition, object);
    KOS_TRY(file);
    KOS_TRY(MoveCursor(partition, *file, position));
    StorePosition(object, *file);
    return Status::Ok;
}

Status CKFileSystemDataFlash::MoveCursor(CKPartition& partition, FilePosition& file, uint32_t position)
{
    // Places are compared, not positions, so a move within one cluster reads nothing. With
    // clusters of 1024 bytes, moving from 0 to the end of a 1024-byte file stays in cluster 0, as
    // CursorPlaceAt steps back to byte 1023. A cluster beyond the end is thus not looked for.
    const FilePosition::Place from = file.CursorPlaceAt(file.cursor.position);
    const FilePosition::Place to = file.CursorPlaceAt(position);
    if (from != to) {
        Result<SlotAddress> entry = file.cursor.entry;
        const bool forward = to.entry > from.entry;
        // Follows one link for each index entry between the two places, so going from entry 5 to
        // entry 2 takes three steps back. The chain must not end on the way, as the size says that
        // these entries exist.
        for (uint32_t links = forward ? to.entry - from.entry : from.entry - to.entry; links > 0; --links) {
            entry = GetIndexLink(partition, *entry, forward);
            KOS_TRY(entry);
            if (*entry == kNoLink)
                return Status::Inconsistent;
        }
        const Result<SlotAddress> cluster = GetClusterAt(partition, *entry, to.cluster);
        KOS_TRY(cluster);
        // The cursor changes only after every read has succeeded. WriteBytes depends on this: when
        // the next index entry is damaged, the cursor still names the last good one, to which new
        // entries can be linked.
        file.cursor.entry = *entry;
        file.cursor.cluster = *cluster;
    }
    file.cursor.position = position;
    return Status::Ok;
}

// A neighbour counts only if it links back to the entry it was reached from. An error or the end
// of the chain is returned as it is, so callers have to check for kNoLink themselves.
Result<SlotAddress> CKFileSystemDataFlash::GetIndexLink(CKPartition& partition, SlotAddress entry, bool forward)
{
    const auto linkOf = [&](SlotAddress address, bool next) -> Result<SlotAddress> {
        const HeldSector sector = ReadTyped(partition, address, SectorType::Index);
        KOS_TRY(sector);
        const IndexEntry index = sector.Index(address.Slot());
        return next ? index.Next() : index.Previous();
    };
    const Result<SlotAddress> neighbour = linkOf(entry, forward);
    if (!neighbour || *neighbour == kNoLink)
        return neighbour;
    const Result<SlotAddress> back = linkOf(*neighbour, !forward);
    KOS_TRY(back);
    return *back == entry ? neighbour : Status::Inconsistent;
}

Result<SlotAddress> CKFileSystemDataFlash::GetClusterAt(CKPartition& partition, SlotAddress entry, uint32_t cluster)
{
    const HeldSector sector = ReadTyped(partition, entry, SectorType::Index);
    KOS_TRY(sector);
    const SlotAddress address = sector.Index(entry.Slot()).GetCluster(cluster);
    if (address == kNoLink)
        return Status::Inconsistent;
    return address;
}

HeldSector CKFileSystemDataFlash::ReadCluster(CKPartition& partition, const FilePosition& file)
{
    // Refuses a cluster address that does not start on a cluster's first slot, before
    // ClusterOffset is used to reach into the payload.
    KOS_TRY(SlotBits(partition, file.cursor.cluster, SectorType::Data));
    return ReadTyped(partition, file.cursor.cluster, SectorType::Data);
}

// The buffer must not be longer than what ReadChunk allows at the cursor, as the copy does not
// check for the end of the cluster.
Status CKFileSystemDataFlash::ReadAtCursor(CKPartition& partition, const FilePosition& file, std::span<uint8_t> buffer)
{
    const HeldSector sector = ReadCluster(partition, file);
    KOS_TRY(sector);
    std::copy_n(&sector->payload[file.ClusterOffset()], buffer.size(), buffer.begin());
    return Status::Ok;
}

Status CKFileSystemDataFlash::WriteAtCursor(CKPartition& partition, FilePosition& file, std::span<const uint8_t> data)
{
    HeldSector sector = ReadCluster(partition, file);
    // What the file keeps of a cluster that has gone bad is all written anew: it goes to a new cluster.
    const bool coversCluster = file.AtClusterBoundary() &&
                               (data.size() == file.clusterSize || file.cursor.position + data.size() >= file.size);
    if (sector.Error() == Status::ChecksumMismatch && coversCluster) {
        // ReplaceCluster reads this sector again, so it is let go first. The repeated call then
        // writes to the new cluster.
        ReleaseSector(partition, std::move(sector));
        KOS_TRY(ReplaceCluster(partition, file));
        return WriteAtCursor(partition, file, data);
    }
    KOS_TRY(sector);
    std::copy_n(data.data(), data.size(), &sector->payload[file.ClusterOffset()]);
    return WriteLogicalSector(partition, std::move(sector));
}

Status CKFileSystemDataFlash::ReplaceCluster(CKPartition& partition, FilePosition& file)
{
    const SlotAddress damaged = file.cursor.cluster;
    const Result<SlotAddress> fresh = AllocateSlot(partition, SectorType::Data);
    KOS_TRY(fresh);
    // The index leads to the new cluster before the damaged one is given up.
    KOS_TRY(UpdateIndex(partition, file.cursor.entry,
                        [&](IndexEntry entry) { entry.SetCluster(file.ClusterSlot(), *fresh); }));
    file.cursor.cluster = *fresh;

    const Result<uint8_t> bits = SlotBits(partition, damaged, SectorType::Data);
    KOS_TRY(bits);
    // FreeSlot cannot do this, as it gives up on a sector that fails its checksum. Here the bytes
    // are taken in spite of the damage, and so the type is checked by hand.
    HeldSector sector = ReadLogicalSector(partition, damaged.Sector());
    if (!sector.HasBytes())
        return sector.Error();
    if (sector->header.Type() != SectorType::Data)
        return Status::Inconsistent;
    const unsigned bitmap = sector->header.Bitmap() & ~*bits;
    sector->header.SetBitmap(bitmap);
    // Emptied, it holds nothing that its damage could spoil. Otherwise it keeps the damage for the others in it.
    if (bitmap == 0)
        ClearDamage(sector);
    KOS_TRY(WriteLogicalSector(partition, std::move(sector)));
    // Unlike in FreeSlot, a sector that was full is not moved to the head of its list:
    // AllocateSlot passes over a damaged head anyway.
    return bitmap == 0 ? RetireSector(partition, damaged.Sector(), SectorType::Data) : Status::Ok;
}

Status CKFileSystemDataFlash::WriteBytes(CKPartition& partition, FilePosition& file, std::span<const uint8_t> data,
                                         const std::function<void(uint32_t)>& progress)
{
    const auto total = static_cast<uint32_t>(data.size());
    for (uint32_t done = 0; done < total;) {
        // A chunk stops at the end of a cluster and, inside the file, at the file's end. With
        // clusters of 1024 bytes and a size of 1500, writing 200 bytes at 1400 first overwrites
        // 100 bytes, and then Grow makes room for the other 100.
        const uint32_t chunk = file.ReadChunk(total - done);
        if (file.AtEnd())
            KOS_TRY(Grow(partition, file, chunk));
        KOS_TRY(WriteAtCursor(partition, file, data.subspan(done, chunk)));
        const uint32_t position = file.cursor.position + chunk;
        const Status moved = MoveCursor(partition, file, position);
        done += chunk;
        // The next index entry has gone bad, but what is still to come covers all that the file holds from there:
        // the file ends here for now, and the rest goes to new index entries linked in place of the bad one. That one,
        // those after it and their clusters stay taken, as nothing can tell which clusters they are.
        if (moved == Status::ChecksumMismatch && ReplacesDamagedIndex() && position + (total - done) >= file.size &&
            position % (kClustersPerIndexEntry * file.clusterSize) == 0) {
            file.size = position;
            file.cursor.position = position;
        } else {
            KOS_TRY(moved);
        }
        if (progress)
            progress(done);
    }
    return Status::Ok;
}

// The cursor must be at the end of the file. Away from a cluster boundary the last cluster still
// has room for the bytes, as ReadChunk has limited them. The size rises last because linking the
// new slots depends on the old one: LinkIndexEntry asks whether the file is still empty.
Status CKFileSystemDataFlash::Grow(CKPartition& partition, FilePosition& file, uint32_t bytes)
{
    if (file.AtClusterBoundary()) {
        const Result<SlotAddress> cluster = AllocateSlot(partition, SectorType::Data);
        KOS_TRY(cluster);
        // An index entry is needed when those before it are full, and also at position 0, where
        // there is none yet. Both slots are allocated before either is linked.
        const Result<SlotAddress> index = file.AtIndexBoundary() ? AllocateSlot(partition, SectorType::Index) : kNoLink;
        KOS_TRY(index);
        KOS_TRY(AppendCluster(partition, file, *cluster, *index));
    }
    file.size += bytes;
    return Status::Ok;
}

Status CKFileSystemDataFlash::AppendCluster(CKPartition& partition, FilePosition& file, SlotAddress cluster,
                                            SlotAddress newIndexEntry)
{
    // The cursor moves to the new index entry before the cluster is listed, since SetClusterAt
    // writes into the entry that the cursor names.
    if (newIndexEntry != kNoLink) {
        KOS_TRY(LinkIndexEntry(partition, file, newIndexEntry));
        file.cursor.entry = newIndexEntry;
    }
    KOS_TRY(SetClusterAt(partition, file, cluster));
    file.cursor.cluster = cluster;
    return Status::Ok;
}

Status CKFileSystemDataFlash::SetClusterAt(CKPartition& partition, const FilePosition& file, SlotAddress cluster)
{
    return UpdateIndex(partition, file.cursor.entry,
                       [&](IndexEntry entry) { entry.SetCluster(file.NextClusterSlot(), cluster); });
}

Status CKFileSystemDataFlash::LinkIndexEntry(CKPartition& partition, const FilePosition& file, SlotAddress added)
{
    // The cursor still names the old last entry here. The first index entry hangs from the
    // directory entry and gets no previous link, which StartOfFile insists on.
    if (file.IsEmpty())
        return UpdateEntry(partition, file.address, [&](DirectoryEntry entry) { entry.SetChildLink(added); });
    KOS_TRY(UpdateIndex(partition, file.cursor.entry, [&](IndexEntry last) { last.SetNext(added); }));
    return UpdateIndex(partition, added, [&](IndexEntry entry) { entry.SetPrevious(file.cursor.entry); });
}

// Frees the cursor's index entry, the file's last, and moves the cursor to what lies before it.
Status CKFileSystemDataFlash::UnlinkIndexEntry(CKPartition& partition, FilePosition& file, bool clearLink)
{
    // Kept because the cursor is moved off this entry before it is freed.
    const SlotAddress emptied = file.cursor.entry;
    if (file.IsEmpty()) {
        KOS_TRY(UpdateEntry(partition, file.address, [](DirectoryEntry entry) { entry.SetChildLink(kNoLink); }));
        file.cursor.entry = file.address;
    } else {
        // Has to come before the link is cleared, as GetIndexLink checks that the previous entry
        // still leads to this one.
        const Result<SlotAddress> previous = GetIndexLink(partition, emptied, false);
        KOS_TRY(previous);
        if (*previous == kNoLink)
            return Status::Inconsistent;
        if (clearLink)
            KOS_TRY(UpdateIndex(partition, *previous, [](IndexEntry entry) { entry.SetNext(kNoLink); }));
        file.cursor.entry = *previous;
    }
    return FreeSlot(partition, emptied, SectorType::Index);
}

// Does one step; the caller repeats it until the size is reached. The cursor must be at the end of
// the file. With clusters of 1024 bytes, cutting 2500 to 0 goes through 2048 and 1024, and each of
// the three steps frees a cluster.
Status CKFileSystemDataFlash::Shrink(CKPartition& partition, FilePosition& file, uint32_t size)
{
    file.size -= file.TruncateChunk(file.size - size);
    file.cursor.position = file.size;
    if (!file.AtClusterBoundary())
        return Status::Ok;

    // Links may be left in place only when the file is being emptied altogether. A file that keeps
    // some of its data must have them cleared.
    const bool clearLinks = size != 0 || !KeepsLinksOfEmptiedFile();
    if (clearLinks)
        KOS_TRY(SetClusterAt(partition, file, kNoLink));
    KOS_TRY(FreeSlot(partition, file.cursor.cluster, SectorType::Data));
    if (file.AtIndexBoundary())
        KOS_TRY(UnlinkIndexEntry(partition, file, clearLinks));
    // The cursor now stands at the new end, so this finds the cluster of the last byte that
    // remains. An emptied file has none.
    const Result<SlotAddress> last =
        file.IsEmpty() ? kNoLink : GetClusterAt(partition, file.cursor.entry, file.ClusterSlot());
    file.cursor.cluster = *last;
    return last.Error();
}

Status CKFileSystemDataFlash::WriteEntrySize(CKPartition& partition, const FilePosition& file)
{
    return UpdateEntry(partition, file.address, [&](DirectoryEntry entry) { entry.SetSize(file.size); });
}

} // namespace KOS
