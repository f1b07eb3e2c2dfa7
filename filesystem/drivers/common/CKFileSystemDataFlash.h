#pragma once

#include "filesystem/core/CKDiskObject.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/core/IKFileSystem.h"
#include "filesystem/disk/IKDOSDisk.h"
#include "filesystem/drivers/common/FilePosition.h"
#include "filesystem/drivers/common/ListWalk.h"

#include <functional>
#include <span>

namespace KOS {

// What the three versions share: the tree of entries, the chains of index entries and the typed sector lists, all
// over "read a logical sector" and "write a logical sector".
class CKFileSystemDataFlash : public IKFileSystem {
public:
    // Paths.cpp
    ObjectDescriptor* Open(CKPartition& partition, std::string_view path, AccessMode mode) override;
    bool Close(CKPartition& partition, ObjectDescriptor* descriptor) override;
    std::shared_ptr<ObjectDescriptor> OpenRootDirectory(CKPartition& partition) override;
    bool Exists(CKPartition& partition, std::string_view path) override;

    // Directories.cpp
    ObjectDescriptor* CreateDirectory(CKPartition& partition, std::string_view path) override;
    ObjectDescriptor* CreateFile(CKPartition& partition, std::string_view path) override;
    Status Remove(CKPartition& partition, std::string_view path) override;
    uint8_t GetAttributes(CKPartition& partition, CKDiskObject& object) override;
    bool SetAttributes(CKPartition& partition, CKDiskObject& object, uint8_t attributes) override;
    // `NotSupported`, unless the version overrides them.
    Status Rename(CKPartition& partition, CKDiskObject& object, std::string_view newName) override;
    Status SwapEntries(CKPartition& partition, CKDiskObject& a, CKDiskObject& b) override;

    // Listings.cpp
    Status ReadFirstEntry(EntryInfo& info, CKPartition& partition, CKDiskObject& object) override;
    Status ReadNextEntry(EntryInfo& info, CKPartition& partition, CKDiskObject& object) override;

    // FileData.cpp
    uint32_t Tell(CKPartition& partition, const CKDiskObject& object) const override;
    bool Seek(CKPartition& partition, CKDiskObject& object, uint32_t position) override;
    Status Rewind(CKPartition& partition, CKDiskObject& object) override;

    // A sector of the partition, past any map. With `ChecksumMismatch` it comes with its bytes.
    static HeldSector ReadPhysical(CKPartition& partition, uint16_t sector);

protected:
    using Steps = std::function<Status()>;

    enum class WriteMode { Direct, CopyOnWrite };
    enum class ListEnd { Head, Tail };

    // One opening of a descriptor that an operation takes for itself, given back when the operation ends.
    struct GiveBack {
        void operator()(ObjectDescriptor* descriptor) const;

        CKFileSystemDataFlash* driver = nullptr;
        CKPartition* partition = nullptr;
    };
    using Opening = std::unique_ptr<ObjectDescriptor, GiveBack>;

    // An entry as found among the children of a directory.
    struct FoundEntry {
        SlotAddress address;     // `kNoLink` when it is not there.
        SlotAddress predecessor; // The child before it (the last one when it is not there), or else the directory.
        SlotAddress directory;
        SlotAddress next;
        SlotAddress child;
        EntryInfo info;
    };

    static constexpr uint32_t kMaxSectors = 8191;
    static constexpr std::string_view kLongRootName = "_ROOT_DIRECTORY_"; // Of V1 and V2.
    // More than any change to single entries copies and takes.
    static constexpr uint32_t kSectorsForEntryChange = 16;

    // What a version supplies.

    virtual HeldSector ReadLogicalSector(CKPartition& partition, uint16_t sector) = 0;
    // For a sector from `ReadLogicalSector`.
    virtual Status WriteLogicalSector(CKPartition& partition, HeldSector sector) = 0;
    // Runs the steps of one change, which takes at most so many sectors off the free list while it lasts.
    virtual Status Transact(CKPartition& partition, uint32_t sectorsAtMost, const Steps& steps) = 0;
    // A free sector, made an empty member of the type's list at its head.
    virtual Result<uint16_t> AllocateSector(CKPartition& partition, SectorType type) = 0;
    // Disposes of a sector whose last slot was freed.
    virtual Status RetireSector(CKPartition& partition, uint16_t sector, SectorType type) = 0;
    // Takes a closed file or an empty directory out of the tree and frees what it holds.
    virtual Status RemoveEntry(CKPartition& partition, const FoundEntry& entry) = 0;

