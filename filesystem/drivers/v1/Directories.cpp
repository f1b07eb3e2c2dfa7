#include "filesystem/drivers/v1/CKFileSystemDataFlashV1.h"

namespace KOS {
namespace {

bool IsWritable(const ObjectDescriptor& entry)
{
    return (entry.info.attributes & kAttributeWrite) != 0;
}

} // namespace

Status CKFileSystemDataFlashV1::CheckMayChangeTree(CKPartition& partition)
{
    return partition.CheckAccess(AccessMode::Write) == Status::Ok ? Status::Ok : Status::BadArgument;
}

// A removal writes both the entry and its directory. The root has no attributes to test.
Status CKFileSystemDataFlashV1::CheckRemovable(const ObjectDescriptor& entry)
{
    const ObjectDescriptor* parent = entry.parent;
    if (parent != nullptr && parent->parent != nullptr && !IsWritable(*parent))
        return Status::AccessDenied;
    if (parent != nullptr && parent->lock == LockMode::Exclusive)
        return Status::Busy;
    if (entry.info.kind != EntryKind::File && entry.info.Size() != 0)
        return Status::NotEmpty;
    if (parent == nullptr)
        return Status::Busy;
    return IsWritable(entry) ? Status::Ok : Status::AccessDenied;
}

Status CKFileSystemDataFlashV1::LinkNewEntry(CKPartition& partition, const FoundEntry& entry)
{
    const Status status = CKFileSystemDataFlash::LinkNewEntry(partition, entry);
    // The slot goes back only if it is certain that nothing links to it.
    if (status != Status::Ok &&
        FindPredecessor(partition, entry.address, entry.directory).Error() == Status::Inconsistent)
        // The failed link is the answer; a slot that does not go back is only space lost.
        (void)FreeSlot(partition, entry.address, SectorType::Directory);
    return status;
}

Status CKFileSystemDataFlashV1::PrepareRemove(CKPartition& partition, const FoundEntry& entry)
{
    if (entry.info.Size() == 0)
        return Status::Ok;
    Result<FilePosition> file = StartOfFile(partition, entry.address, entry.info.Size());
    KOS_TRY(file);
    return CutTo(partition, *file, 0);
}

Status CKFileSystemDataFlashV1::RemoveEntry(CKPartition& partition, const FoundEntry& entry)
{
    return Transact(partition, 0, [&] {
        KOS_TRY(PrepareRemove(partition, entry));
        return UnlinkEntry(partition, entry);
    });
}

} // namespace KOS
