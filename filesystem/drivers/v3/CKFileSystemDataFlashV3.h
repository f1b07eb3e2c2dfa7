#pragma once

#include "Src/Functions/BitSet.h"
#include "filesystem/drivers/common/CKMappedFileSystem.h"
#include "filesystem/drivers/v3/CKPartitionCheckerV3.h"
#include "filesystem/drivers/v3/Layout.h"
#include "support/CegProgress.h"

#include <array>
#include <optional>
#include <vector>

namespace KOS {

struct CKFileSystemDataFlashV3DataStorage : CKMappedDataStorage {
    explicit CKFileSystemDataFlashV3DataStorage(const V3Layout& partitionLayout);

    // The top of the chain of a used list's obsolete sectors; 0 when the chain is empty.
    uint16_t ObsoleteHead(SectorType list) const;
    void SetObsoleteHead(SectorType list, uint16_t sector);
    // False when the count says that there is none to take.
    bool TakeFreeSector();
    void GiveFreeSector();

    const V3Layout layout;
    // The map sectors of the working copy that the open transaction has changed.
    BitSet touchedMaps;
    // While a mount completes a commit: the map sectors whose working copy does not read and whose committed copy
    // already holds what the commit copies.
    BitSet copiedAhead;

    // These three go into the control sectors with the descriptor's lists.
    std::array<uint16_t, 3> obsoleteHeads{0xFFFF, 0xFFFF, 0xFFFF}; // In the order of `kUsedLists`.
    uint16_t freeCount = 0;     // Of the free list, with the sectors that the open transaction has borrowed for copies.
    SlotAddress pendingRemoval; // The first index entry of a file whose clusters the commit releases.

    // Whether the pending removal was begun here, so that nothing of it has been released yet.
    bool removalBegunHere = false;
    // While a mount completes a removal: the release in place that a cut stopped may have torn the member it wrote.
    bool releaseMayBeTorn = false;
    // From the begin of a transaction to its end, and from a mount until its recovery is done: the two copies of a
    // map sector may then differ.
    bool changing = true;
    // Meanwhile, the generation of the change that stamps the working map sectors it writes, and whose commit has not
    // copied them yet; none when nothing was open, so that the two copies hold the same map.
    std::optional<uint16_t> openGeneration;
    // The current control sector shows a change that nothing has written to, opened for the disk's rewrite of a page.
    bool emptyChangeShown = false;
    // Whether the current control sector shows a change already, or may: one of the partition's own, from its begin
    // until it is settled, or an empty one.
    bool ShowsAChange() const { return changing || unsettled || emptyChangeShown; }
    // While a mount completes a commit, a working map copy rebuilt from its twin is used but not written: a cut of that
    // write would leave a copy torn beside the commit request, which tells nothing.
    bool holdRebuilds = false;
    // The map sectors whose working copy was used so; their twin is then the only copy that reads.
    BitSet heldRebuilds;
};

// The live file system. A change never overwrites a committed sector: it goes to a free one, the working copy of the
// sector map names the new place, and one write of a control sector commits it all.
class CKFileSystemDataFlashV3 : public CKMappedFileSystem, public CegProgress {
public:
    // Driver.cpp
    uint32_t GetType() const override { return kFileSystemV3; }
    bool Format(CKPartition& partition) override;
    std::unique_ptr<IKFileSystemDataStorage> CreateDataStorage(CKPartition& partition) override;
    Status Mount(CKPartition& partition) override;
    IKPartitionChecker& GetPartitionChecker() override { return checker_; }
    static uint16_t ReservedSectors(uint16_t sectors, uint16_t sectorsPerPage);
    // The page's number on the chip; 0 when the map lies on it.
    static uint16_t BackupPage(const CKPartition& partition);
    // 0 with too few sectors for any write.
    uint32_t BytesStorable(uint32_t reserved, uint32_t sectors) const override;

    // Directories.cpp
    Status Rename(CKPartition& partition, CKDiskObject& object, std::string_view newName) override;
    Status SwapEntries(CKPartition& partition, CKDiskObject& a, CKDiskObject& b) override;

    // FileData.cpp
    Status WriteBuffers(CKPartition& partition, CKDiskObject& object, std::span<const WriteRequest> pieces) override;

private:
    friend class CKPartitionCheckerV3;

    using State = CKFileSystemDataFlashV3DataStorage;

    // Of a map entry: the logical sector was written in place, or handed out, by the open change. A commit's copy
    // of a map sector carries no mark.
    static constexpr uint16_t kRelocated = 0x8000;
    static constexpr uint16_t kPhysicalMask = 0x7FFF;

    enum class MapCopy { Working, Committed };
    enum class Control { Current, Other };
    enum class Recovery {
        None,
        RollBack,
        RollBackBesideBadOther,
        RollBackUnlessCommitBegun,
        CompleteCommit,
        SettleBoth,
        SettleOther,
        RebuildCurrent
    };

