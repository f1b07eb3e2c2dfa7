#pragma once

#include "filesystem/Status.h"
#include "filesystem/core/IKFileSystem.h"
#include "filesystem/core/Listing.h"
#include "filesystem/core/ObjectDescriptor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace KOS {

enum class SeekOrigin { Start = 0, End = 1, Current = 2 };

// Whether a failed look-up only says that the path leads nowhere. Any other failure (a transfer, damage, a lock)
// leaves open whether the entry exists, and must not be reported as its absence.
constexpr bool LeadsNowhere(Status status)
{
    return status == Status::NotFound || status == Status::NotADirectory || status == Status::AccessDenied ||
           status == Status::BadArgument;
}

// A file or directory named by a path: "EA:dir/name" is `name` in `dir` on partition A of disk E, and a path without
// that prefix is taken from the registry's current directory. Every operation leaves its status in the last error.
class CKDiskObject {
public:
    CKDiskObject() = default;
    CKDiskObject(const CKDiskObject&) = delete;
    CKDiskObject& operator=(const CKDiskObject&) = delete;
    virtual ~CKDiskObject() = default;

    // A text that is null or comes to nothing leaves the previous path in place; another refusal leaves no path.
    virtual Status SetPath(const char* text);

    Status GetInfo(EntryInfo& info);
    Status GetInfoOf(const char* path, EntryInfo& info);
    Status GetLastError() const { return lastError_; }
    bool IsDirectory() { return IsOfKind(EntryKind::Directory); }
    bool IsFile() { return IsOfKind(EntryKind::File); }
    uint32_t GetSize();
    // Whether the entry can be opened for reading.
    bool Exists();
    uint8_t GetAttributes();
    Status SetAttributes(uint8_t attributes);
    Status Remove();
    // Within its directory.
    Status Rename(const char* newName);

    // None while no path is set.
    std::optional<std::string> GetName();
    std::optional<std::string> GetDirectory();
    std::optional<std::string> GetFullPath();
    // From the current directory; also none without one.
    std::optional<std::string> GetRelativeDirectory();
    std::optional<std::string> GetRelativePath();

    // For the drivers and the registry.

    bool IsOpen() const { return !descriptor_.expired(); }
    ObjectDescriptor* Descriptor() const { return descriptor_.lock().get(); }
    // Takes over one opening; null forgets it.
    void Attach(ObjectDescriptor* descriptor);
    FileCursor& Cursor() { return cursor_; }
    const FileCursor& Cursor() const { return cursor_; }
    Listing* CurrentListing() const { return listing_.get(); }
    std::shared_ptr<Listing> BeginListing(SlotAddress directory);
    // The next step of the listing finds its end.
    void EndListing() { listing_.reset(); }

    struct Location {
        CKPartition* partition = nullptr;
        IKFileSystem* driver = nullptr;
    };

    static Result<Location> ResolvePath(std::string_view path);
    // Also stores the status in the caller's record.
    static Result<Location> ResolvePathInto(std::string_view path, Status& record);

    // Path texts. Both '/' and ':' separate; a separator is answered as the index after it, or -1.

    // Drops empty and "." components, resolves ".." and drops a trailing '/'. The final name is never changed.
    static std::string NormalizePath(std::string_view text);
    static bool HasDiskPrefix(std::string_view text) { return text.size() >= 3 && text[2] == ':'; }
    static int FindNextSeparator(std::string_view text, int start);
    static int FindLastSeparator(std::string_view text);
    static int CountComponents(std::string_view text, int start);

    std::optional<uint32_t> ComputeSeekTarget(int32_t offset, SeekOrigin origin, uint32_t size) const;

protected:
    // Returns the status that it keeps, to be returned at once; a call that only keeps one casts the copy away.
    Status SetLastError(Status status) { return lastError_ = status; }
    bool HasPath() const { return !directory_.empty(); }
    // Empty while no path is set.
    std::string FullPath() const;
    // `NotFound` while no path is set.
    Result<Location> Locate() const;
    // Opens for reading and closes again.
    Status Probe();
    // Makes the entry that the path names and leaves it open.
    Status CreateAs(EntryKind kind);
    void AttachNew(ObjectDescriptor* descriptor);

    std::string directory_; // "EA:" or "EA:dir"; empty while no path is set.
    std::string name_;      // Empty for the root.

private:
    Status ParsePath(const std::string& text);
    bool IsOfKind(EntryKind kind);
    std::optional<std::string> IfPathIsSet(std::string text);

    std::weak_ptr<ObjectDescriptor> descriptor_;
    Status lastError_ = Status::Ok;
    FileCursor cursor_;
    std::shared_ptr<Listing> listing_;
};

// Whether the text holds no ':' but as its third character.
bool IsColonPlacementValid(std::string_view text);
// Up to the first '/'.
uint8_t FirstComponentLength(std::string_view text);

// Joins components with '/', except after one that ends with ':'.
class PathBuilder {
public:
    explicit PathBuilder(const char* first) { Append(first); }

    // Nothing for a null text.
    void Append(const char* component);
    const std::string& Get() const { return text_; }

private:
    std::string text_;
    bool started_ = false;
};

} // namespace KOS
