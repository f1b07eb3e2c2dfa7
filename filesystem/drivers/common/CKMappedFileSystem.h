#pragma once

#include "Src/Functions/BitSet.h"
#include "filesystem/drivers/common/CKFileSystemDataFlash.h"

#include <map>
#include <span>
#include <vector>

namespace KOS {

// The state byte of a control sector.
inline constexpr uint8_t kControlIdle = 0;
inline constexpr uint8_t kControlOpen = 1;
inline constexpr uint8_t kControlCommitting = 2;
inline constexpr uint8_t kControlMapsCopied = 128; // V3: the commit has copied the maps and released what it freed.

// What every mounted partition with a sector map keeps.
struct CKMappedDataStorage : IKFileSystemDataStorage {
    CKMappedDataStorage(uint32_t typeId, uint32_t reserved, uint16_t data)
        : IKFileSystemDataStorage(typeId), reservedSectors(reserved), dataSectors(data)
    {}

    const uint32_t reservedSectors; // Map and control sectors.
    const uint16_t dataSectors;     // The logical sectors are those below.

    // How far the open transaction has come on the flash. A failed one answers by this, since its recovery may as well
    // complete it as undo it.
    enum class Stage : uint8_t {
        Unwritten,  // Nothing of it has been written, so there is nothing to recover.
        Open,       // Its recovery undoes it.
        Committing, // Its commit has begun to be written: only what the flash holds decides.
        Made,       // The flash holds it, and a recovery completes it.
        Undone,     // A recovery has found it not made.
    };

    // Set while a transaction is open, and after its failure until the partition has been recovered.
    bool unsettled = false;
    Stage stage = Stage::Unwritten;
    // What the descriptor goes back to when the open transaction fails.
    PartitionDescriptor committed;

    // Whole pages that the mount's search for a torn page read, kept for the recovery that follows it, which reads
    // and programs again the pages beside the sectors that it changes. Each page apart, so that none is moved.
    struct SeenPages {
        std::map<uint16_t, std::vector<uint8_t>> pages;
        size_t bytes = 0;
    } seenPages;
};

// What V2 and V3 share: logical sectors behind a map in two copies, changed by copy-on-write inside transactions.
class CKMappedFileSystem : public CKFileSystemDataFlash {
public:
    static constexpr unsigned kEntriesPerMapSector = PayloadWords::kCount;
    static constexpr unsigned kMaxMapSectors = 64;

    // MappedFileData.cpp
    Status Read(CKPartition& partition, CKDiskObject& object, uint8_t* buffer, uint32_t length) override;
    Status Write(CKPartition& partition, CKDiskObject& object, const uint8_t* data, uint32_t length) override;
    Status Truncate(CKPartition& partition, CKDiskObject& object, uint32_t size) override;

    // The free sectors that a write requires before it begins, for a partition with so many reserved ones.
    static uint32_t SectorsNeeded(uint32_t reserved, uint32_t bytes);
    static uint32_t SectorsNeededForBuffers(uint32_t reserved, std::span<const WriteRequest> pieces);
    // The inverse. With too few sectors for any write the arithmetic wraps to a huge number.
    virtual uint32_t BytesStorable(uint32_t reserved, uint32_t sectors) const;

    struct ControlSectors {
        uint16_t current;
        uint16_t other;
    };

    // Bit 0 of the generation selects the current one.
    static ControlSectors GetControlSectors(const CKPartition& partition);
    static uint16_t CurrentControlSector(const CKPartition& partition) { return GetControlSectors(partition).current; }
    static bool HasCurrentParity(const CKPartition& partition, const SectorHeader& header)
    {
        return ((header.Generation() ^ partition.Descriptor().generation) & 1) == 0;
    }
    // Whether the current control sector shows `kControlIdle` or `kControlOpen`; true when it cannot be read.
    bool IsControlState(CKPartition& partition, uint8_t state);

protected:
    struct FreeSectorPlace {
        uint16_t logical;
        uint16_t physical;
    };

    // What a version supplies.

    // Through the working map.
    virtual Result<uint16_t> PhysicalOf(CKPartition& partition, uint16_t logical) = 0;
    // Forgets the open transaction and does what a mount does about the state of the control sectors.
    virtual Status RecoverFromFailure(CKPartition& partition) = 0;

