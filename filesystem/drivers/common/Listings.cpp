/*
 * Lists a directory one entry at a time, following the child link to the first entry and sibling
 * links from there on. Each listing keeps its own cursor and loop guard, and is known both to the
 * object that started it and to the partition. ReadFirstEntry starts a new listing, ReadNextEntry
 * carries it on if it is still valid, and both leave the step itself to AdvanceListing. NotFound
 * marks the end of the directory.
 */
#include "filesystem/drivers/common/CKFileSystemDataFlash.h"

namespace KOS {
namespace {

// A listing reports a sector that fails its checksum as an inconsistency, and a failed transfer as itself.
Status AsListingStatus(const CKPartition& partition, Status status)
{
    const bool failedChecksum = status != Status::Ok && partition.GetLastError() == Status::ChecksumMismatch;
    return failedChecksum ? Status::Inconsistent : status;
}

} // namespace

Status CKFileSystemDataFlash::ReadFirstEntry(EntryInfo& info, CKPartition& partition, CKDiskObject& object)
{
    if (!object.IsOpen())
        return Status::NotFound;
    const std::shared_ptr<Listing> listing = object.BeginListing(object.Descriptor()->address);
    partition.Listings().Add(listing);
    return AsListingStatus(partition, AdvanceListing(info, partition, *listing));
}

Status CKFileSystemDataFlash::ReadNextEntry(EntryInfo& info, CKPartition& partition, CKDiskObject& object)
{
    if (object.Cursor().position == 0 || !object.IsOpen())
        return ReadFirstEntry(info, partition, object);

    // A listing ends when its object is given another directory or its partition is mounted anew.
    Listing* listing = object.CurrentListing();
    // The pointer is looked up among the partition's listings before it is followed, so the order
    // of the two conditions matters.
    const bool goesOn = partition.Listings().Contains(listing) && listing->directory == object.Descriptor()->address;
    const Status status =
        goesOn ? AsListingStatus(partition, AdvanceListing(info, partition, *listing)) : Status::NotFound;
    if (status == Status::NotFound)
        InitEntryInfo(info, "", EntryKind::None, kEntryFlag, 0);
    return status;
}

Status CKFileSystemDataFlash::AdvanceListing(EntryInfo& info, CKPartition& partition, Listing& listing)
{
    KOS_TRY(Settle(partition));
    FileCursor& cursor = listing.cursor;
    // Without a current entry the step starts from the directory itself.
    const SlotAddress from = cursor.entry == kNoLink ? listing.directory : cursor.entry;
    HeldSector behind = ReadTyped(partition, from, SectorType::Directory);
    KOS_TRY(behind);
    const DirectoryEntry links = behind.Entry(from.Slot());
    const SlotAddress next = cursor.entry == kNoLink ? links.ChildLink() : links.SiblingLink();
    ReleaseSector(partition, std::move(behind));

    if (next == kNoLink)
        return Status::NotFound;
    // A link back to the directory or to an entry already seen would make the listing endless.
    if (next == listing.directory || next == cursor.entry || listing.guard.Revisits(next))
        return Status::Inconsistent;
    const HeldSector sector = ReadTyped(partition, next, SectorType::Directory);
    KOS_TRY(sector);
    info = sector.Entry(next.Slot()).Info();
    // Moves only once the entry has been read, so a failed read leaves the cursor on the entry
    // before.
    cursor = {.entry = next, .position = cursor.position + kSlotSize};
    return Status::Ok;
}

} // namespace KOS
