#pragma once

#include "filesystem/Status.h"
#include "filesystem/disk/IKDataStorage.h"
#include "filesystem/disk/PartitionTable.h"
#include "filesystem/disk/RewriteGuard.h"
#include "filesystem/disk/SectorCache.h"
#include "filesystem/format/PartitionSector.h"
#include "support/CegProgress.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace KOS {

class CKPartition;

// One flash store seen as a row of sectors, with its partition table and one partition object for each entry.
// All sector traffic passes through the cache that the registry lends it. An operation that answers a status also
// leaves it in the last error. The progress reported is that of `Flush`.
class IKDOSDisk : public CegProgress {
public:
    static constexpr unsigned kRawPageSize = 1056;
    static constexpr uint8_t kOpenReadOnly = 0;
    static constexpr uint8_t kOpenWritable = 2;
    static constexpr uint32_t kMissingPartition = 0xFFFFFFFF;

    explicit IKDOSDisk(uint8_t letter);
    IKDOSDisk(const IKDOSDisk&) = delete;
    IKDOSDisk& operator=(const IKDOSDisk&) = delete;
    ~IKDOSDisk() override;

    // Opens the store, loads the table and makes the partition objects. A ring that is missing or damaged is no
    // obstacle, but one that could not be read is, and so is a rotation that could not be completed.
    virtual Status Open();
    virtual Status Close();
    virtual bool IsBusy() const { return false; }
    // Flags the worn erase areas.
    virtual bool CheckWear() = 0;
    // The next save comes just before the disk closes, so what it stores need leave no room for later writes.
    virtual void ReleaseReserves() {}
    // Treats one page of a worn area; true while work remains. A failure answers false with its status in the last
    // error, and the next call tries again.
    virtual bool MaintenanceStep() = 0;
    // Past the cache.
    virtual Status ReadSector(uint16_t sector, uint8_t* buffer, uint16_t size) = 0;
    virtual Status WriteSector(uint16_t sector, const uint8_t* buffer, uint16_t size) = 0;
    // Writes a whole page past the cache for a caller that holds what the flash holds there now, byte for byte, or
    // that needs nothing of it back: a disk that saves the page to a backup page first saves `present`, without
    // reading the page for it. That is what a mount puts back over the page if a cut tears its program, so it is the
    // page as it is, or as the write leaves it.
    virtual Status WriteWholePage(uint16_t page, std::span<const uint8_t> bytes, std::span<const uint8_t> present);
    virtual Status LoadPartitionTable(PartitionTable& table) = 0;
    virtual Status SavePartitionTable(const PartitionTable& table) = 0;
    virtual Status EncodePartitionTable(const PartitionTable& table, Sector& sector) = 0;
    virtual Status DecodePartitionTable(PartitionTable& table, const Sector& sector) = 0;
    virtual uint8_t AreaOfSector(uint16_t sector) = 0;
    virtual uint16_t AreaRotation(uint16_t sector) = 0;
    // Null when the disk has none.
    virtual IKDataStorage* Storage() = 0;
    virtual uint16_t Checksum(const uint8_t* bytes, uint32_t length) const;

    uint8_t Letter() const { return letter_; }
    Status GetLastError() const { return lastError_; }
    // Returns the status that it keeps, to be returned at once; a call that only keeps one casts the copy away.
    Status SetLastError(Status status) { return lastError_ = status; }
    SectorCacheList* Cache() const { return cache_; }
    void SetCache(SectorCacheList* cache) { cache_ = cache; }

    uint16_t PageSize() { return Storage()->GetPageSize(); }
    uint16_t PageCount() { return Storage()->GetPageCount(); }
    uint16_t SectorsPerPage() { return static_cast<uint16_t>(PageSize() / kSectorSize); }
    void WaitReady();
    bool IsStorageAvailable();
    void SetBackupBeforeWrite(bool enabled);
    bool IsBackupBeforeWrite();

    // Sectors through the cache.