    // Where a version may differ.

    virtual Status CheckMayChangeTree(CKPartition& partition) { return partition.CheckAccess(AccessMode::Write); }
    virtual Status CheckRoomForEntry(CKPartition& partition) = 0;
    virtual Status CheckRemovable(const ObjectDescriptor& entry);
    // The stamp for an entry that is changed or created.
    virtual uint16_t NextStamp(CKPartition& partition) { return partition.Descriptor().generation; }
    virtual uint32_t BytesClearedInNewCluster(uint32_t /*clusterSize*/) const { return 2; }
    virtual void ClearRecord(Sector& sector, SectorType type, unsigned slot) { ClearSlotRecord(sector, type, slot); }
    // Whether a record slot that its bitmap calls free looks it, as `ClearRecord` leaves it. One that does not may be
    // in use under a bit that was lost, or another writer may have left it so: it is passed over, never an error.
    virtual bool LooksFree(Sector& sector, SectorType type, unsigned slot) const;
    // Whether a file that is cut to nothing has its index entries freed as they stand.
    virtual bool KeepsLinksOfEmptiedFile() const { return false; }
    // Whether a write that covers all of a file past an index entry that has gone bad gives it new ones. Only where
    // a failed write is rolled back: the file is shorter while the write is under way.
    virtual bool ReplacesDamagedIndex() const { return false; }
    // Whether no read can ever reach the sector, which failed to read with this status: nothing tells where it lies.
    // A list keeps such a member where it is, and a link into it is neither written nor followed.
    virtual bool IsOutOfReach(CKPartition& /*partition*/, uint16_t /*sector*/, Status /*read*/) { return false; }

    // Sectors.cpp

    // A sector of the partition that is written whole, and so is not read.
    static HeldSector NewPhysical(CKPartition& partition, uint16_t sector);
    // Whether a sector that is written whole is written also when it holds those bytes already.
    enum class Rewrite : uint8_t { Always, IfChanged };
    // Writes the sector whole with these bytes, checksum stamped, through the cache. With `IfChanged` it is read first,
    // and left alone when it holds them: a recovery that finds its work done costs no program, and the flash ends the
    // same.
    static Status WritePhysical(CKPartition& partition, uint16_t sector, const Sector& bytes, Rewrite rewrite);
    // Gives the sector back to the cache, marked dirty where it lies now: it reaches the flash when it is evicted or
    // flushed. A sector that was read damaged stays so. The disk's `WriteSector` is the one that writes past the cache.
    static Status MarkSectorDirty(CKPartition& partition, HeldSector sector);
    // The same, and then to the flash at once.
    static Status WriteSectorThrough(CKPartition& partition, HeldSector sector);
    // Gives an unchanged sector back to the cache before the holder's scope ends, once the storage is ready.
    static void ReleaseSector(CKPartition& partition, HeldSector sector);
    // For a damaged sector whose payload no longer counts: written, it is sound again.
    static void ClearDamage(HeldSector& sector);
    // `Inconsistent` for a sector of another type.
    HeldSector ReadTyped(CKPartition& partition, SlotAddress address, SectorType type);
    Status WriteAs(CKPartition& partition, HeldSector sector, WriteMode mode);

    // `change` gets a view of the slot.
    template <class Change>
    Status UpdateEntry(CKPartition& partition, SlotAddress address, Change change);
    template <class Change>
    Status UpdateIndex(CKPartition& partition, SlotAddress address, Change change);

    // A free sector with these links, as a format or a rebuild of the free list writes it, checksum unstamped.
    static Sector FreeSectorLinking(uint16_t previous, uint16_t next);
    static Status WriteFreeSector(CKPartition& partition, uint16_t physical, uint16_t previous, uint16_t next);
    // The descriptor's lists, root address and generation for an empty tree in a data area of so many sectors.
    static void DescribeEmptyDataArea(PartitionDescriptor& descriptor, uint16_t sectors);
    // The root's sector and the free sectors of such an area, flushed.
    static Status WriteEmptyDataArea(CKPartition& partition, uint16_t sectors, std::string_view rootName);
    static Status WriteRootSector(CKPartition& partition, std::string_view rootName);
    // Whether a format may go on. A mounted partition leaves its status in the driver, a wrong size in the partition.
    bool AcceptsFormat(CKPartition& partition, bool sizeFits);