    // Where a version may differ.

    virtual bool BelongsOnList(SectorType sector, SectorType list) const { return sector == list; }
    // Whether a cut may have torn a list member as it was rewritten in place with its links unchanged, so that a
    // member that does not verify and whose header no longer fits its place is still where its neighbours name it.
    virtual bool MayHoldTornMember(CKPartition& /*partition*/) { return false; }
    // Hands `mark` each member of the lists that hold sectors in use, a torn one where its neighbours name it, for the
    // rebuild of the free list. A version may do more in the same walk.
    using MemberMark = std::function<Status(uint16_t logical)>;
    virtual Status MarkListMembers(CKPartition& partition, const MemberMark& mark);
    bool ReplacesDamagedIndex() const override { return true; }
    virtual void ReportRead(uint32_t /*done*/, uint32_t /*total*/) {}
    virtual Status WriteInTransaction(CKPartition& partition, FilePosition& file, std::span<const uint8_t> data);
    // Writes a file whose index has gone bad over whole; `ChecksumMismatch` where that is not done.
    virtual Status ReplaceContents(CKPartition& /*partition*/, CKDiskObject& /*object*/,
                                   std::span<const uint8_t> /*data*/)
    {
        return Status::ChecksumMismatch;
    }

    // MappedSectors.cpp

    static CKMappedDataStorage& MappedState(const CKPartition& partition);
    static uint16_t MapIndexOf(uint16_t logical) { return logical / kEntriesPerMapSector % kMaxMapSectors; }
    static uint16_t PhysicalSectorOf(const CKPartition& partition, const HeldSector& sector);
    // The sector's bytes are to go to another place; the old place keeps what the flash holds.
    static void Retarget(const CKPartition& partition, HeldSector& sector, uint16_t physical);
    // `Inconsistent` for a sector that is not reserved for that role.
    static HeldSector ReadReserved(CKPartition& partition, uint16_t sector, SectorRole role);
    // Sets the current control sector's words from the 64th up to `end` to "unused".
    static Status ClearUnusedControlWords(CKPartition& partition, unsigned end);
    // A map sector as a format writes it.
    static void FillIdentityMap(Sector& sector, unsigned mapIndex, unsigned dataSectors);

    HeldSector ReadLogicalSector(CKPartition& partition, uint16_t sector) override;
    static Status CheckRoom(const CKPartition& partition, uint32_t sectors);
    Status CheckRoomForEntry(CKPartition& partition) override;

    // Runs a whole transaction, from its begin to its end, and settles the partition when it fails. Its answer says
    // what the flash holds: 0 when the change was made, 1 or 14 when that cannot be known, otherwise not made.
    Status Attempt(CKPartition& partition, const Steps& transaction);
    Status Settle(CKPartition& partition) override;

    // Takes the head off the free list for a copy, or the tail while the head is out of reach. The new head's previous
    // link is stale until `RepairFreeHead`; a new tail's next link stays stale, and no walk follows it.
    Result<FreeSectorPlace> PopFreeSector(CKPartition& partition);
    Status RepairFreeHead(CKPartition& partition);
    // Makes a sector that a commit has left behind a free one, at the tail of the free list.
    Status AppendToFreeList(CKPartition& partition, HeldSector sector, uint16_t logical);
    // Makes the free list anew from the sectors that are on no other list.
    Status RebuildFreeList(CKPartition& partition);
    // Links every sector that `used` leaves out, sector 0 apart, into the free list, in order.
    Status WriteFreeList(CKPartition& partition, const BitSet& used);
    // The marks that the mount's search for a torn page gives what it saw of each sector of the data area
    // (`IKDOSDisk::NoteSeen`). Walks that need only headers take those of sound sectors from there, and the rebuild of
    // the free list spares itself the reads of the pages that it finds as they are to be, and of those that it writes
    // whole.
    static constexpr uint8_t kSeenSound = 1;
    static constexpr uint8_t kSeenDamaged = 2;
    static constexpr uint8_t kSeenFreeAsRebuilt = 4; // A free sector as the rebuild writes one, whatever its links.
    static uint8_t SeenMarks(IKDOSDisk& disk, const Sector& sector);
    // The sector at `position` of a page read whole.
    static Sector SectorOfPage(std::span<const uint8_t> page, unsigned position);
    // New bytes for a sector of the data area, by its place.
    struct PlacedSector {
        uint16_t physical;
        Sector bytes;
        Sector present; // What the place holds, as it was read: the flash holds it once the cache is flushed.
    };
    // Writes the sectors past the cache, with their checksums, in the order of their places: a page that holds several
    // of them is programmed once, after one backup. Where two name one place, the later one counts.
    Status WriteByPage(CKPartition& partition, std::vector<PlacedSector>& sectors);

