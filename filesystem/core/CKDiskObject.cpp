/*
 * Turns a path into a partition and driver, and carries out on them the operations that files and
 * directories share. The driver is looked up again for each operation, and the object refers to
 * its opening only weakly, so it counts as closed once the partition drops its descriptor tree. An
 * open object answers GetInfo() from its descriptor; for a closed one the path is opened, read and
 * closed again. Probe() and CreateAs() return their status without storing it, which leaves that
 * to the caller.
 */
#include "filesystem/core/CKDiskObject.h"

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKDirectory.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/disk/IKDOSDisk.h"

#include <limits>

namespace KOS {
namespace {

// Opens the entry, copies its record and closes it again.
Status Inspect(const std::string& fullPath, AccessMode mode, EntryInfo& info)
{
    const Result<CKDiskObject::Location> location = CKDiskObject::ResolvePath(fullPath);
    KOS_TRY(location);
    if (ObjectDescriptor* descriptor = location->driver->Open(*location->partition, fullPath, mode)) {
        info = descriptor->info;
        location->driver->Close(*location->partition, descriptor);
    }
    return location->driver->GetLastError();
}

} // namespace

Result<CKDiskObject::Location> CKDiskObject::ResolvePath(std::string_view path)
{
    // The prefix check guarantees three characters, so both key reads below stay in range: in
    // "EA:dir", 'E' selects the disk and 'A' the partition.
    if (!HasDiskPrefix(path))
        return Status::BadArgument;
    const IKDOSDisk* disk = CKDOS::Instance().FindDisk(static_cast<uint8_t>(path[0]));
    CKPartition* partition = disk == nullptr ? nullptr : disk->FindPartition(static_cast<uint8_t>(path[1]));
    if (partition == nullptr || partition->Driver() == nullptr)
        return Status::NotFound;
    return Location{partition, partition->Driver()};
}

Result<CKDiskObject::Location> CKDiskObject::ResolvePathInto(std::string_view path, Status& record)
{
    Result<Location> location = ResolvePath(path);
    record = location.Error();
    return location;
}

Result<CKDiskObject::Location> CKDiskObject::Locate() const
{
    return HasPath() ? ResolvePath(directory_) : Status::NotFound;
}

void CKDiskObject::Attach(ObjectDescriptor* descriptor)
{
    // Attaching over a live opening would lose the only reference through which this object can
    // give it back. A closed descriptor may live on in the tree, so whoever closes it must also
    // attach null, or IsOpen() stays true.
    Require(descriptor == nullptr || !IsOpen());
    descriptor_ = descriptor == nullptr ? std::weak_ptr<ObjectDescriptor>() : descriptor->weak_from_this();
}

void CKDiskObject::AttachNew(ObjectDescriptor* descriptor)
{
    Attach(descriptor);
    if (descriptor != nullptr)
        cursor_.Reset(descriptor->address);
}

std::shared_ptr<Listing> CKDiskObject::BeginListing(SlotAddress directory)
{
    // The reset comes first because the new listing is built from the cursor.
    cursor_.Reset(kNoLink);
    return listing_ = std::make_shared<Listing>(Listing{cursor_, directory});
}

Status CKDiskObject::GetInfo(EntryInfo& info)
{
    if (const ObjectDescriptor* descriptor = Descriptor()) {
        // Pending changes are settled before the record is copied, so the caller does not get a
        // size that is about to change.
        if (const Result<Location> location = Locate())
            KOS_TRY(SetLastError(location->driver->Settle(*location->partition)));
        info = descriptor->info;
        return SetLastError(Status::Ok);
    }
    return HasPath() ? GetInfoOf(FullPath().c_str(), info) : SetLastError(Status::NotFound);
}

Status CKDiskObject::GetInfoOf(const char* path, EntryInfo& info)
{
    // A temporary directory object brings the path into its full form. When it ends up without a
    // path, the empty text fails the prefix check in ResolvePath() and the answer is BadArgument.
    const std::string fullPath = CKDirectory(path).GetFullPath().value_or("");
    return SetLastError(Inspect(fullPath, AccessMode::LookUp, info));
}

bool CKDiskObject::IsOfKind(EntryKind kind)
{
    EntryInfo info;
    return GetInfo(info) == Status::Ok && info.kind == kind;
}

uint32_t CKDiskObject::GetSize()
{
    EntryInfo info;
    return GetInfo(info) == Status::Ok ? info.Size() : 0;
}

Status CKDiskObject::Probe()
{
    EntryInfo ignored;
    return HasPath() ? Inspect(FullPath(), AccessMode::Read, ignored) : Status::NotFound;
}

bool CKDiskObject::Exists()
{
    return SetLastError(Locate().Error()) == Status::Ok && Probe() == Status::Ok;
}

uint8_t CKDiskObject::GetAttributes()
{
    const Result<Location> location = ResolvePathInto(directory_, lastError_);
    if (!location)
        return 0;
    const uint8_t attributes = location->driver->GetAttributes(*location->partition, *this);
    (void)SetLastError(location->driver->GetLastError());
    return attributes;
}

Status CKDiskObject::SetAttributes(uint8_t attributes)
{
    const Result<Location> location = ResolvePathInto(directory_, lastError_);
    KOS_TRY(location);
    location->driver->SetAttributes(*location->partition, *this, attributes);
    return SetLastError(location->driver->GetLastError());
}

Status CKDiskObject::Remove()
{
    // Failures that only say the path leads nowhere are merged into NotFound; DeviceLost, for one,
    // is passed on, since the entry may still exist.
    if (const Status probe = Probe(); probe != Status::Ok)
        return SetLastError(LeadsNowhere(probe) ? Status::NotFound : probe);
    if (IsOpen())
        return SetLastError(Status::Busy);
    const Result<Location> location = ResolvePathInto(directory_, lastError_);
    KOS_TRY(location);
    return SetLastError(location->driver->Remove(*location->partition, FullPath()));
}

Status CKDiskObject::Rename(const char* newName)
{
    const Result<Location> location = ResolvePathInto(directory_, lastError_);
    KOS_TRY(location);
    return SetLastError(location->driver->Rename(*location->partition, *this, newName == nullptr ? "" : newName));
}

Status CKDiskObject::CreateAs(EntryKind kind)
{
    if (IsOpen())
        return Status::Exists;
    const Result<Location> location = Locate();
    KOS_TRY(location);
    // Only an existing entry or a lost device stops the creation here. After any other probe
    // failure the driver is asked to create the entry, and its own status becomes the answer.
    if (const Status probe = Probe(); probe == Status::Ok || probe == Status::DeviceLost)
        return probe == Status::Ok ? Status::Exists : probe;

    auto [partition, driver] = *location;
    KOS_TRY(partition->CheckAccess(AccessMode::Write));
    AttachNew(kind == EntryKind::File ? driver->CreateFile(*partition, FullPath())
                                      : driver->CreateDirectory(*partition, FullPath()));
    return driver->GetLastError();
}

// Gives no target for a negative result or a negative offset from either end. From position 10, an
// offset of -4 gives 6, and -11 gives -1, which is refused. From the end of 100 bytes, 30 gives
// 70.
std::optional<uint32_t> CKDiskObject::ComputeSeekTarget(int32_t offset, SeekOrigin origin, uint32_t size) const
{
    if (origin == SeekOrigin::Current) {
        // The sum is formed in 64 bits, because an unsigned 32-bit position plus a signed offset
        // can leave the range on both sides.
        const int64_t target = int64_t{cursor_.position} + offset;
        if (target >= 0 && target <= std::numeric_limits<uint32_t>::max())
            return static_cast<uint32_t>(target);
    }
    if (origin == SeekOrigin::Start && offset >= 0)
        return static_cast<uint32_t>(offset);
    // An offset above the size wraps to a target that the driver refuses as beyond the end.
    if (origin == SeekOrigin::End && offset >= 0)
        return size - static_cast<uint32_t>(offset);
    return std::nullopt;
}

} // namespace KOS