    struct MapEntry {
        uint16_t physical;
        bool relocated; // In the open transaction, so that it can be written in place.
    };

    struct ControlPlaces {
        uint16_t lower;
        uint16_t upper;
        bool bothFound;
    };

    // What the committed copies of the working map sectors that do not read tell of the commit being completed.
    enum class TwinVerdict {
        Copied,    // They hold what the commit copies.
        NotCopied, // The commit has not copied the sector.
        Unknown,
    };

    // The committed copy of a working map sector that does not read.
    struct BadCopyTwin {
        enum class Kind { Unreadable, NotTheCommits, LikeTheCommits } kind;
        Sector map{};
        bool matchesBadCopy = false; // What is left of the bad copy differs from it in one entry at most.
    };

    struct MapPart {
        uint16_t mapIndex;
        Sector map;
    };

    struct Classification {
        Recovery recovery;
        uint16_t generation;
        bool mapsDiffer = true; // Whether the working map may hold what the committed one does not.
    };

    // One copy of the map over the other, and what it finds on its way for the free list.
    struct MapCopyRun {
        MapCopy target;
        bool full;                      // Every map sector, with the free list made anew.
        uint16_t generation;            // Stamped on every copy.
        std::vector<uint16_t> copied;   // The logical sectors that name the committed contents of copied ones.
        std::vector<uint16_t> borrowed; // The free sectors that the change took, for a free list made beside dead maps.
        BitSet dead;                    // The map sectors gone bad in both copies.
    };

    // How the flushes of a commit count towards the driver's progress.
    struct Relay {
        uint8_t span; // The share of one flush.
        uint8_t skippedFlushes;
    };

    struct TransactionPlan {
        uint32_t sectorsAtMost = 0;
        SlotAddress pendingRemoval{};
        std::optional<Relay> relay{};
    };

    static State& StateOf(const CKPartition& partition) { return static_cast<State&>(MappedState(partition)); }

    // Driver.cpp
    static Status WriteLayout(CKPartition& partition);
    static void BuildReservedSector(const CKPartition& partition, const State& state, uint16_t place, Sector& sector);

    // Progress.cpp
    static void DiskProgressCallback(int percent);
    // Ends the transaction, with the disk's progress relayed for that long.
    Status EndTransactionRelaying(CKPartition& partition, Relay relay);
    void ReportRead(uint32_t done, uint32_t total) override { ReportRatio(done, total); }

    // SectorMap.cpp
    static uint16_t MapSectorLocation(const CKPartition& partition, uint16_t mapIndex, MapCopy copy);
    // Rebuilds a copy that has gone bad from its twin when the two are meant to be equal.
    static HeldSector ReadMapSector(CKPartition& partition, uint16_t mapIndex, MapCopy copy);
    // The generation stamped on the working copy, when its header tells.
    static bool MapCopiesAgree(const CKPartition& partition, std::optional<uint16_t> workingGeneration);
    static Result<MapEntry> MapLookup(CKPartition& partition, uint16_t logical);
    static void ResetRelocationFlags(Sector& map);
    static bool HasRelocationMarks(const Sector& map);
    static Status SetMapEntry(CKPartition& partition, uint16_t logical, MapEntry entry);
    static Status SecureCommittedMapSector(CKPartition& partition, uint16_t mapIndex);
    static Status SecureMapCopies(CKPartition& partition);
    static Status MarkRelocated(CKPartition& partition, uint16_t logical);
    static Status UpdateMap(CKPartition& partition, uint16_t logical, FreeSectorPlace free, uint16_t oldPhysical);
    Result<uint16_t> PhysicalOf(CKPartition& partition, uint16_t logical) override;
    Status WriteLogicalSector(CKPartition& partition, HeldSector sector) override;
    // From the other copy.
    Status CopyMapSectors(CKPartition& partition, MapCopy target);
    static Result<bool> CopiesEveryMapSector(CKPartition& partition, MapCopy target);
    static Status CopyMapSector(CKPartition& partition, uint16_t mapIndex, MapCopyRun& run);
    static Result<bool> HoldsEntriesOf(CKPartition& partition, uint16_t place, Sector map);
    static Status NoteWhatTheChangeTook(CKPartition& partition, uint16_t mapIndex, const Sector& source,
                                        MapCopyRun& run);
    // The logical sectors of the map sector that borrowed a free one, and so name the committed contents.
    static Status FindCopiedSectors(CKPartition& partition, uint16_t mapIndex, const Sector& working,
                                    std::vector<uint16_t>& copied);

