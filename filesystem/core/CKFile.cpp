/*
 * Opens, creates, reads, writes and positions a file through the driver of the partition that its
 * path leads to. Work on an open file passes through OnOpenFile(), which checks the opening, finds
 * the driver again and stores the outcome in the last error. The position belongs to this object
 * but the size to the descriptor, so GetPosition() limits the one by the other.
 */
#include "filesystem/core/CKFile.h"

#include "filesystem/core/CKPartition.h"

#include <algorithm>

namespace KOS {

CKFile::~CKFile()
{
    // Nobody is left to hear a failure.
    (void)Close();
}

bool CKFile::EndsWithName(std::string_view path)
{
    // Without a separator the answer is -1, which is raised to 0 so that the whole text counts as
    // the name. For "EA:dir/f" it is 7, which leaves "f".
    const std::string_view name = path.substr(static_cast<size_t>(std::max(FindLastSeparator(path), 0)));
    return !name.empty() && name != "." && name != "..";
}

Status CKFile::SetPath(const char* text)
{
    if (text == nullptr || !EndsWithName(text))
        return SetLastError(Status::BadArgument);
    return CKDiskObject::SetPath(text);
}

Status CKFile::Open(uint8_t mode)
{
    return SetLastError(OpenOrCreate(mode));
}

Status CKFile::OpenOrCreate(uint8_t mode)
{
    if (IsOpen())
        return Status::Exists;
    if (!HasPath())
        return Status::NotSupported;
    const Result<Location> location = Locate();
    KOS_TRY(location);
    auto [partition, driver] = *location;
    const bool writing = (mode & kWrite) != 0;
    const AccessMode access = writing ? AccessMode::Write : AccessMode::Read;
    // Access is checked before the driver is called, so a refused write cannot create a file.
    KOS_TRY(partition->CheckAccess(access));

    Attach(driver->Open(*partition, FullPath(), access));
    // The cursor outlives a close, so an opened file is rewound, while a created one gets its
    // cursor from AttachNew(). Only NotFound leads to creation; a file that fails to open for
    // another reason must not be replaced.
    if (IsOpen())
        KOS_TRY(driver->Rewind(*partition, *this));
    else if (writing && driver->GetLastError() == Status::NotFound)
        AttachNew(driver->CreateFile(*partition, FullPath()));
    KOS_TRY(driver->GetLastError());

    // A failed seek must be reported: the next write would otherwise land on the start of the file.
    return writing && (mode & kAppend) != 0 && IsFile() ? Seek(0, SeekOrigin::End) : Status::Ok;
}

template <class Operation>
Status CKFile::OnOpenFile(Operation operation)
{
    // A closed file never reaches the operation, which is why the callers' lambdas use
    // Descriptor() without a null check.
    const Result<Location> location = IsOpen() ? Locate() : Status::NotFound;
    return SetLastError(location ? operation(*location->driver, *location->partition) : location.Error());
}

Status CKFile::Close()
{
    return OnOpenFile([&](IKFileSystem& driver, CKPartition& partition) {
        // The descriptor is let go only when the driver has closed it, so after a refusal the file
        // still counts as open.
        if (driver.Close(partition, Descriptor()))
            Attach(nullptr);
        return driver.GetLastError();
    });
}

Status CKFile::Read(uint8_t* buffer, uint32_t length)
{
    return OnOpenFile(
        [&](IKFileSystem& driver, CKPartition& partition) { return driver.Read(partition, *this, buffer, length); });
}

Status CKFile::Write(const uint8_t* data, uint32_t length)
{
    return OnOpenFile(
        [&](IKFileSystem& driver, CKPartition& partition) { return driver.Write(partition, *this, data, length); });
}

Status CKFile::WriteBuffers(std::span<const WriteRequest> pieces)
{
    return OnOpenFile(
        [&](IKFileSystem& driver, CKPartition& partition) { return driver.WriteBuffers(partition, *this, pieces); });
}

Status CKFile::Truncate(uint32_t size)
{
    return OnOpenFile(
        [&](IKFileSystem& driver, CKPartition& partition) { return driver.Truncate(partition, *this, size); });
}

Status CKFile::Seek(int32_t offset, SeekOrigin origin)
{
    return OnOpenFile([&](IKFileSystem& driver, CKPartition& partition) {
        KOS_TRY(driver.Settle(partition));
        // A cursor beyond a shortened end is pulled back first: position 80 in a file now 50 bytes
        // long becomes 50, and a relative offset of -10 then leads to 40.
        Cursor().position = GetPosition();
        const std::optional<uint32_t> target = ComputeSeekTarget(offset, origin, Descriptor()->info.Size());
        if (!target)
            return Status::BadArgument;
        driver.Seek(partition, *this, *target);
        return driver.GetLastError();
    });
}

// While the device does not answer, the size from before the change stands; the next read or write reports why.
uint32_t CKFile::SettledSize() const
{
    if (const Result<Location> location = Locate())
        (void)location->driver->Settle(*location->partition);
    return Descriptor()->info.Size();
}

// A file that was shortened under the cursor goes on at its new end.
uint32_t CKFile::GetPosition() const
{
    return IsOpen() ? std::min(Cursor().position, SettledSize()) : 0;
}

bool CKFile::IsEndOfFile() const
{
    return IsOpen() && Cursor().position >= SettledSize();
}

} // namespace KOS
