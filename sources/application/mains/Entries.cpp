// Only the status of an export's main operation goes through `CheckMeterLost`, which destroys the shared objects.

#include "filesystem/core/CKDOS.h"
#include "sources/application/mains/Interface.h"
#include "sources/application/mains/exporter.h"
#include "support/TextConversion.h"

#include <functional>

namespace KDS {
namespace {

using KOS::CKFile;
using KOS::Status;

// A text that is null or was cut short would name another entry than the host meant.
Status CheckWhole(const NarrowText& text)
{
    return text.IsComplete() ? Status::Ok : Status::BadArgument;
}

Status CheckBuffer(const void* buffer, uint32_t size)
{
    return buffer == nullptr && size != 0 ? Status::BadArgument : Status::Ok;
}

Status CheckMeterOpen()
{
    return g_dataFlash ? Status::Ok : Status::NotOpen;
}

Status TraceFailure(Status status)
{
    if (status != Status::Ok)
        DebugLine().AppendLiteral("failed status").AppendInt(static_cast<int32_t>(status));
    return status;
}

// The file object would refuse a path without a final name and go on naming the previous call's file. After any other
// refusal it has no path, which the operation that follows reports.
Status SetFilePath(const NarrowText& path)
{
    if (!CKFile::EndsWithName(path.Text()))
        return Status::BadArgument;
    (void)g_file->SetPath(path.Text());
    return Status::Ok;
}

// No file stays open between two exports, where it would be in the way of its own removal. Even an opening that
// fails can leave the object open.
struct FileCloser {
    ~FileCloser()
    {
        if (g_file)
            // Closing only gives back the descriptor, and the export has its answer.
            (void)g_file->Close();
    }
};

Status OpenFile(const NarrowText& path, uint8_t mode)
{
    KOS_TRY(SetFilePath(path));
    return g_file->Open(mode);
}

Status EnterDirectory(const NarrowText& path)
{
    DebugLine().AppendLiteral("getEntry").AppendText(path.Text());
    KOS::CKDOS& registry = KOS::CKDOS::Instance();
    KOS_TRY(TraceFailure(registry.ChangeDirectory(path.Text())));
    KOS_TRY(CheckMeterOpen());
    // No listing stays open between two exports, since each read closes its own; this only makes sure.
    (void)g_directory->Close();
    // Not `path` again: a relative one would now start from the directory that it has just led to.
    return g_directory->SetPath(registry.CurrentDirectoryName().value_or("").c_str());
}

Status RenameFile(const NarrowText& newName)
{
    if (g_file->IsFile() || g_file->IsDirectory())
        return TraceFailure(g_file->Rename(newName.Text()));
    const Status lookUp = g_file->GetLastError();
    return lookUp == Status::Ok || KOS::LeadsNowhere(lookUp) ? Status::NotFound : lookUp;
}

// On a directory object of its own, so that a listing under way goes on.
template <class Operation>
Status ChangeEntry(const wchar_t* widePath, Operation operation)
{
    const NarrowText path(widePath);
    KOS_TRY(CheckWhole(path));
    const Status status = std::invoke(operation, KOS::CKDirectory(path.Text()));
    return CheckMeterLost(status);
}

} // namespace

Status GetEntry(const wchar_t* widePath, wchar_t* name, uint8_t* kind, uint8_t* attributes, uint32_t* size)
{
    if (AnyNull(name, kind, attributes, size))
        return Status::BadArgument;
    const NarrowText path(widePath);
    KOS_TRY(CheckWhole(path));
    const bool first = *widePath != L'\0';
    KOS_TRY(first ? EnterDirectory(path) : CheckMeterOpen());

    KOS::EntryInfo info;
    const Status status = first ? g_directory->ReadFirstEntry(info) : g_directory->ReadNextEntry(info);
    if (status != Status::Ok) {
        DebugLine()
            .AppendLiteral(status == Status::NotFound ? "EndOfDirectory" : "Examine fail %d")
            .AppendInt(static_cast<int32_t>(status));
        return CheckMeterLost(status);
    }
    const std::string terminatedName(info.Name());
    DebugLine().AppendLiteral("\t").AppendText(terminatedName);
    WideText(name, KDS_NAME_WIDTH).Assign(terminatedName.c_str());
    *kind = static_cast<uint8_t>(info.kind);
    *attributes = info.attributes;
    *size = info.Size();
    return Status::Ok;
}

Status ReadEntry(const wchar_t* widePath, void* buffer, uint32_t offset, uint32_t size)
{
    const NarrowText path(widePath);
    KOS_TRY(CheckWhole(path));
    KOS_TRY(CheckBuffer(buffer, size));
    KOS_TRY(CheckMeterOpen());
    DebugLine().AppendLiteral("readEntry").AppendText(path.Text());

    const FileCloser closer;
    KOS_TRY(TraceFailure(OpenFile(path, CKFile::kRead)));
    const uint32_t fileSize = g_file->GetSize();
    DebugLine().AppendLiteral("\tsize").AppendUnsigned(fileSize);
    if (fileSize < offset)
        return Status::BeyondEnd;
    const Status seek = g_file->Seek(static_cast<int32_t>(offset), KOS::SeekOrigin::Start);
    DebugLine().AppendLiteral("\toffset").AppendUnsigned(offset);
    KOS_TRY(seek);
    return CheckMeterLost(g_file->Read(static_cast<uint8_t*>(buffer), size));
}

Status WriteEntry(const wchar_t* widePath, const void* data, uint32_t size)
{
    const NarrowText path(widePath);
    KOS_TRY(CheckWhole(path));
    KOS_TRY(CheckBuffer(data, size));
    KOS_TRY(CheckMeterOpen());

    const FileCloser closer;
    KOS_TRY(OpenFile(path, CKFile::kRead | CKFile::kWrite));
    return size == 0 ? Status::Ok : CheckMeterLost(g_file->Write(static_cast<const uint8_t*>(data), size));
}

Status CreateEntry(const wchar_t* path)
{
    return ChangeEntry(path, &KOS::CKDirectory::Create);
}

Status RemoveEntry(const wchar_t* path)
{
    return ChangeEntry(path, &KOS::CKDirectory::Remove);
}

Status RenameEntry(const wchar_t* widePath, const wchar_t* wideName)
{
    const NarrowText path(widePath);
    const NarrowText newName(wideName);
    KOS_TRY(CheckWhole(path));
    KOS_TRY(CheckWhole(newName));
    KOS_TRY(CheckMeterOpen());
    DebugLine().AppendLiteral("renameEntry").AppendText(path.Text()).AppendLiteral("->").AppendText(newName.Text());
    KOS_TRY(SetFilePath(path));
    return CheckMeterLost(RenameFile(newName));
}

Status SwapEntries(const wchar_t* widePathA, const wchar_t* widePathB)
{
    const NarrowText pathA(widePathA);
    const NarrowText pathB(widePathB);
    KOS_TRY(CheckWhole(pathA));
    KOS_TRY(CheckWhole(pathB));
    KOS_TRY(CheckMeterOpen());
    // Whatever it answers, a swap ends a listing, in its own directory too, where the names have changed places.
    g_directory->EndListing();
    DebugLine().AppendLiteral("swapEntries").AppendText(pathA.Text()).AppendLiteral("<->").AppendText(pathB.Text());

    // These two only split the paths.
    CKFile a(pathA.Text());
    CKFile b(pathB.Text());
    if (!a.GetDirectory() || !b.GetDirectory())
        return Status::BadArgument;
    if (a.GetDirectory() != b.GetDirectory())
        return Status::AccessDenied;
    // No listing stays open between two exports, since each read closes its own; this only makes sure.
    (void)g_directory->Close();
    KOS_TRY(g_directory->SetPath(a.GetDirectory()->c_str()));
    return CheckMeterLost(g_directory->SwapEntries(a.GetName()->c_str(), b.GetName()->c_str()));
}

} // namespace KDS