    // Lists.cpp

    // Of that type and linked to nothing.
    static void InitListSector(Sector& sector, SectorType type);
    Status SetSectorLinks(CKPartition& partition, WriteMode mode, uint16_t sector, std::optional<uint16_t> previous,
                          std::optional<uint16_t> next);
    Status InsertInList(CKPartition& partition, WriteMode mode, uint16_t sector, SectorType type, ListEnd end);
    // The sector's own links stay as they were.
    Status UnlinkFromList(CKPartition& partition, WriteMode mode, uint16_t sector, SectorType type);
    // The end of the free list that the next sector is taken from: the head, or the tail while the head is out of
    // reach. No space when neither can be reached.
    Result<SlotAddress> FreeEndToTake(CKPartition& partition);
    // Unlinks that end of the free list and gives it the type, in place: a free sector holds nothing to keep.
    Result<uint16_t> TakeFreeHead(CKPartition& partition, WriteMode unlinkMode, SectorType type);
    // From its list to the tail of the free list.
    Status FreeSector(CKPartition& partition, uint16_t sector, SectorType type);
    static void CountUsedSlots(CKPartition& partition, int slots);
    static void CountUsedSectors(CKPartition& partition, int sectors);

    // A directory or index slot, or a cluster.
    virtual Result<SlotAddress> AllocateSlot(CKPartition& partition, SectorType type);
    virtual Status FreeSlot(CKPartition& partition, SlotAddress address, SectorType type);
    // The bitmap bits of the slot or cluster; `Inconsistent` when no cluster can start there.
    static Result<uint8_t> SlotBits(const CKPartition& partition, SlotAddress address, SectorType type);
    // Whether the head of the type's list, as read, can give a slot.
    virtual Result<bool> HeadHasRoom(CKPartition& partition, HeldSector& head, SectorType type);

    // Paths.cpp

    Result<Opening> OpenPath(CKPartition& partition, std::string_view path, AccessMode mode);
    // The object's own descriptor when it is open, else that of its path.
    Result<Opening> LookUpObject(CKPartition& partition, CKDiskObject& object);
    Result<FoundEntry> FindEntry(CKPartition& partition, std::string_view name, SlotAddress directory);
    Result<FoundEntry> FindPredecessor(CKPartition& partition, SlotAddress entry, SlotAddress directory);
    // Brings the descriptors, cursors and listings in line with the flash after a change has failed.
    Status RefreshOpenObjects(CKPartition& partition);

    // Directories.cpp

    // Whether an entry of that name could be reached, and removed, by a path.
    static bool IsValidName(std::string_view name);
    // The entry that a new one of that name is linked behind; `Exists` when the name is taken.
    Result<SlotAddress> FindInsertPosition(CKPartition& partition, std::string_view name, SlotAddress directory);
    virtual Status LinkNewEntry(CKPartition& partition, const FoundEntry& entry);
    Status UnlinkEntry(CKPartition& partition, const FoundEntry& entry);
    Status StampEntry(CKPartition& partition, SlotAddress entry);

    // FileData.cpp

    // The record of an open object; `NotOpen` for another.
    Result<EntryInfo> OpenRecord(CKPartition& partition, const CKDiskObject& object);
    // For an open file.
    Result<FilePosition> LoadPosition(CKPartition& partition, const CKDiskObject& object);
    // The live size of an open file or directory; a file's entry follows when its change ends (`WriteEntrySize`). A
    // new size tells the file's other cursors to find their place again.
    static void SetDescriptorSize(ObjectDescriptor& descriptor, uint32_t size);
    static void StorePosition(CKDiskObject& object, const FilePosition& file);
    Result<FilePosition> StartOfFile(CKPartition& partition, SlotAddress entry, uint32_t size);
    Status MoveCursor(CKPartition& partition, FilePosition& file, uint32_t position);

