// Creating and removing entries, and their attributes.

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKDirectory.h"
#include "filesystem/drivers/common/CKFileSystemDataFlash.h"

namespace KOS {
namespace {

// What each entry adds to the size of its directory.
constexpr int kEntrySize = kSlotSize;

// Up to and including the last separator.
std::string_view DirectoryPart(std::string_view path)
{
    // FindLastSeparator answers with a negative number when there is no separator. Clamped to 0 it
    // gives an empty directory part; cast as it is, it would become a huge count and substr would
    // return the whole path.
    return path.substr(0, static_cast<size_t>(std::max(CKDiskObject::FindLastSeparator(path), 0)));
}

} // namespace

bool CKFileSystemDataFlash::IsValidName(std::string_view name)
{
    return !name.empty() && name.size() <= kMaxNameLength && CKDiskObject::FindLastSeparator(name) < 0 && name != "." &&
           name != "..";
}

ObjectDescriptor* CKFileSystemDataFlash::CreateDirectory(CKPartition& partition, std::string_view path)
{
    return HandOver(CreateEntry(partition, path, EntryKind::Directory));
}

ObjectDescriptor* CKFileSystemDataFlash::CreateFile(CKPartition& partition, std::string_view path)
{
    return HandOver(CreateEntry(partition, path, EntryKind::File));
}

// Works in three stages: the checks that can refuse the request, then one transaction that changes
// the partition, then the descriptor of the new entry. A return before the last stage leaves no
// descriptor registered for it.
auto CKFileSystemDataFlash::CreateEntry(CKPartition& partition, std::string_view path, EntryKind kind)
    -> Result<Opening>
{
    KOS_TRY(CheckMayChangeTree(partition));
    // The look-up has to fail, and in the right way. Success means the path is taken, and an error
    // that LeadsNowhere does not accept is passed on, since it does not show that the name is
    // unused.
    if (const Status lookUp = OpenPath(partition, path, AccessMode::LookUp).Error(); !LeadsNowhere(lookUp))
        return lookUp == Status::Ok ? Status::Exists : lookUp;
    const std::string_view name = path.substr(DirectoryPart(path).size());
    if (!IsValidName(name))
        return Status::BadArgument;
    KOS_TRY(CheckRoomForEntry(partition));

    const Result<Opening> lookedUp = OpenPath(partition, DirectoryPart(path), AccessMode::LookUp);
    KOS_TRY(lookedUp);
    ObjectDescriptor& parent = **lookedUp;
    const Result<SlotAddress> predecessor = FindInsertPosition(partition, name, parent.address);
    KOS_TRY(predecessor);

    // All that can be refused comes before the change: these are the new entry's openings of its ancestors.
    if (!partition.OpenDescriptorChain(parent, LockMode::Shared, false))
        return partition.GetLastError();
    // Takes charge of the openings just made on the parent chain, so that a failed transaction
    // gives them back on return. After success release() leaves them open for the new descriptor.
    Opening ancestors(&parent, {this, &partition});

    FoundEntry entry{kNoLink, *predecessor, parent.address, kNoLink, kNoLink, {}};
    InitEntryInfo(entry.info, name, kind, kEntryFlag, kAttributeReadWrite);
    const uint32_t parentSize = parent.info.Size();
    KOS_TRY(Transact(partition, kSectorsForEntryChange, [&] {
        const Result<SlotAddress> slot = AllocateSlot(partition, SectorType::Directory);
        KOS_TRY(slot);
        entry.address = *slot;
        return LinkNewEntry(partition, entry);
    }));

    // From its size before the change: a change that failed and was completed by its recovery has reloaded it already.
    SetDescriptorSize(parent, parentSize + kEntrySize);
    const auto created = std::make_shared<ObjectDescriptor>();
    created->SetEntry(entry.address, name, kind, kAttributeReadWrite);
    partition.AppendDescriptor(ancestors.release(), created);
    // The first opening of a new descriptor cannot fail.
    (void)created->Open(kind == EntryKind::File ? LockMode::Exclusive : LockMode::Shared, false);
    return Opening(created.get(), {this, &partition});
}

// FindEntry reports a missing name as a success with the address kNoLink, which is the wanted case
// here. The predecessor it then gives may be the directory itself; SetLinkAfter tells the two
// cases apart.
Result<SlotAddress> CKFileSystemDataFlash::FindInsertPosition(CKPartition& partition, std::string_view name,
                                                              SlotAddress directory)
{
    const Result<FoundEntry> entry = FindEntry(partition, name, directory);
    KOS_TRY(entry);
    if (entry->address != kNoLink)
        return Status::Exists;
    return entry->predecessor;
}

// Fills the slot before any link leads to it, then links it, then adds to the directory's size.
// The entry and its directory share one stamp, taken once at the start.
Status CKFileSystemDataFlash::LinkNewEntry(CKPartition& partition, const FoundEntry& entry)
{
    const uint16_t stamp = NextStamp(partition);
    KOS_TRY(UpdateEntry(partition, entry.address, [&](DirectoryEntry slot) {
        slot.SetStamp(stamp);
        slot.SetParentLink(entry.directory);
        slot.SetInfo(entry.info);
    }));
    KOS_TRY(SetLinkAfter(partition, entry, entry.address));
    return UpdateEntry(partition, entry.directory, [&](DirectoryEntry directory) {
        directory.SetSize(directory.Size() + kEntrySize);
        directory.SetStamp(stamp);
    });
}

// The predecessor is led past the entry before the slot is freed, using the next link copied
// earlier, because FreeSlot clears the record. The listings hear of the removal while the entry is
// still linked, and RemovePath concludes it after success.
Status CKFileSystemDataFlash::UnlinkEntry(CKPartition& partition, const FoundEntry& entry)
{
    partition.Listings().AnnounceRemoval({entry.address, entry.directory, entry.predecessor});
    KOS_TRY(SetLinkAfter(partition, entry, entry.next));
    KOS_TRY(FreeSlot(partition, entry.address, SectorType::Directory));
    return ShrinkParent(partition, entry.directory);
}

// The link that leads, or is to lead, to the entry.
Status CKFileSystemDataFlash::SetLinkAfter(CKPartition& partition, const FoundEntry& entry, SlotAddress link)
{
    return UpdateEntry(partition, entry.predecessor, [&](DirectoryEntry predecessor) {
        // A directory reaches its first entry through its child link, and an entry reaches the one
        // after it through its sibling link. In a directory D with entries A and B, the link to A
        // is D's child link and the link to B is A's sibling link.
        if (entry.predecessor == entry.directory)
            predecessor.SetChildLink(link);
        else
            predecessor.SetSiblingLink(link);
    });
}

Status CKFileSystemDataFlash::ShrinkParent(CKPartition& partition, SlotAddress directory)
{
    const uint16_t stamp = NextStamp(partition);
    return UpdateEntry(partition, directory, [&](DirectoryEntry entry) {
        entry.SetSize(entry.Size() - kEntrySize);
        entry.SetStamp(stamp);
    });
}

Status CKFileSystemDataFlash::StampEntry(CKPartition& partition, SlotAddress entry)
{
    return UpdateEntry(partition, entry, [&](DirectoryEntry slot) { slot.SetStamp(NextStamp(partition)); });
}

Status CKFileSystemDataFlash::Remove(CKPartition& partition, std::string_view path)
{
    return SetLastError(RemovePath(partition, path));
}

// The write attribute protects files only; a directory is judged by its size. A directory without
// a parent is refused here because RemovePath follows target.parent without a check of its own.
Status CKFileSystemDataFlash::CheckRemovable(const ObjectDescriptor& entry)
{
    if (entry.info.kind == EntryKind::File)
        return (entry.info.attributes & kAttributeWrite) != 0 ? Status::Ok : Status::AccessDenied;
    if (entry.info.kind != EntryKind::Directory)
        return Status::NotFound;
    if (entry.info.Size() != 0)
        return Status::NotEmpty;
    return entry.parent != nullptr ? Status::Ok : Status::NotFound;
}

Status CKFileSystemDataFlash::RemovePath(CKPartition& partition, std::string_view path)
{
    KOS_TRY(CheckMayChangeTree(partition));
    Result<Opening> lookedUp = OpenPath(partition, path, AccessMode::LookUp);
    if (!lookedUp)
        return LeadsNowhere(lookedUp.Error()) ? Status::NotFound : lookedUp.Error();
    const ObjectDescriptor& target = **lookedUp;
    KOS_TRY(CheckRemovable(target));

    // No descriptor may outlive its entry. Besides this look-up only the registry may hold it, and that lets go.
    const CKDirectory* current = partition.CurrentDirectory();
    const bool isCurrent = current != nullptr && current->Descriptor() == &target;
    // One opening belongs to this look-up, and one more is allowed for the current directory, as
    // it is dropped below. A count of 2 therefore passes for the current directory and is Busy for
    // another entry.
    if (target.openCount > (isCurrent ? 2 : 1))
        return Status::Busy;

    const Result<FoundEntry> entry = FindPredecessor(partition, target.address, target.parent->address);
    KOS_TRY(entry);
    // CheckRemovable went by the size in the descriptor, this goes by the link in the entry that
    // was found. A directory of size 0 that still has a child link is refused, as its entries
    // would be cut off.
    if (entry->info.kind == EntryKind::Directory && entry->child != kNoLink)
        return Status::NotEmpty;

    const std::string parentPath(DirectoryPart(path));
    const Result<Opening> parent = OpenPath(partition, parentPath, AccessMode::LookUp);
    KOS_TRY(parent);
    if (isCurrent)
        KOS_TRY(CKDOS::Instance().ChangeDirectory(parentPath.c_str()));
    // Ends this function's own hold on the target, which must not be used from here on. What
    // follows works from the copy in entry and from the parent's opening.
    lookedUp->reset();

    const uint32_t parentSize = (*parent)->info.Size();
    const Status status = RemoveEntry(partition, *entry);
    if (status == Status::Ok) {
        partition.Listings().ConcludeRemoval(true);
        // Counted from the size taken before the removal. If the descriptor has been reloaded
        // meanwhile, SetDescriptorSize finds the same size and changes nothing.
        SetDescriptorSize(**parent, parentSize - kEntrySize);
    } else if (isCurrent) {
        // Succeeds if the directory is still there; the removal's own status is the answer.
        (void)CKDOS::Instance().ChangeDirectory(std::string(path).c_str());
    }
    return status;
}

// Answers 0 on failure, so the last error has to be consulted to tell a failed look-up from an
// entry without attributes.
uint8_t CKFileSystemDataFlash::GetAttributes(CKPartition& partition, CKDiskObject& object)
{
    const Result<Opening> entry = LookUpObject(partition, object);
    return SetLastError(entry.Error()) == Status::Ok ? ObjectAttributes::FromEntry((*entry)->info).bits : 0;
}

bool CKFileSystemDataFlash::SetAttributes(CKPartition& partition, CKDiskObject& object, uint8_t attributes)
{
    return SetLastError(ChangeAttributes(partition, object, attributes & kAttributeReadWrite)) == Status::Ok;
}

Status CKFileSystemDataFlash::ChangeAttributes(CKPartition& partition, CKDiskObject& object, uint8_t attributes)
{
    const Result<Opening> lookedUp = LookUpObject(partition, object);
    KOS_TRY(lookedUp);
    KOS_TRY(partition.CheckAccess(AccessMode::Write));
    ObjectDescriptor& descriptor = **lookedUp;
    KOS_TRY(Transact(partition, kSectorsForEntryChange, [&] {
        KOS_TRY(
            UpdateEntry(partition, descriptor.address, [&](DirectoryEntry entry) { entry.SetAttributes(attributes); }));
        return StampEntry(partition, descriptor.address);
    }));
    // The descriptor follows only after the transaction, so a failed change leaves it with the old
    // attributes.
    descriptor.info.attributes = attributes;
    return Status::Ok;
}

Status CKFileSystemDataFlash::Rename(CKPartition& /*partition*/, CKDiskObject& /*object*/, std::string_view /*newName*/)
{
    return SetLastError(Status::NotSupported);
}

Status CKFileSystemDataFlash::SwapEntries(CKPartition& /*partition*/, CKDiskObject& /*a*/, CKDiskObject& /*b*/)
{
    return SetLastError(Status::NotSupported);
}

} // namespace KOS