    // Visits a list from head to tail. A member whose payload is damaged comes with `ChecksumMismatch` and its bytes.
    // With `Reading::Headers` a member that the mount's search for a torn page saw sound comes without its bytes, which
    // are not read.
    using MemberVisit = std::function<Status(HeldSector member, uint16_t logical)>;
    enum class Reading { Whole, Headers };
    // Members out of reach are passed over, and so are those that only a link from one of them names: the walk goes on
    // from the tail back to the last one out of reach. Where `MayHoldTornMember` says so, the walk goes round a torn
    // member the same way, and `visitTorn`, if given, gets it last, with the links that its neighbours give it and the
    // rest as the cut left it; it must be met from both sides.
    Status ForEachListMember(CKPartition& partition, SectorType list, const MemberVisit& visit,
                             const MemberVisit& visitTorn = nullptr, Reading reading = Reading::Whole);
    // The header of a logical sector as the mount's search saw it sound. A sector that the cache holds dirty is
    // forgotten there, and a clean one holds what the flash holds.
    std::optional<SectorHeader> SeenHeaderOf(CKPartition& partition, uint16_t logical);
    // Keeps a page that the search read whole and saw sound, where it holds sectors that a recovery changes: free,
    // obsolete, index or directory sectors. A page of free sectors alone is not kept, since its rebuild needs nothing
    // of it; nor is one past what the partition keeps at most.
    static void KeepSeenPage(CKPartition& partition, uint16_t page, std::span<const uint8_t> bytes);
    // The bytes of a kept page, while the flash holds them: while the disk still has what was seen of each of its
    // sectors, which every write forgets. Empty otherwise.
    static std::span<const uint8_t> SeenPageBytes(CKPartition& partition, uint16_t page);
    static void ForgetSeenPages(const CKPartition& partition);
    // A physical sector from a kept page, as a read would give it, or read.
    static HeldSector ReadSeenOrPhysical(CKPartition& partition, uint16_t sector);
    // A physical sector that the search saw sound, and that is about to change, from its page: a kept one, or one read
    // whole now and kept, since the page is programmed next. None where the page cannot be kept.
    static std::optional<Sector> ReadSeenPageOf(CKPartition& partition, uint16_t sector);
    // A page of the data area that a program past the cache has just given these bytes: the flash holds them, so they
    // are seen, and kept, for what programs the page next.
    static void NoteWrittenPage(CKPartition& partition, uint16_t page, std::span<const uint8_t> bytes);

    // MappedFileData.cpp

    // The file of an object that may be written now. Only when this succeeds is the partition known to be mounted.
    Result<FilePosition> BeginWrite(CKPartition& partition, const CKDiskObject& object);
    // The size, if it has changed, and the stamp.
    Status FinishChange(CKPartition& partition, const FilePosition& file, uint32_t sizeBefore);
    // With the cursor at the end, inside a transaction.
    Status CutTo(CKPartition& partition, FilePosition& file, uint32_t size);
    // The same in a transaction of its own. A failure leaves `file` as it was.
    Status TruncateInTransaction(CKPartition& partition, FilePosition& file, uint32_t size);
    // How many bytes a truncation may drop now.
    uint32_t BytesDroppable(const CKPartition& partition) const;

private:
    Status ReadObject(CKPartition& partition, CKDiskObject& object, std::span<uint8_t> buffer);
    Status WriteObject(CKPartition& partition, CKDiskObject& object, std::span<const uint8_t> data);
    Status TruncateObject(CKPartition& partition, CKDiskObject& object, uint32_t size);
};

} // namespace KOS
