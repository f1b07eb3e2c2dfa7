// Renaming and swapping, which only this version can do.

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

namespace KOS {
namespace {

// The object stays in its directory.
void TakeName(CKDiskObject& object, ObjectDescriptor& descriptor, const std::string& name)
{
    StoreName16(descriptor.info.name, name);
    PathBuilder path(object.GetDirectory().value_or("").c_str());
    path.Append(name.c_str());
    // The name is on the flash already, so the path that it makes is one that SetPath takes.
    (void)object.SetPath(path.Get().c_str());
}

} // namespace

Status CKFileSystemDataFlashV3::StoreEntryName(CKPartition& partition, SlotAddress entry, std::string_view name)
{
    KOS_TRY(UpdateEntry(partition, entry, [&](DirectoryEntry slot) { slot.SetName(name); }));
    return StampEntry(partition, entry);
}

Status CKFileSystemDataFlashV3::Rename(CKPartition& partition, CKDiskObject& object, std::string_view newName)
{
    return SetLastError(RenameObject(partition, object, newName));
}

Status CKFileSystemDataFlashV3::RenameObject(CKPartition& partition, CKDiskObject& object, std::string_view newName)
{
    if (!IsValidName(newName))
        return Status::BadArgument;
    // A taken name is refused whether or not the entry is there.
    PathBuilder target(object.GetDirectory().value_or("").c_str());
    target.Append(std::string(newName).c_str());
    if (const Status taken = OpenPath(partition, target.Get(), AccessMode::LookUp).Error(); !LeadsNowhere(taken))
        return taken == Status::Ok ? Status::Exists : taken;

    const Result<Opening> lookedUp = LookUpObject(partition, object);
    KOS_TRY(lookedUp);
    ObjectDescriptor& entry = **lookedUp;
    if (entry.parent == nullptr)
        return Status::BadArgument;
    KOS_TRY(FindInsertPosition(partition, newName, entry.parent->address));
    KOS_TRY(partition.CheckAccess(AccessMode::Write));

    KOS_TRY(
        Transact(partition, kSectorsForEntryChange, [&] { return StoreEntryName(partition, entry.address, newName); }));
    TakeName(object, entry, std::string(newName));
    return Status::Ok;
}

Status CKFileSystemDataFlashV3::SwapEntries(CKPartition& partition, CKDiskObject& a, CKDiskObject& b)
{
    return SetLastError(SwapObjects(partition, a, b));
}

Status CKFileSystemDataFlashV3::SwapObjects(CKPartition& partition, CKDiskObject& a, CKDiskObject& b)
{
    const std::string nameA = a.GetName().value_or("");
    const std::string nameB = b.GetName().value_or("");
    if (nameA.empty() || nameB.empty())
        return Status::BadArgument;
    if (a.GetDirectory() != b.GetDirectory() || nameA == nameB)
        return Status::AccessDenied;
    const Result<Opening> entryA = LookUpObject(partition, a);
    KOS_TRY(entryA);
    const Result<Opening> entryB = LookUpObject(partition, b);
    KOS_TRY(entryB);
    KOS_TRY(partition.CheckAccess(AccessMode::Write));

    // An open object's path can be out of date, so the names come from the entries.
    const std::string storedA((*entryA)->info.Name());
    const std::string storedB((*entryB)->info.Name());
    if ((*entryA)->parent != (*entryB)->parent)
        return Status::AccessDenied;
    KOS_TRY(Transact(partition, kSectorsForEntryChange, [&] {
        KOS_TRY(StoreEntryName(partition, (*entryA)->address, storedB));
        return StoreEntryName(partition, (*entryB)->address, storedA);
    }));
    TakeName(a, **entryA, storedB);
    TakeName(b, **entryB, storedA);
    return Status::Ok;
}

} // namespace KOS