    // Transactions.cpp
    static void SaveSnapshot(PartitionDescriptor descriptor, const State& state, Sector& control);
    static Status LoadSnapshot(CKPartition& partition, const Sector& control);
    // The first index entry of the file whose clusters the commit releases; none when the word is unused.
    static SlotAddress GetPendingRemoval(const Sector& control);
    static Status LoadCurrentSnapshot(CKPartition& partition);
    // Writes a control sector from the contents of its twin.
    static Status WriteControlState(CKPartition& partition, uint8_t state, Control target, bool withSnapshot);
    // Writes a control sector from the state in memory.
    static Status RewriteControlSector(CKPartition& partition, uint8_t state, Control target);
    static HeldSector ReadControlFrame(CKPartition& partition, uint16_t sector, uint16_t twin);
    static Status SettleCurrentIdle(CKPartition& partition);
    static Status SettleOtherIdle(CKPartition& partition);
    static Status BeginTransaction(CKPartition& partition, SlotAddress pendingRemoval);
    static Status SecureCommittedControlSector(CKPartition& partition);
    // What the disk's rewrites of the partition's pages need: RewriteGuard.h.
    class EmptyChangeGuard;
    static void GuardRewrites(CKPartition& partition);
    static Status ShowEmptyChange(CKPartition& partition);
    static Status SettleEmptyChange(CKPartition& partition);
    Status EndTransaction(CKPartition& partition);
    Status CompleteCommit(CKPartition& partition);
    Status RollBack(CKPartition& partition);
    Status RollBackBesideBadOther(CKPartition& partition);
    Status Transact(CKPartition& partition, uint32_t sectorsAtMost, const Steps& steps) override;
    Status RunTransaction(CKPartition& partition, const TransactionPlan& plan, const Steps& steps);

    // Recovery.cpp
    static Result<ControlPlaces> FindControlSectors(CKPartition& partition);
    static Result<Classification> ClassifyControlStates(CKPartition& partition, const ControlPlaces& places);
    // With `badNotCopied`, a working copy that does not read is known to have no copy of the commit.
    static Result<bool> CommitHasBegun(CKPartition& partition, bool badNotCopied);
    static Result<TwinVerdict> JudgeTwinsOfBadWorkingCopies(CKPartition& partition, const std::vector<uint16_t>& bad);
    static Result<BadCopyTwin> ReadTwinOfBadCopy(CKPartition& partition, uint16_t mapIndex);
    static bool GivesEachOneOwner(const CKPartition& partition, const std::vector<MapPart>& maps);
    static Result<Recovery> CompletionOrRollBack(CKPartition& partition);
    static Result<bool> LostANewCopy(CKPartition& partition);
    static Status CheckRollBackSources(CKPartition& partition);
    // Whether the working copy, read as it is, carries the stamp of the change at the descriptor's generation.
    static bool ChangeWrote(CKPartition& partition, uint16_t mapIndex);
    static Result<bool> NeedsRecovery(CKPartition& partition);
    static Status RestoreCorruptPage(CKPartition& partition);
    static Result<bool> RollsBackAtMount(CKPartition& partition);
    // Of the sound sectors that the backup holds otherwise (`rewritten`), the map copies whose old map only the backup
    // holds.
    static Result<unsigned> OldMapsOverBadTwins(CKPartition& partition, uint16_t page, std::span<const Sector> backup,
                                                unsigned rewritten);
    static Result<bool> OldMapIsWholeWith(CKPartition& partition, uint16_t mapIndex, unsigned copy,
                                          const Sector& candidate);
    // Of two map copies: the entries whose physical sectors differ.
    static unsigned DifferingEntries(const Sector& one, const Sector& other);
    // Whether a page of the partition but the backup page has a last sector that fails, which a mount that restores
    // would take for the torn page.
    static bool HasPageGoneBad(CKPartition& partition);
    static Status VerifyControlSectors(CKPartition& partition);
    static Status VerifyControlSector(CKPartition& partition, Control which);
    static Status RepairControlSector(CKPartition& partition, Control target);
    static Status WriteHeldRebuilds(CKPartition& partition);
    Status Recover(CKPartition& partition, Recovery recovery);
    Status RecoverFromFailure(CKPartition& partition) override;

    // DeadMaps.cpp
    static bool IsDeadMapSector(CKPartition& partition, uint16_t mapIndex);
    static Status FindBorrowedSectors(CKPartition& partition, uint16_t mapIndex, const Sector& committed,
                                      std::vector<uint16_t>& borrowed);
    Status RebuildFreeListBesideDeadMaps(CKPartition& partition, const BitSet& dead,
                                         const std::vector<uint16_t>& borrowed);
    // `walk` runs from its head to its tail.
    Result<bool> MarkFromOneEnd(CKPartition& partition, const BitSet& dead, ListEnds walk, bool forward, BitSet& used);
    Result<bool> MarkListsBesideDeadMaps(CKPartition& partition, const BitSet& dead, BitSet& used);
    Status MarkUnreachedUnlessFree(CKPartition& partition, const std::vector<uint16_t>& borrowed, BitSet& used);
    Status RelinkFreeListBesideDeadMaps(CKPartition& partition);
    bool IsOutOfReach(CKPartition& partition, uint16_t sector, Status read) override;