    // A sector that fails its checksum twice comes with `ChecksumMismatch` and its bytes.
    HeldSector GetSector(uint16_t sector);
    // An entry for a sector that the caller writes whole, without reading it. Its bytes are arbitrary.
    HeldSector NewSector(uint16_t sector);
    // Stamps the checksum and gives the entry back to be written later.
    void MarkDirty(HeldSector sector);
    // Writes the dirty sectors. One that cannot be written stays dirty and ends the flush. With nothing to write, a
    // last error of `DeviceLost` stays. Without `reportProgress` the flush is not one that the callback hears of.
    Status Flush(bool reportProgress = true);
    // Forgets the cached sectors, dirty ones included.
    void DropCachedSectors();
    // Writes back the dirty sectors and forgets them all, so that what follows reads and writes the flash alone.
    Status WriteBackAndDrop();
    void StampChecksum(Sector& sector) const;
    Status VerifyChecksum(const Sector& sector) const;
    Status VerifyChecksumAgainst(const Sector& sector, uint16_t checksum) const;
    // Against the store's fixed checksum if it has one, else the computed one.
    bool IsIntact(const Sector& sector);

    Status CopyPage(uint16_t destination, uint16_t source);
    // The first page of the range, `skipped` apart, whose last sector fails its checksum; 0 when there is none.
    Result<uint16_t> FindCorruptPage(uint16_t first, uint16_t last, uint16_t skipped);
    // Puts back sectors of a page that a cut tore beside a change, from the partition's backup page, which the file
    // system's mount found to hold them: those of `positions` (bit i for the page's sector i), one write each. The
    // writes make no backup, since the backup page is their source.
    Status PutBackFromBackup(uint16_t page, std::span<const Sector> backup, unsigned positions);

    // What a reader of whole pages saw of the sectors from `first` on: the first six bytes of each, and marks that the
    // reader gives them, none for a sector it did not see. A write that reaches a sector forgets it, so what is kept
    // is what the flash holds, for a walk that needs no more of a sector than its header. Refreshes and rotations
    // move and rewrite pages with the bytes they hold, so they forget nothing. Until `ForgetSeen` or the close.
    struct SeenSector {
        std::array<uint8_t, 6> head;
        uint8_t marks;
    };
    void StartSeeing(uint16_t first, uint16_t count);
    void NoteSeen(uint16_t sector, const Sector& bytes, uint8_t marks);
    std::optional<SeenSector> Seen(uint16_t sector) const;
    bool IsSeeing() const { return !seen_.empty(); }
    void ForgetSeen() { seen_.clear(); }

    // Raw access beneath the file systems.

    Status ReadSectorPayloads(uint16_t firstSector, std::span<uint8_t> buffer);
    Status WriteSectorPayloads(uint16_t firstSector, std::span<const uint8_t> data);
    Status ReadRawPage(uint16_t page, std::span<uint8_t, kRawPageSize> buffer);
    // Stores the trailer in the caller's buffer too.
    Status WriteRawPage(uint16_t page, std::span<uint8_t, kRawPageSize> buffer);
    Status ReadRawBytes(uint16_t page, uint8_t* buffer, uint16_t offset, uint16_t length);
    bool EraseTableArea();

    // The table and the partitions.

    PartitionTable& Table() { return table_; }
    uint8_t CurrentCopy() const { return currentCopy_; }
    void SetCurrentCopy(uint8_t copy) { currentCopy_ = copy; }
    bool ValidatePartitionTable(const PartitionTable& table);
    Status SetPartitionTable(const PartitionTable& table);
    Status SaveOwnPartitionTable();
    // Opens the store, looks at the newest ring copy and closes the store again. Needs no cache.
    bool ProbeRing(RingLayout layout);

    // The first sector behind the partition in the last table position; 0 without partitions.
    uint32_t EndOfPartitions();
    // In table order.
    const std::vector<std::unique_ptr<CKPartition>>& Partitions() const { return partitions_; }
    CKPartition* FindPartition(uint16_t key) const;
    bool HasOpenPartition() const;
    Status CreatePartitions();
    void DestroyPartitions();
    Status OpenPartition(uint16_t key, uint8_t flags);
    // A last error of `DeviceLost` stays, so that the other partitions close too.
    Status ClosePartition(uint16_t key);
    // Handed by the partition's file system while it mounts the partition; dropped when the partition is unmounted or
    // its mount fails.
    void GuardRewrites(const CKPartition& partition, std::unique_ptr<RewriteGuard> guard);
    // Null for a partition that is not mounted, or whose file system needs no guard.
    RewriteGuard* GuardOf(const CKPartition& partition) const;
    // The partition's place in the table.
    size_t PositionOf(const CKPartition& partition) const;

protected:
    // Ends whatever a page written past the sector layer would disturb or be undone by.
    virtual Status SettlePages() { return Status::Ok; }
    // Around a program of a whole page past the sector layer: before it, so that the program counts in its area
    // even when it fails, and after it, for a treatment that it makes due.
    virtual Status CountPhysicalProgram(uint16_t /*page*/) { return Status::Ok; }
    virtual void TreatAfterPhysicalProgram(uint16_t /*page*/) {}
    Status WriteDirtySectors(bool reportProgress);
    // Of a write of `size` bytes at `sector`, counted in sectors of that size.
    void ForgetSeen(uint16_t sector, uint16_t size);

