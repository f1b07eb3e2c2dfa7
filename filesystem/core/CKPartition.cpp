/*
 * Keeps the run-time state of one partition: its size figures, its access rules and the tree of
 * descriptors behind open objects. Mounting lets the driver prepare, then opens the root and tries
 * to make it the current directory; SetMounted() has to come first, because opening the root
 * checks access. A parent shares ownership of its children while a child points back plainly, so
 * an opening has to be held on the whole chain up to the root. Unmounting takes the tree down.
 */
#include "filesystem/core/CKPartition.h"

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKDirectory.h"
#include "filesystem/disk/IKDOSDisk.h"

#include <algorithm>

namespace KOS {

CKPartition::CKPartition(IKDOSDisk& disk, IKFileSystem* driver, PartitionDescriptor& descriptor, uint32_t firstSector)
    : disk_(disk), driver_(driver), descriptor_(descriptor), firstSector_(firstSector)
{}

CKPartition::~CKPartition()
{
    Unmount();
}

uint16_t CKPartition::SectorCount() const
{
    return static_cast<uint16_t>(disk_.SectorsPerPage() * PageCount());
}

uint32_t CKPartition::ByteSize() const
{
    return disk_.PageSize() * PageCount();
}

uint32_t CKPartition::UsedBytes() const
{
    // Full sectors' worth of slots count as whole sectors and the rest as clusters: 2 *
    // kSlotsPerSector + 3 used slots give 2 * kSectorSize + 3 * ClusterSize() bytes.
    return descriptor_.usedSlots / kSlotsPerSector * kSectorSize +
           descriptor_.ClusterSize() * (descriptor_.usedSlots % kSlotsPerSector);
}

uint16_t CKPartition::FreeSectors() const
{
    // The division rounds down, so a partly used sector still counts as free.
    return static_cast<uint16_t>(SectorCount() - descriptor_.usedSlots / kSlotsPerSector);
}

void CKPartition::SetMounted(bool mounted, bool writable)
{
    mounted_ = mounted;
    writable_ = writable;
}

Status CKPartition::CheckAccess(AccessMode mode) const
{
    if (!descriptor_.HasFlag(PartitionDescriptor::kFormatted) || !mounted_)
        return Status::NotFound;
    // An inconsistent partition can still be read; the checks below concern writing alone, and
    // ReadOnly is reported ahead of Inconsistent.
    if (mode != AccessMode::Write)
        return Status::Ok;
    if (!writable_)
        return Status::ReadOnly;
    return descriptor_.HasFlag(PartitionDescriptor::kConsistent) ? Status::Ok : Status::Inconsistent;
}

Status CKPartition::SetLastError(Status status)
{
    if (status == Status::Inconsistent)
        descriptor_.SetFlags(PartitionDescriptor::kConsistent, false);
    return lastError_ = status;
}

Status CKPartition::Mount()
{
    if (driver_ == nullptr)
        return Status::NotSupported;
    KOS_TRY(SetLastError(driver_->Mount(*this)));
    // The returned pointer is not needed, since OpenRoot() leaves its outcome in the last error,
    // which is returned next.
    OpenRoot();
    return lastError_;
}

ObjectDescriptor* CKPartition::OpenRoot()
{
    if (root_ || CheckAccess(AccessMode::Read) != Status::Ok) {
        (void)SetLastError(root_ ? Status::Exists : Status::NotSupported);
        return nullptr;
    }
    Require(driver_ != nullptr && !currentDirectory_);

    root_ = driver_->OpenRootDirectory(*this);
    if (!root_) {
        (void)SetLastError(driver_->GetLastError());
        return nullptr;
    }
    const char top[] = {static_cast<char>(disk_.Letter()), static_cast<char>(descriptor_.key), ':', '\0'};
    // The partition is mounted whether or not its root becomes the current directory.
    (void)CKDOS::Instance().ChangeDirectory(top);
    (void)SetLastError(Status::Ok);
    return root_.get();
}

void CKPartition::Unmount()
{
    // Level by level, since a tree as deep as a path is long would overflow the stack in nested destructors.
    std::vector<std::shared_ptr<ObjectDescriptor>> remaining;
    for (std::shared_ptr<ObjectDescriptor> next = std::move(root_); next;) {
        // The children are copied out before their parent is released, so its destructor does not
        // free them in turn. With children a and b under the root, b is taken next, its own
        // children join the list, and a waits at the front.
        remaining.insert(remaining.end(), next->children.begin(), next->children.end());
        next.reset();
        if (!remaining.empty()) {
            next = std::move(remaining.back());
            remaining.pop_back();
        }
    }
    // With the tree gone the directory counts as closed, and its end does not call back into this partition.
    currentDirectory_.reset();
    listings_.Clear();
}

Status CKPartition::Format()
{
    if (driver_ == nullptr)
        return SetLastError(Status::NotFound);
    if (mounted_)
        return SetLastError(Status::Busy);

    // The lambda ends the guard's scope with the driver's work, so it is gone before the partition
    // table is saved.
    const bool formatted = [&] {
        const WithoutBackup freshPartition(disk_);
        return driver_->Format(*this);
    }();

    // Both flags follow the outcome: after a failed format the partition counts as unformatted,
    // and CheckAccess() answers NotFound.
    descriptor_.SetFlags(PartitionDescriptor::kFormatted | PartitionDescriptor::kConsistent, formatted);
    if (disk_.SaveOwnPartitionTable() != Status::Ok)
        return Status::DeviceLost;
    return SetLastError(formatted ? Status::Ok : Status::Inconsistent);
}

void CKPartition::SetCurrentDirectory(std::unique_ptr<CKDirectory> directory)
{
    currentDirectory_ = std::move(directory);
}

bool CKPartition::AppendDescriptor(ObjectDescriptor* parent, std::shared_ptr<ObjectDescriptor> descriptor)
{
    if (parent == nullptr || !descriptor) {
        (void)SetLastError(Status::BadArgument);
        return false;
    }
    Require(descriptor->lock == LockMode::None);
    // The parent link is set before the move below, which leaves the local pointer empty.
    descriptor->parent = parent;
    parent->children.push_back(std::move(descriptor));
    return true;
}

bool CKPartition::UnlinkDescriptor(ObjectDescriptor* descriptor)
{
    if (descriptor == nullptr) {
        (void)SetLastError(Status::BadArgument);
        return false;
    }
    Require(descriptor->openCount == 0);
    // False for the root, which has no parent. After true the descriptor may already be destroyed,
    // so a caller must read what it still needs from it beforehand.
    return descriptor->parent != nullptr && std::erase_if(descriptor->parent->children, [&](const auto& child) {
                                                return child.get() == descriptor;
                                            }) != 0;
}

bool CKPartition::OpenDescriptorChain(ObjectDescriptor& descriptor, LockMode mode, bool lookUp)
{
    for (ObjectDescriptor* level = &descriptor; level != nullptr; level = level->parent) {
        if (SetLastError(level->Open(mode, lookUp)) == Status::Ok)
            continue;
        // If the third level refuses, the two below it are closed again; the refusing level was
        // never opened and is left out. The last error keeps the refusal.
        for (ObjectDescriptor* opened = &descriptor; opened != level; opened = opened->parent)
            // Giving back an opening cannot fail.
            (void)opened->Close();
        return false;
    }
    return true;
}

bool CKPartition::CloseDescriptorChain(ObjectDescriptor& descriptor)
{
    (void)SetLastError(Status::Ok);
    for (ObjectDescriptor* level = &descriptor; level != nullptr; level = level->parent)
        // Giving back an opening cannot fail.
        (void)level->Close();
    return true;
}

ObjectDescriptor* CKPartition::FindCachedChild(const ObjectDescriptor& parent, std::string_view name)
{
    Require(!name.empty());
    // Searches only descriptors already in the tree, so null does not mean that the entry is
    // absent from the disk.
    const auto child = std::ranges::find(parent.children, name, [](const auto& other) { return other->info.Name(); });
    return child == parent.children.end() ? nullptr : child->get();
}

} // namespace KOS