    // Allocation.cpp
    bool BelongsOnList(SectorType sector, SectorType list) const override;
    bool MayHoldTornMember(CKPartition& partition) override { return StateOf(partition).releaseMayBeTorn; }
    // In the completion of a removal that a cut stopped, the walk also makes the release.
    Status MarkListMembers(CKPartition& partition, const MemberMark& mark) override;
    uint32_t BytesClearedInNewCluster(uint32_t clusterSize) const override { return clusterSize; }
    Result<bool> HeadHasRoom(CKPartition& partition, HeldSector& head, SectorType type) override;
    Result<uint16_t> AllocateSector(CKPartition& partition, SectorType type) override;
    Status RetireSector(CKPartition& partition, uint16_t sector, SectorType type) override;
    Status MakeObsolete(CKPartition& partition, uint16_t sector, SectorType type);
    static void PushObsolete(CKPartition& partition, HeldSector& sector, uint16_t logical, SectorType list);
    static void PopObsolete(CKPartition& partition, const HeldSector& top, SectorType list);
    Status FreeTopObsolete(CKPartition& partition, SectorType list);
    // Turns obsolete sectors into free ones, in transactions of their own, until so many are free or none is left.
    Status ReclaimObsolete(CKPartition& partition, uint32_t freeWanted);

    // Removal.cpp
    Status RemoveEntry(CKPartition& partition, const FoundEntry& entry) override;
    Status FreeIndexChain(CKPartition& partition, SlotAddress first);
    // Index entries of one file that sound sectors link both ways, from `first` through the next links to `last`.
    struct IndexRun {
        SlotAddress first;
        SlotAddress last;
    };
    // The file's index entries in the sectors that verify, run by run in the chain's order.
    Result<std::vector<IndexRun>> FileIndexRuns(CKPartition& partition, SlotAddress first);
    Result<SlotAddress> SoundEntryAfter(CKPartition& partition, SlotAddress bad);
    // From the last index entry of the run back to its first.
    Status ReleaseIndexEntries(CKPartition& partition, IndexRun run);
    Status FreeIndexClusters(CKPartition& partition, SlotAddress entry);
    Status ReleaseSlotInPlace(CKPartition& partition, SlotAddress address, SectorType type);
    // Unless the rebuild of the free list has made it in its walk. With `mark`, hands it each member of the lists.
    Status ReleaseUnreachable(CKPartition& partition, const MemberMark* mark = nullptr);
    // What the tree reaches through sectors that verify: for each logical sector, the bitmap of its slots.
    struct Survey {
        std::vector<uint8_t> reached;
        bool badDirectory = false; // A directory sector of the tree did not verify, nor say which entries it holds.
        bool badIndex = false;     // An index sector of a file did not verify, nor say what its entries link to.
    };
    Result<Survey> SurveyTree(CKPartition& partition);
    Status SurveyFile(CKPartition& partition, SlotAddress first, Survey& survey);
    // The slots, beside those reached, that an entry in a sector that does not verify may still lead to.
    Status KeepWhatDamageMayReach(CKPartition& partition, Survey& survey);
    static Status MarkReached(const CKPartition& partition, SlotAddress address, SectorType type,
                              std::vector<uint8_t>& reached);
    // With a survey, gives back what it leaves unreached in the same walk; with `mark`, hands it each member once.
    Status RecountUsed(CKPartition& partition, const Survey* survey, const MemberMark* mark);

    // Directories.cpp
    Status RenameObject(CKPartition& partition, CKDiskObject& object, std::string_view newName);
    Status SwapObjects(CKPartition& partition, CKDiskObject& a, CKDiskObject& b);
    Status StoreEntryName(CKPartition& partition, SlotAddress entry, std::string_view name);

    // FileData.cpp
    Status WriteInTransaction(CKPartition& partition, FilePosition& file, std::span<const uint8_t> data) override;
    // With the chain of index entries that the file had, if it is given, replaced by a new one.
    Status WriteWithProgress(CKPartition& partition, FilePosition& file, std::span<const uint8_t> data,
                             SlotAddress replacedChain);
    Status ReplaceContents(CKPartition& partition, CKDiskObject& object, std::span<const uint8_t> data) override;
    Status WritePieces(CKPartition& partition, CKDiskObject& object, std::span<const WriteRequest> pieces);

    CKPartitionCheckerV3 checker_;
};

} // namespace KOS