    // The ring.

    Status EncodeTable(RingLayout layout, const PartitionTable& table, Sector& copy);
    Status DecodeTable(RingLayout layout, PartitionTable& table, const Sector& copy);
    // Makes the newest intact copy the current one; `NotFound` when there is none.
    Result<Sector> LoadNewestCopy();
    // Entries that the disk's own table could not take go into every later copy of it as they are, so that one bad
    // entry does not erase the partitions behind it.
    Status AdoptCopy(RingLayout layout, PartitionTable& table, const Sector& copy);
    // With the next sequence number, and without the wear state.
    Sector ComposeCopy(const PartitionTable& table);
    // Whether the flash holds this payload as its newest copy. It is read, so that a lost device shows.
    Result<bool> IsStored(const Sector& copy);
    // Past the cache: a copy that failed must not reach the flash later, when it is no longer true.
    Status StoreCopy(uint8_t slot, Sector& copy);
    bool HoldsNewestCopy(uint16_t page);

    uint8_t currentCopy_ = 0;    // The ring slot last loaded, written or passed over.
    uint16_t tableSequence_ = 0; // Its sequence number, which is also the write count of area 0.

    // A ring slot may also hold the record of a page being refreshed in place: a reserved sector with this word where
    // a copy has its format word, and the sequence number that the next copy will have. The load passes over it.
    static constexpr uint16_t kHeldPageMark = 0x4850;
    // Where in a record's payload its number lies. Records of one pass share their sequence number, and the higher
    // number among them is the later record; records of earlier versions carry 0.
    static constexpr unsigned kRecordNumber = 6;
    static bool IsHeldPageRecord(const Sector& sector);
    // Whether `record` came later than `than`.
    static bool IsLaterRecord(const Sector& record, const std::optional<Sector>& than);
    std::optional<Sector> heldPageRecord_; // The newest one that the last search of the ring found,
    uint8_t heldPageRecordSlot_ = 0;       // and its slot.

private:
    struct RingCopy {
        uint8_t slot = 0;
        Sector sector{};
    };

    struct UndecodedEntries {
        unsigned firstPosition = 0;
        unsigned payloadOffset = 0;
        std::vector<uint8_t> bytes;
    };

    enum class Forget { Clean, All };

    HeldSector FetchSector(uint16_t sector);
    HeldSector ClaimEntry(uint16_t sector);
    Status ReadVerified(uint16_t sector, Sector& data);
    Status WriteWithRetries(uint16_t sector, const Sector& data);
    void ForgetSectors(unsigned first, unsigned count, Forget which);
    Status WritePhysicalPage(uint16_t page, const uint8_t* bytes, uint16_t length);
    Status StorePayloads(uint16_t firstSector, std::span<const uint8_t> data);
    Result<RingCopy> FindNewestCopy();
    Status MountPartition(CKPartition& partition, bool writable);
    Status UnmountPartition(uint16_t key, bool force);

    uint8_t letter_;
    SectorCacheList* cache_ = nullptr;
    PartitionTable table_;
    std::vector<std::unique_ptr<CKPartition>> partitions_;
    // One place for each partition object, made and dropped with them.
    std::vector<std::unique_ptr<RewriteGuard>> guards_;
    Status lastError_ = Status::Ok;

    uint16_t seenFirst_ = 0;
    std::vector<SeenSector> seen_;

    std::optional<uint8_t> newestCopy_; // The slot of the newest copy known to be on the flash.
    bool storeInDoubt_ = false;         // A write of a newer one failed, and may have arrived all the same.
    UndecodedEntries undecoded_;
};

// Writes without the backup of their page for as long as it lives, and then as before.
class WithoutBackup {
public:
    explicit WithoutBackup(IKDOSDisk& disk) : disk_(disk), before_(disk.IsBackupBeforeWrite())
    {
        disk_.SetBackupBeforeWrite(false);
    }
    WithoutBackup(const WithoutBackup&) = delete;
    WithoutBackup& operator=(const WithoutBackup&) = delete;
    ~WithoutBackup() { disk_.SetBackupBeforeWrite(before_); }

private:
    IKDOSDisk& disk_;
    bool before_;
};

} // namespace KOS