    // One step within the cursor's cluster. Neither moves the cursor; a write may give its cluster a new place.
    Status ReadAtCursor(CKPartition& partition, const FilePosition& file, std::span<uint8_t> buffer);
    Status WriteAtCursor(CKPartition& partition, FilePosition& file, std::span<const uint8_t> data);
    // `progress`, if any, hears the number of bytes written so far.
    Status WriteBytes(CKPartition& partition, FilePosition& file, std::span<const uint8_t> data,
                      const std::function<void(uint32_t)>& progress = {});
    // With the cursor at the end: makes the file longer by a step.
    virtual Status Grow(CKPartition& partition, FilePosition& file, uint32_t bytes);
    // With the cursor at the end: adds the cluster, in the new index entry if one is given.
    Status AppendCluster(CKPartition& partition, FilePosition& file, SlotAddress cluster, SlotAddress newIndexEntry);
    // With the cursor at the end: makes the file shorter by a step towards the size.
    Status Shrink(CKPartition& partition, FilePosition& file, uint32_t size);
    Status WriteEntrySize(CKPartition& partition, const FilePosition& file);
    // An index entry's neighbour, which must link back to it. That also rules out loops.
    Result<SlotAddress> GetIndexLink(CKPartition& partition, SlotAddress entry, bool forward);

private:
    Result<ObjectDescriptor*> WalkPath(CKPartition& partition, std::string_view names, AccessMode mode);
    Result<ObjectDescriptor*> ChildDescriptor(CKPartition& partition, ObjectDescriptor& parent, std::string_view name);
    template <class Match>
    Result<FoundEntry> SearchDirectory(CKPartition& partition, SlotAddress directory, Match matches);
    ObjectDescriptor* HandOver(Result<Opening> opening);

    Result<Opening> CreateEntry(CKPartition& partition, std::string_view path, EntryKind kind);
    Status RemovePath(CKPartition& partition, std::string_view path);
    Status ChangeAttributes(CKPartition& partition, CKDiskObject& object, uint8_t attributes);
    Status SetLinkAfter(CKPartition& partition, const FoundEntry& entry, SlotAddress link);
    // On the flash; the directory's descriptor follows once the removal has succeeded.
    Status ShrinkParent(CKPartition& partition, SlotAddress directory);

    Status AdvanceListing(EntryInfo& info, CKPartition& partition, Listing& listing);
    // The first slot of the head that is free by its bitmap and looks it; for clusters the bitmap alone counts.
    std::optional<unsigned> FindFreeSlot(Sector& head, SectorType type) const;
    Result<SlotAddress> TakeSlot(CKPartition& partition, HeldSector head, SectorType type, unsigned slot);
    Status MoveInList(CKPartition& partition, uint16_t sector, SectorType type, ListEnd end);

    Status SeekObject(CKPartition& partition, CKDiskObject& object, uint32_t position);
    HeldSector ReadCluster(CKPartition& partition, const FilePosition& file);
    Result<SlotAddress> GetClusterAt(CKPartition& partition, SlotAddress entry, uint32_t cluster);
    Status SetClusterAt(CKPartition& partition, const FilePosition& file, SlotAddress cluster);
    // Gives the cursor's cluster, which has gone bad, a new place.
    Status ReplaceCluster(CKPartition& partition, FilePosition& file);
    Status LinkIndexEntry(CKPartition& partition, const FilePosition& file, SlotAddress added);
    Status UnlinkIndexEntry(CKPartition& partition, FilePosition& file, bool clearLink);
};

template <class Change>
Status CKFileSystemDataFlash::UpdateEntry(CKPartition& partition, SlotAddress address, Change change)
{
    HeldSector sector = ReadTyped(partition, address, SectorType::Directory);
    KOS_TRY(sector);
    change(sector.Entry(address.Slot()));
    return WriteLogicalSector(partition, std::move(sector));
}

template <class Change>
Status CKFileSystemDataFlash::UpdateIndex(CKPartition& partition, SlotAddress address, Change change)
{
    HeldSector sector = ReadTyped(partition, address, SectorType::Index);
    KOS_TRY(sector);
    change(sector.Index(address.Slot()));
    return WriteLogicalSector(partition, std::move(sector));
}

} // namespace KOS
