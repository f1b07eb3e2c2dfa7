// From a path to an open descriptor, and the search for an entry.

#include "filesystem/drivers/common/CKFileSystemDataFlash.h"

#include <vector>

namespace KOS {
namespace {

// Turns a path into an open descriptor in a tree that hangs below the partition's root, reading
// directory chains from the disk only for names the tree does not hold yet. OpenPath strips the
// prefix, WalkPath goes down name by name through ChildDescriptor, and then the target and its
// parents are locked. The result travels as an Opening, which undoes itself when dropped, until
// HandOver passes the bare pointer to a caller who must return it through Close. Searches by name
// and by address share one chain walk, SearchDirectory.
constexpr std::string_view kSeparators = "/:";

std::string_view FirstName(std::string_view names)
{
    // Without a separator the search yields npos and the whole text is the name; "b/c" gives "b",
    // and "/c" gives an empty name.
    return names.substr(0, names.find_first_of(kSeparators));
}

// A stored name also ends at a separator.
bool NameMatches(const EntryInfo& info, std::string_view name)
{
    return FirstName(info.Name()) == name;
}

} // namespace

void CKFileSystemDataFlash::GiveBack::operator()(ObjectDescriptor* descriptor) const
{
    // Same order as in Close: the chain is closed before the descriptors are released.
    partition->CloseDescriptorChain(*descriptor);
    driver->ReleaseDescriptors(*partition, descriptor);
}

ObjectDescriptor* CKFileSystemDataFlash::HandOver(Result<Opening> opening)
{
    (void)SetLastError(opening.Error());
    // Giving up ownership keeps GiveBack from running, so the descriptor stays open for the
    // caller.
    return opening->release();
}

ObjectDescriptor* CKFileSystemDataFlash::Open(CKPartition& partition, std::string_view path, AccessMode mode)
{
    return HandOver(OpenPath(partition, path, mode));
}

bool CKFileSystemDataFlash::Close(CKPartition& partition, ObjectDescriptor* descriptor)
{
    (void)SetLastError(Status::Ok);
    if (descriptor != nullptr)
        partition.CloseDescriptorChain(*descriptor);
    return ReleaseDescriptors(partition, descriptor);
}

bool CKFileSystemDataFlash::Exists(CKPartition& partition, std::string_view path)
{
    // The Opening is a temporary, so whatever was opened is given back as this statement ends.
    // Every failure gives false, not just a missing name; the last error tells them apart.
    return SetLastError(OpenPath(partition, path, AccessMode::LookUp).Error()) == Status::Ok;
}

std::shared_ptr<ObjectDescriptor> CKFileSystemDataFlash::OpenRootDirectory(CKPartition& partition)
{
    if (partition.Descriptor().root != kRootAddress) {
        (void)SetLastError(Status::Inconsistent);
        return nullptr;
    }
    const HeldSector sector = ReadTyped(partition, kRootAddress, SectorType::Directory);
    // ReadTyped refuses a sector of another type without recording an error on the partition,
    // hence the fallback to the sector's own error.
    if (!sector) {
        // The partition has the disk's own word on a failed read.
        (void)SetLastError(partition.GetLastError() != Status::Ok ? partition.GetLastError() : sector.Error());
        return nullptr;
    }
    const EntryInfo info = sector.Entry(kRootAddress.Slot()).Info();
    if (SetLastError(info.kind == EntryKind::Directory ? Status::Ok : Status::Inconsistent) != Status::Ok)
        return nullptr;

    auto root = std::make_shared<ObjectDescriptor>();
    root->CopyInfo(kRootAddress, info);
    // The first opening of a new descriptor cannot fail.
    (void)root->Open(LockMode::Shared, false);
    return root;
}

auto CKFileSystemDataFlash::OpenPath(CKPartition& partition, std::string_view path, AccessMode mode) -> Result<Opening>
{
    KOS_TRY(partition.CheckAccess(mode));
    KOS_TRY(Settle(partition));
    const std::string_view prefix = FirstName(path);
    // The first separator must be the colon: "a:b/c" walks "b/c", "a:" yields the root, and
    // "a/b:c" is refused. The test also guarantees that the substr below starts inside the path or
    // at its end.
    if (!path.substr(prefix.size()).starts_with(':'))
        return Status::BadArgument;
    const Result<ObjectDescriptor*> reached = WalkPath(partition, path.substr(prefix.size() + 1), mode);
    KOS_TRY(reached);

    // An opening joins the lock that is there, so only an exclusive one refuses it.
    ObjectDescriptor& target = **reached;
    const LockMode wanted = mode == AccessMode::Write ? LockMode::Exclusive : LockMode::Shared;
    // An unlocked target gets the wanted mode; one already held Shared is asked for Shared even
    // when the mode is Write.
    Status status = target.Open(target.lock != LockMode::None ? target.lock : wanted, mode == AccessMode::LookUp);
    if (status == Status::Ok && target.parent != nullptr &&
        !partition.OpenDescriptorChain(*target.parent, LockMode::Shared, true)) {
        // Giving back an opening cannot fail.
        (void)target.Close();
        status = Status::OutOfRange;
    }
    // Both the target and its parents must be open by now, because GiveBack closes the whole
    // chain.
    if (status == Status::Ok)
        return Opening(&target, {this, &partition});
    // The walk may have created this descriptor just now, so a failed opening has to offer it for
    // release.
    ReleaseDescriptors(partition, &target);
    return status;
}

Result<ObjectDescriptor*> CKFileSystemDataFlash::WalkPath(CKPartition& partition, std::string_view names,
                                                          AccessMode mode)
{
    ObjectDescriptor* current = partition.Root();
    Require(current != nullptr);
    for (std::string_view name; !(name = FirstName(names)).empty();) {
        // The last name has no separator after it: "b/c" drops 2 characters, but "c" only 1, as
        // removing more than is left would be undefined.
        names.remove_prefix(std::min(name.size() + 1, names.size()));
        // The current name is already cut off, so an empty rest marks the last one. Directories on
        // the way need only be readable.
        const bool writesIt = mode == AccessMode::Write && FirstName(names).empty();
        const uint8_t needed = writesIt ? kAttributeReadWrite : kAttributeRead;

        const Result<ObjectDescriptor*> child = ChildDescriptor(partition, *current, name);
        if (child)
            current = *child;
        if (!child || (current->info.attributes & needed) != needed) {
            // If the child was not found, current is still its parent; if access was denied, it is
            // the child itself.
            ReleaseDescriptors(partition, current);
            return child ? Status::AccessDenied : child.Error();
        }
    }
    return current;
}

Result<ObjectDescriptor*> CKFileSystemDataFlash::ChildDescriptor(CKPartition& partition, ObjectDescriptor& parent,
                                                                 std::string_view name)
{
    // Reusing the cached descriptor makes separate openings of one entry meet at the same lock.
    if (ObjectDescriptor* cached = CKPartition::FindCachedChild(parent, name))
        return cached;
    const Result<FoundEntry> entry = FindEntry(partition, name, parent.address);
    KOS_TRY(entry);
    // SearchDirectory reports a missing entry as a success without an address, which becomes an
    // error only here.
    if (entry->address == kNoLink)
        return Status::NotFound;

    const auto descriptor = std::make_shared<ObjectDescriptor>();
    descriptor->CopyInfo(entry->address, entry->info);
    partition.AppendDescriptor(&parent, descriptor);
    // The bare pointer outlives the local shared_ptr only because the tree keeps its own
    // reference.
    return descriptor.get();
}

auto CKFileSystemDataFlash::LookUpObject(CKPartition& partition, CKDiskObject& object) -> Result<Opening>
{
    ObjectDescriptor* descriptor = object.Descriptor();
    // An object without a path passes an empty one, which OpenPath refuses for its missing colon.
    if (descriptor == nullptr)
        return OpenPath(partition, object.GetFullPath().value_or(""), AccessMode::LookUp);
    KOS_TRY(Settle(partition));
    if (!partition.OpenDescriptorChain(*descriptor, LockMode::Shared, true))
        return partition.GetLastError();
    return Opening(descriptor, {this, &partition});
}

template <class Match>
auto CKFileSystemDataFlash::SearchDirectory(CKPartition& partition, SlotAddress directory, Match matches)
    -> Result<FoundEntry>
{
    HeldSector own = ReadTyped(partition, directory, SectorType::Directory);
    KOS_TRY(own);
    if (own.Entry(directory.Slot()).Kind() != EntryKind::Directory)
        return Status::NotADirectory;
    // The link is copied out first, since the sector is given up before the chain is followed.
    SlotAddress candidate = own.Entry(directory.Slot()).ChildLink();
    ReleaseSector(partition, std::move(own));

    // The first entry hangs on the directory's child link, so its predecessor is the directory
    // itself. With D holding A then B, finding A reports D and finding B reports A.
    SlotAddress predecessor = directory;
    for (LoopGuard guard; candidate != kNoLink;) {
        // Damaged links can form a ring; without this test the walk would never end.
        if (candidate == directory || guard.Revisits(candidate))
            return Status::Inconsistent;
        const HeldSector sector = ReadTyped(partition, candidate, SectorType::Directory);
        KOS_TRY(sector);
        const DirectoryEntry entry = sector.Entry(candidate.Slot());
        const FoundEntry found{candidate, predecessor, directory, entry.SiblingLink(), entry.ChildLink(), entry.Info()};
        if (matches(found))
            return found;
        predecessor = candidate;
        candidate = found.next;
    }
    // Here the predecessor is the last entry of the chain, or the directory itself if it is empty.
    return FoundEntry{kNoLink, predecessor, directory, kNoLink, kNoLink, {}};
}

auto CKFileSystemDataFlash::FindEntry(CKPartition& partition, std::string_view name, SlotAddress directory)
    -> Result<FoundEntry>
{
    return SearchDirectory(partition, directory,
                           [&](const FoundEntry& entry) { return NameMatches(entry.info, name); });
}

auto CKFileSystemDataFlash::FindPredecessor(CKPartition& partition, SlotAddress entry, SlotAddress directory)
    -> Result<FoundEntry>
{
    const Result<FoundEntry> found =
        SearchDirectory(partition, directory, [&](const FoundEntry& other) { return other.address == entry; });
    // The caller names an entry that should be on the chain, so its absence is an inconsistency,
    // not an ordinary miss.
    return found && found->address == kNoLink ? Status::Inconsistent : found;
}

Status CKFileSystemDataFlash::RefreshOpenObjects(CKPartition& partition)
{
    // A descriptor whose sector is damaged keeps what it has; using it will report the damage.
    for (std::vector<ObjectDescriptor*> remaining{partition.Root()}; !remaining.empty();) {
        ObjectDescriptor& descriptor = *remaining.back();
        remaining.pop_back();
        for (const std::shared_ptr<ObjectDescriptor>& child : descriptor.children)
            remaining.push_back(child.get());

        // Counted before the read, so the revision also rises for a descriptor that keeps its old
        // info.
        ++descriptor.revision;
        const HeldSector sector = ReadTyped(partition, descriptor.address, SectorType::Directory);
        if (sector)
            descriptor.CopyInfo(sector.Entry(descriptor.address.Slot()).Info());
        else if (!IsDamage(sector.Error()))
            return sector.Error();
    }

    if (const std::optional<ListingSet::Removal> removal = partition.Listings().AnnouncedRemoval()) {
        const Result<FoundEntry> entry = FindPredecessor(partition, removal->entry, removal->directory);
        if (!entry && !IsDamage(entry.Error()))
            return entry.Error();
        // An entry still on the chain concludes with false, a search stopped by damage with true.
        // Any other error has returned above and left the removal announced.
        partition.Listings().ConcludeRemoval(!entry);
    }
    return Status::Ok;
}

} // namespace KOS
