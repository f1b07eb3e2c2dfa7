// A disk's partition objects, and their mounting.
#include "filesystem/disk/IKDOSDisk.h"

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKPartition.h"

#include <algorithm>

namespace KOS {

// Checks against this chip's page count, which the table itself does not know. Each pair is
// compared both ways round, so the answer does not depend on which descriptor is asked. An empty
// table passes.
bool IKDOSDisk::ValidatePartitionTable(const PartitionTable& table)
{
    for (unsigned i = 0; i < table.Count(); ++i) {
        const PartitionDescriptor& descriptor = table.At(i);
        if (descriptor.firstPage < kTableAreaPages || descriptor.lastPage >= PageCount())
            return false;
        for (unsigned other = 0; other < table.Count(); ++other) {
            if (other != i && table.At(other).CollidesWith(descriptor))
                return false;
        }
    }
    return true;
}

// Both refusals come before the save, so a refused table leaves the flash and the partition
// objects as they were. When the load fails after the save, the disk is left without partition
// objects.
Status IKDOSDisk::SetPartitionTable(const PartitionTable& table)
{
    if (!ValidatePartitionTable(table))
        return SetLastError(Status::BadArgument);
    if (HasOpenPartition())
        return SetLastError(Status::Busy);
    KOS_TRY(SetLastError(SavePartitionTable(table)));
    // The load replaces the descriptors that the objects refer to.
    DestroyPartitions();
    KOS_TRY(SetLastError(LoadPartitionTable(table_)));
    return CreatePartitions();
}

Status IKDOSDisk::SaveOwnPartitionTable()
{
    return SetLastError(SavePartitionTable(table_));
}

// The entry that stands last in the table decides, wherever the others lie. If it starts at sector
// 4096 and has 4096 sectors, the answer is 8192, the one value with which WriteSectorPayloads goes
// on.
uint32_t IKDOSDisk::EndOfPartitions()
{
    if (table_.Count() == 0)
        return 0;
    if (partitions_.size() < table_.Count())
        return kMissingPartition;
    const CKPartition& last = *partitions_[table_.Count() - 1];
    return last.FirstSector() + last.SectorCount();
}

CKPartition* IKDOSDisk::FindPartition(uint16_t key) const
{
    const auto found =
        std::ranges::find(partitions_, key & 0xFF, [](const auto& own) { return own->Descriptor().key; });
    return found == partitions_.end() ? nullptr : found->get();
}

bool IKDOSDisk::HasOpenPartition() const
{
    return std::ranges::any_of(partitions_, &CKPartition::IsMounted);
}

Status IKDOSDisk::CreatePartitions()
{
    // Objects, guards and table entries share one index: partitions_[i] is built from
    // table_.At(i), and EndOfPartitions relies on that.
    DestroyPartitions();
    for (unsigned i = 0; i < table_.Count(); ++i) {
        PartitionDescriptor& descriptor = table_.At(i);
        // A partition that reaches beyond the chip stays in the table, but without a driver nothing can touch it.
        IKFileSystem* driver = descriptor.lastPage < PageCount()
                                   ? CKDOS::Instance().FindFileSystem(static_cast<uint16_t>(descriptor.typeId))
                                   : nullptr;
        // Page 2048 with 4 sectors a page starts at sector 8192.
        const uint32_t firstSector = uint32_t{descriptor.firstPage} * SectorsPerPage();
        partitions_.push_back(std::make_unique<CKPartition>(*this, driver, descriptor, firstSector));
    }
    // The guards were cleared above, so each partition starts with a null one.
    guards_.resize(partitions_.size());
    return SetLastError(Status::Ok);
}

void IKDOSDisk::DestroyPartitions()
{
    guards_.clear();
    partitions_.clear();
}

// Compares addresses, not keys; a partition of another disk is the fatal assertion. The refresh
// also uses this position as the partition's bit in its guard masks.
size_t IKDOSDisk::PositionOf(const CKPartition& partition) const
{
    const auto found = std::ranges::find_if(partitions_, [&](const auto& own) { return own.get() == &partition; });
    Require(found != partitions_.end());
    return static_cast<size_t>(found - partitions_.begin());
}

// Takes ownership and destroys the guard held before; null just drops it.
void IKDOSDisk::GuardRewrites(const CKPartition& partition, std::unique_ptr<RewriteGuard> guard)
{
    guards_[PositionOf(partition)] = std::move(guard);
}

RewriteGuard* IKDOSDisk::GuardOf(const CKPartition& partition) const
{
    return guards_[PositionOf(partition)].get();
}

// A partition that is mounted already is passed over, so opening it a second time answers
// NotFound.
Status IKDOSDisk::OpenPartition(uint16_t key, uint8_t flags)
{
    for (const std::unique_ptr<CKPartition>& partition : partitions_) {
        const PartitionDescriptor& descriptor = partition->Descriptor();
        if (descriptor.key != key || partition->IsMounted())
            continue;
        if (!descriptor.HasFlag(PartitionDescriptor::kFormatted) || partition->Driver() == nullptr)
            // The refusal stays with the partition, whose counts were never loaded: without it, a partition that
            // never mounted would pass for an empty one.
            return SetLastError(partition->SetLastError(Status::NotFound));
        return SetLastError(MountPartition(*partition, (flags & kOpenWritable) != 0));
    }
    return SetLastError(Status::NotFound);
}

// A read-only mount needs neither flag. Consistency is tested first, so a writable mount of a
// partition with neither flag answers Inconsistent.
Status IKDOSDisk::MountPartition(CKPartition& partition, bool writable)
{
    if (writable && !partition.Descriptor().HasFlag(PartitionDescriptor::kConsistent))
        return partition.SetLastError(Status::Inconsistent);
    if (writable && !partition.Descriptor().HasFlag(PartitionDescriptor::kWritable))
        return partition.SetLastError(Status::ReadOnly);

    // Set ahead of Mount, so that it runs with the mounted and writable state in place; a failure
    // takes both back. A guard handed over by then is dropped too, or a later refresh would still
    // find it through GuardOf.
    partition.SetMounted(true, writable);
    const Status status = partition.Mount();
    if (status != Status::Ok) {
        partition.SetMounted(false, false);
        GuardRewrites(partition, nullptr);
    }
    return status;
}

Status IKDOSDisk::ClosePartition(uint16_t key)
{
    // Read before anything can replace the last error. A lost device forces the close even with
    // objects open, and DeviceLost stays the last error although the caller may get Ok.
    const bool lost = lastError_ == Status::DeviceLost;
    const Status status = UnmountPartition(key, lost);
    (void)SetLastError(lost ? Status::DeviceLost : status);
    return status;
}

// A refusal with Busy may already have closed the current directory. Without force, a root count
// of 3, the partition's own opening and two objects, is refused; with force it is not. A partition
// without a root stays mounted either way.
Status IKDOSDisk::UnmountPartition(uint16_t key, bool force)
{
    const auto found = std::ranges::find_if(partitions_, [&](const auto& partition) {
        return partition->Descriptor().key == key && partition->IsMounted();
    });
    if (found == partitions_.end())
        return Status::NotFound;
    CKPartition& partition = **found;

    if (partition.CurrentDirectory() != nullptr)
        // A directory that stays open keeps its opening of the root, which the count below sees.
        (void)CKDOS::Instance().CloseCurrentDirectory();
    if (partition.Root() == nullptr)
        return Status::NotSupported;
    // One opening of the root is the partition's own; every open object adds another.
    if (partition.Root()->openCount > 1 && !force)
        return Status::Busy;
    // The guard goes before Unmount runs, so no refresh can reach it through a partition that is
    // closed.
    partition.SetMounted(false, false);
    GuardRewrites(partition, nullptr);
    partition.Unmount();
    return partition.SetLastError(Status::Ok);
}

} // namespace KOS
