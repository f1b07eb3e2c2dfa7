#pragma once

#include "filesystem/Status.h"
#include "filesystem/core/IKFileSystem.h"
#include "filesystem/core/Listing.h"
#include "filesystem/core/ObjectDescriptor.h"
#include "filesystem/format/PartitionDescriptor.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace KOS {

class CKDirectory;
class IKDOSDisk;

// The run-time object of one partition. The disk owns it and its descriptor.
class CKPartition {
public:
    // `driver` is null when none is registered for the descriptor's type.
    CKPartition(IKDOSDisk& disk, IKFileSystem* driver, PartitionDescriptor& descriptor, uint32_t firstSector);
    CKPartition(const CKPartition&) = delete;
    CKPartition& operator=(const CKPartition&) = delete;
    ~CKPartition();

    IKDOSDisk& Disk() const { return disk_; }
    IKFileSystem* Driver() const { return driver_; }
    void SetDriver(IKFileSystem* driver) { driver_ = driver; }
    PartitionDescriptor& Descriptor() const { return descriptor_; }

    // The disk sector that is sector 0 of the partition.
    uint32_t FirstSector() const { return firstSector_; }
    uint16_t SectorCount() const;
    uint32_t ByteSize() const;
    uint32_t UsedBytes() const;
    uint16_t FreeSectors() const;

    bool IsMounted() const { return mounted_; }
    bool IsWritable() const { return writable_; }
    // The disk sets both before `Mount` and clears them when it fails.
    void SetMounted(bool mounted, bool writable);
    Status CheckAccess(AccessMode mode) const;

    Status GetLastError() const { return lastError_; }
    // Returns the status that it keeps, to be returned at once; a call that only keeps one casts the copy away.
    // `Inconsistent` also clears the consistent flag, which only a format sets again.
    Status SetLastError(Status status);

    // Lets the driver settle what was interrupted, then opens the root.
    Status Mount();
    // Also makes the root the registry's current directory.
    ObjectDescriptor* OpenRoot();
    void Unmount();
    Status Format();

    ObjectDescriptor* Root() const { return root_.get(); }
    // The registry's current directory, while it lies in this partition.
    CKDirectory* CurrentDirectory() const { return currentDirectory_.get(); }
    void SetCurrentDirectory(std::unique_ptr<CKDirectory> directory);
    IKFileSystemDataStorage* DataStorage() const { return dataStorage_.get(); }
    void SetDataStorage(std::unique_ptr<IKFileSystemDataStorage> storage) { dataStorage_ = std::move(storage); }
    ListingSet& Listings() { return listings_; }

    // The tree of descriptors.

    bool AppendDescriptor(ObjectDescriptor* parent, std::shared_ptr<ObjectDescriptor> descriptor);
    // Takes a descriptor that is not open out of the tree, which frees it.
    bool UnlinkDescriptor(ObjectDescriptor* descriptor);
    // One opening on the descriptor and on each ancestor, or on none.
    bool OpenDescriptorChain(ObjectDescriptor& descriptor, LockMode mode, bool lookUp);
    bool CloseDescriptorChain(ObjectDescriptor& descriptor);
    static ObjectDescriptor* FindCachedChild(const ObjectDescriptor& parent, std::string_view name);

private:
    uint32_t PageCount() const { return descriptor_.lastPage - descriptor_.firstPage + 1U; }

    IKDOSDisk& disk_;
    IKFileSystem* driver_;
    PartitionDescriptor& descriptor_;
    uint32_t firstSector_;
    std::shared_ptr<ObjectDescriptor> root_;
    bool mounted_ = false;
    bool writable_ = false;
    Status lastError_ = Status::Ok;
    std::unique_ptr<CKDirectory> currentDirectory_;
    std::unique_ptr<IKFileSystemDataStorage> dataStorage_;
    ListingSet listings_;
};

} // namespace KOS
