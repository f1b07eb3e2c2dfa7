#pragma once

#include "filesystem/core/CKDiskObject.h"

namespace KOS {

class CKDirectory : public CKDiskObject {
public:
    CKDirectory() = default;
    // The status of the path stays in the last error.
    explicit CKDirectory(const char* path) { (void)CKDirectory::SetPath(path); }
    ~CKDirectory() override;

    // A final "." is dropped.
    Status SetPath(const char* text) override;

    // The directory is open only during each call. `NotFound` ends the listing, and the call after it starts again.
    // A path that names a file answers `NotADirectory` and leaves the object open on it.
    Status ReadFirstEntry(EntryInfo& info);
    Status ReadNextEntry(EntryInfo& info);

    // The new directory stays open.
    Status Create() { return SetLastError(CreateAs(EntryKind::Directory)); }
    // Exchanges the names of two entries of this directory.
    Status SwapEntries(const char* nameA, const char* nameB);
    // `Busy` when it was not open. Leaves the last error alone.
    Status Close();
    bool IsRootPath();

    static std::optional<std::string> GetCurrentDirectory();
    static Status ChangeDirectory(const char* path);

private:
    Result<Location> OpenForListing();
    Status ReadEntry(EntryInfo& info, bool first);
};

} // namespace KOS
