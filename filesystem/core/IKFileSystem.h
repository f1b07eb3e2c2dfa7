#pragma once

#include "filesystem/Status.h"
#include "filesystem/core/ObjectDescriptor.h"
#include "filesystem/disk/SectorCache.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace KOS {

class CKDiskObject;
class CKPartition;
class IKPartitionChecker;

enum class AccessMode : uint8_t { LookUp = 0, Read = 1, Write = 2 };

// One piece of a write that is made of several.
struct WriteRequest {
    const uint8_t* data;
    uint32_t position;
    uint32_t length;
};

// What a driver keeps for one mounted partition. The partition owns it.
class IKFileSystemDataStorage {
public:
    explicit IKFileSystemDataStorage(uint32_t typeId) : typeId_(typeId) {}
    virtual ~IKFileSystemDataStorage() = default;

    uint32_t TypeId() const { return typeId_; }

private:
    uint32_t typeId_;
};

// The driver of one file-system version. One object serves every partition of its type and keeps nothing but the
// last error, in which each operation leaves its outcome; read it before the next call. Paths are full and normalised:
// "EA:dir/name", or "EA:" for the root.
class IKFileSystem {
public:
    IKFileSystem() = default;
    IKFileSystem(const IKFileSystem&) = delete;
    IKFileSystem& operator=(const IKFileSystem&) = delete;
    virtual ~IKFileSystem() = default;

    virtual uint32_t GetType() const = 0;
    virtual bool Format(CKPartition& partition) = 0;

    // Each answers an open descriptor, to be given back with `Close`, or null. A new file is held exclusively.
    virtual ObjectDescriptor* CreateDirectory(CKPartition& partition, std::string_view path) = 0;
    virtual ObjectDescriptor* CreateFile(CKPartition& partition, std::string_view path) = 0;
    virtual ObjectDescriptor* Open(CKPartition& partition, std::string_view path, AccessMode mode) = 0;

    // `Busy` while an object holds the entry open. The current directory can be removed: its parent takes its place.
    virtual Status Remove(CKPartition& partition, std::string_view path) = 0;
    virtual bool Close(CKPartition& partition, ObjectDescriptor* descriptor) = 0;
    virtual std::shared_ptr<ObjectDescriptor> OpenRootDirectory(CKPartition& partition) = 0;

    // Finishes or undoes a change that failed. Comes before anything reads the partition or a descriptor's size.
    virtual Status Settle(CKPartition& /*partition*/) { return Status::Ok; }

    // An object that is not open is looked up by its path.
    virtual uint8_t GetAttributes(CKPartition& partition, CKDiskObject& object) = 0;
    virtual uint32_t Tell(CKPartition& partition, const CKDiskObject& object) const = 0;
    virtual bool SetAttributes(CKPartition& partition, CKDiskObject& object, uint8_t attributes) = 0;
    virtual Status Rename(CKPartition& partition, CKDiskObject& object, std::string_view newName) = 0;
    // Two entries of one directory exchange their names.
    virtual Status SwapEntries(CKPartition& partition, CKDiskObject& a, CKDiskObject& b) = 0;

    // At the cursor of an open file.
    virtual Status Read(CKPartition& partition, CKDiskObject& object, uint8_t* buffer, uint32_t length) = 0;
    virtual Status Write(CKPartition& partition, CKDiskObject& object, const uint8_t* data, uint32_t length) = 0;
    // All pieces in one update. A driver that cannot answers `DeviceLost`.
    virtual Status WriteBuffers(CKPartition& partition, CKDiskObject& object, std::span<const WriteRequest> pieces);
    virtual bool Seek(CKPartition& partition, CKDiskObject& object, uint32_t position) = 0;
    virtual Status Rewind(CKPartition& partition, CKDiskObject& object) = 0;

    // Of an open directory; `NotFound` after the last entry. These two leave the last error alone.
    virtual Status ReadFirstEntry(EntryInfo& info, CKPartition& partition, CKDiskObject& object) = 0;
    virtual Status ReadNextEntry(EntryInfo& info, CKPartition& partition, CKDiskObject& object) = 0;

    // Only shrinks.
    virtual Status Truncate(CKPartition& partition, CKDiskObject& object, uint32_t size) = 0;
    virtual bool Exists(CKPartition& partition, std::string_view path) = 0;
    virtual std::unique_ptr<IKFileSystemDataStorage> CreateDataStorage(CKPartition& partition) = 0;
    // Prepares the run-time state and settles an interrupted update.
    virtual Status Mount(CKPartition& partition) = 0;
    virtual IKPartitionChecker& GetPartitionChecker() = 0;

    // Frees the descriptor and its ancestors, up to the first that is still open.
    bool ReleaseDescriptors(CKPartition& partition, ObjectDescriptor* descriptor);
    // Writes a sector that lies dirty in the cache to the flash at once. When that fails it stays there, dirty.
    static Status FlushSector(CKPartition& partition, CachedSector& entry);

    Status GetLastError() const { return lastError_; }

protected:
    // Returns the status that it keeps, to be returned at once; a call that only keeps one casts the copy away.
    Status SetLastError(Status status) { return lastError_ = status; }

private:
    Status lastError_ = Status::Ok;
};

} // namespace KOS
