/*
 * Supplies steps that drivers share: freeing descriptors nobody has open, writing a cached sector
 * back, and a default refusal of gathered writes.
 */
#include "filesystem/core/IKFileSystem.h"

#include "filesystem/core/CKPartition.h"
#include "filesystem/disk/IKDOSDisk.h"

namespace KOS {

Status IKFileSystem::WriteBuffers(CKPartition& /*partition*/, CKDiskObject& /*object*/,
                                  std::span<const WriteRequest> /*pieces*/)
{
    return SetLastError(Status::DeviceLost);
}

bool IKFileSystem::ReleaseDescriptors(CKPartition& partition, ObjectDescriptor* descriptor)
{
    bool released = descriptor != nullptr;
    while (released && descriptor->openCount == 0) {
        // The parent is read first, since unlinking may destroy the descriptor. The climb ends at
        // the first ancestor that is still open.
        ObjectDescriptor* parent = descriptor->parent;
        released = partition.UnlinkDescriptor(descriptor);
        descriptor = parent;
    }
    if (!released)
        (void)SetLastError(Status::BadArgument);
    return released;
}

Status IKFileSystem::FlushSector(CKPartition& partition, CachedSector& entry)
{
    SectorCacheList& cache = *partition.Disk().Cache();
    const bool listed = cache.Remove(&entry);
    Require(listed);
    // The holder lives until WriteBack() has returned, so it spans the whole write.
    const HeldSector whileWritten(cache, entry);
    return cache.WriteBack(entry);
}

} // namespace KOS
