/*
 * Lists, closes and swaps directory entries by resolving the path to a partition and its driver on
 * each call and leaving the disk work to that driver. A listing step opens the directory, reads
 * one entry and closes it again, so between steps only the cursor and listing in the base object
 * survive. The two read calls store the outcome in the last error; the helpers beneath them only
 * return it.
 */
#include "filesystem/core/CKDirectory.h"

#include "filesystem/core/CKDOS.h"

namespace KOS {

CKDirectory::~CKDirectory()
{
    if (IsOpen())
        // Nobody is left to hear a failure.
        (void)Close();
}

Status CKDirectory::SetPath(const char* text)
{
    std::string trimmed = text == nullptr ? "" : text;
    // "EA:dir/." becomes "EA:dir", while "EA:." loses just the dot, because "EA:" needs its colon
    // to name the root.
    if (trimmed.ends_with("/."))
        trimmed.resize(trimmed.size() - 2);
    else if (trimmed.ends_with(":."))
        trimmed.pop_back();
    return CKDiskObject::SetPath(trimmed.c_str());
}

Result<CKDiskObject::Location> CKDirectory::OpenForListing()
{
    if (IsOpen())
        return Status::Exists;
    const Result<Location> location = Locate();
    KOS_TRY(location);
    Attach(location->driver->Open(*location->partition, FullPath(), AccessMode::Read));
    KOS_TRY(location->driver->GetLastError());
    // The kind is checked only after attaching, since IsDirectory() then reads it from the open
    // descriptor instead of looking the path up again.
    return IsDirectory() ? location : Status::NotADirectory;
}

Status CKDirectory::ReadEntry(EntryInfo& info, bool first)
{
    const Result<Location> location = OpenForListing();
    KOS_TRY(location);
    auto [partition, driver] = *location;
    const Status status =
        first ? driver->ReadFirstEntry(info, *partition, *this) : driver->ReadNextEntry(info, *partition, *this);
    // The entry's status is the answer; the descriptor was opened just above, so it closes.
    (void)Close();
    return status;
}

Status CKDirectory::ReadFirstEntry(EntryInfo& info)
{
    if (!IsOpen())
        Cursor().position = 0;
    return SetLastError(ReadEntry(info, true));
}

Status CKDirectory::ReadNextEntry(EntryInfo& info)
{
    // Any failure resets the position, not just the end, so a listing broken off by an error
    // starts over instead of resuming midway.
    if (SetLastError(ReadEntry(info, false)) != Status::Ok)
        Cursor().position = 0;
    return GetLastError();
}

Status CKDirectory::SwapEntries(const char* nameA, const char* nameB)
{
    // Joined to this directory, an empty name would name the directory itself.
    if (nameA == nullptr || nameB == nullptr || *nameA == '\0' || *nameB == '\0')
        return SetLastError(Status::BadArgument);
    const Result<Location> location = ResolvePath(directory_);
    KOS_TRY(SetLastError(location.Error()));

    const auto place = [&](CKDiskObject& object, const char* name) {
        PathBuilder path(FullPath().c_str());
        path.Append(name);
        // A name that makes no path leaves the object without one, and the driver refuses that.
        (void)object.SetPath(path.Get().c_str());
    };
    CKDiskObject a;
    CKDiskObject b;
    place(a, nameA);
    place(b, nameB);
    return location->driver->SwapEntries(*location->partition, a, b);
}

Status CKDirectory::Close()
{
    const Result<Location> location = ResolvePath(directory_);
    KOS_TRY(location);
    if (!location->driver->Close(*location->partition, Descriptor()))
        return Status::Busy;
    Attach(nullptr);
    return Status::Ok;
}

bool CKDirectory::IsRootPath()
{
    (void)SetLastError(HasPath() ? Status::Ok : Status::NotFound);
    return (directory_.ends_with(':') || directory_.ends_with('.')) && name_.empty();
}

std::optional<std::string> CKDirectory::GetCurrentDirectory()
{
    return CKDOS::Instance().CurrentDirectoryName();
}

Status CKDirectory::ChangeDirectory(const char* path)
{
    return CKDOS::Instance().ChangeDirectory(path);
}

} // namespace KOS
