#include "filesystem/drivers/v3/Layout.h"
#include "tests/v3/Interruption.h"
#include "tests/versions/Damage.h"

#include <map>
#include <set>

namespace KOS::Testing {
namespace {

const std::string kKept = Pattern(4096, 7);

Interruption InterruptedWrite(TestVolume& volume)
{
    EXPECT_EQ(WriteFile("EA:kept", kKept), Status::Ok);
    EXPECT_EQ(WriteFile("EA:log", Pattern(700, 1)), Status::Ok);
    return {volume, [] { return WriteFile("EA:log", Pattern(900, 2), 300); }};
}

void Garble(FlashBytes& flash, size_t offset, size_t length)
{
    std::ranges::copy(Pattern(length, 99), Reach(flash, offset, length).begin());
}

// Of the sector that holds this cluster of the kept file.
size_t OffsetOfKeptCluster(const FlashBytes& flash, unsigned cluster)
{
    const FlashBytes payload(kKept.begin() + cluster * kPayloadSize, kKept.begin() + (cluster + 1) * kPayloadSize);
    const auto found = std::ranges::search(flash, payload);
    Require(!found.empty());
    return static_cast<size_t>(found.begin() - flash.begin()) - sizeof(SectorHeader);
}

TEST(V3Recovery, EachPairOfControlStatesEndsInTheRightTree)
{
    enum Sectors { None, Lower, Upper };
    enum Outcome { Old, New };
    const struct {
        uint8_t lower;
        uint8_t upper;
        Sectors unreadable;
        Sectors current;
        Outcome outcome;
    } cases[] = {
        {kOpen, kIdle, None, Lower, Old},      {kCommit, kIdle, None, Lower, New},
        {kCommit, kCopied, None, Lower, New},  {kCommit, kIdle, Upper, Lower, New},
        {kIdle, kOpen, None, Upper, Old},      {kIdle, kCommit, None, Upper, New},
        {kIdle, kIdle, None, Lower, New},      {kIdle, kIdle, None, Upper, New},
        {kIdle, kCopied, None, Lower, New},    {kIdle, kOpen, Upper, Upper, Old},
        {kCopied, kCommit, None, Upper, New},  {kCopied, kIdle, None, Upper, New},
        {kCopied, kCommit, Upper, Upper, New}, {kIdle, kCommit, Lower, Upper, New},
        {kOpen, kIdle, Lower, Lower, Old},     {kCommit, kCopied, Lower, Lower, New},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << "row " << &row - cases);
        TestVolume volume;
        // Four transactions come before the interrupted one, or five.
        if (row.current == Upper) {
            ASSERT_EQ(MakeDirectory("EA:dir"), Status::Ok);
        }
        const Interruption write = InterruptedWrite(volume);
        FlashBytes flash = write.WithStates(row.lower, row.upper);
        if (row.unreadable != None)
            Garble(flash, row.unreadable == Lower ? write.lowerOffset : write.upperOffset, kSectorSize);

        ASSERT_EQ(volume.Restore(flash), Status::Ok);
        EXPECT_TRUE(Tree() == (row.outcome == Old ? write.before : write.after));
        EXPECT_TRUE(volume.Audit());
        const SectorHeader lower = volume.RawSector(198).header;
        const SectorHeader upper = volume.RawSector(199).header;
        EXPECT_EQ(lower.State(), kIdle);
        EXPECT_EQ(upper.State(), kIdle);
        EXPECT_EQ(lower.Generation(), 5);
        EXPECT_EQ(upper.Generation(), row.current == Lower ? 4 : 6);
        EXPECT_EQ(volume.Partition().Descriptor().generation, row.current == Lower ? 5 : 6);
    }
}

TEST(V3Recovery, ImpossiblePairOfControlStatesIsRefusedAndNothingIsWritten)
{
    TestVolume volume;
    const Interruption write = InterruptedWrite(volume);
    const std::pair<uint8_t, uint8_t> pairs[] = {{kOpen, kOpen},   {kCommit, kCommit}, {kOpen, kCommit},
                                                 {kCopied, kOpen}, {kCopied, kCopied}, {kIdle, 7}};
    for (const auto& [lower, upper] : pairs) {
        FlashBytes flash = write.AfterWrites(0);
        flash[write.lowerOffset] = lower;
        flash[write.upperOffset] = upper;
        EXPECT_EQ(volume.Restore(flash), Status::Inconsistent) << +lower << " and " << +upper;
        EXPECT_TRUE(volume.Flash().Bytes() == flash);
    }
}

// A recovery leaves both control sectors idle, so only flash that does not keep what it is given gets this far.
TEST(V3Recovery, ControlSectorThatGoesWrongDuringTheRecoveryFailsOnlyThatMount)
{
    constexpr size_t kState = 0;
    constexpr size_t kInPayload = 100;
    const struct {
        uint8_t interrupted; // A roll-back writes the current sector last, a commit the other one. The first is hit.
        size_t byte;
        uint8_t value;
        int status;
    } cases[] = {
        {kCommit, kInPayload, 0, 20}, {kCommit, kState, kOpen, 20}, {kCommit, kState, kCommit, 21},
        {kCommit, kState, 7, 10},     {kOpen, kInPayload, 0, 20},   {kOpen, kState, kOpen, 20},
        {kOpen, kState, kCommit, 10},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << "row " << &row - cases);
        TestVolume volume;
        const Interruption write = InterruptedWrite(volume);
        const FlashBytes flash = write.WithStates(row.interrupted, kIdle);
        volume.Flash().StartRecording();
        ASSERT_EQ(volume.Restore(flash), Status::Ok);
        size_t writesLeft = volume.Flash().StopRecording().size();

        const bool commit = row.interrupted == kCommit;
        volume.Flash().afterWrite = [&] {
            if (--writesLeft != 0)
                return;
            volume.Flash().Bytes()[(commit ? write.lowerOffset : write.upperOffset) + row.byte] = row.value;
            volume.Disk().DropCachedSectors(); // As the start of a rotation does.
        };
        EXPECT_EQ(static_cast<int>(volume.Restore(flash)), row.status);
        volume.Flash().afterWrite = nullptr;
        EXPECT_FALSE(volume.Partition().IsMounted());
        if (row.status == 10)
            continue;

        if (row.byte == kInPayload) {
            const Sector repaired = volume.RawSector(commit ? 198 : 199);
            EXPECT_EQ(repaired.header.Generation(), commit ? 5 : 6);
            EXPECT_EQ(repaired.payload, volume.RawSector(commit ? 199 : 198).payload);
        }
        ASSERT_EQ(volume.Remount(), Status::Ok);
        EXPECT_TRUE(Tree() == (commit ? write.after : write.before));
        EXPECT_EQ(WriteFile("EA:next", "measurement"), Status::Ok);
        EXPECT_TRUE(volume.Audit());
    }
}

// The age of a page is the number of programs into its area since its own last one. Before, the rebuild held every
// treatment back, and a start's write-back and the treatment then took the oldest pages past the limit.
TEST(V3Recovery, NoPageOfAnAreaPassesTheLimitDuringARollBackAndTheSwitchStaysAsItWas)
{
    constexpr unsigned kAgeLimit = 10000;
    CKDOS& registry = CKDOS::Instance();
    // One whole erase area, with more free sectors than the cache holds, each written with its backup.
    TestVolume volume({.sectorsPerPage = 2, .pages = 248});
    const Interruption write = InterruptedWrite(volume);
    // Free sectors with links that the rebuild does not keep, so that it writes each of them. They stay unlike each
    // other, so that the area can still be rotated.
    FlashBytes flash = write.WithCurrentState(kOpen);
    unsigned stale = 0;
    for (size_t sector = 8; (sector + 1) * kSectorSize <= flash.size(); ++sector) {
        uint8_t* bytes = flash.data() + sector * kSectorSize;
        if ((bytes[1] & 7) == static_cast<uint8_t>(SectorType::Free)) {
            const std::array<uint8_t, 4> links{0x5A, static_cast<uint8_t>(sector), 0xA5, static_cast<uint8_t>(sector)};
            std::ranges::copy(links, bytes + 2);
            ++stale;
        }
    }
    ASSERT_GT(stale, SectorCacheList::kCapacity);

    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        registry.SetMaintenance(enabled, false);
        volume.CutPower();
        volume.Flash().Bytes() = flash;
        ASSERT_EQ(volume.Connect(), Status::Ok);
        auto& disk = dynamic_cast<IKDOSDiskFlashAT45XXXV3&>(volume.Disk());
        // The counter bounds the age of the area's oldest page; every page is taken to be that old.
        while (disk.Wear().Counters()[1] < disk.DueCount(1) - 10)
            disk.Wear().Increment(1);
        const uint16_t first = volume.Flash().GetAreaFirstPage(1);
        std::vector<unsigned> age(volume.Flash().GetAreaPageCount(1), disk.Wear().Counters()[1]);

        volume.Flash().StartRecording();
        EXPECT_EQ(volume.Mount(), Status::Ok);
        unsigned oldest = 0;
        for (const DeviceWrite& program : volume.Flash().StopRecording()) {
            const size_t page = program.offset / volume.Flash().GetPageSize();
            if (page < first || page >= first + age.size())
                continue;
            for (unsigned& each : age)
                oldest = std::max(oldest, ++each);
            age[page - first] = 0;
        }
        EXPECT_LT(oldest, kAgeLimit);
        EXPECT_EQ(registry.IsMaintenanceEnabled(), enabled);
        if (enabled) {
            EXPECT_EQ(disk.AreaRotation(static_cast<uint16_t>(first * 2)), 247);
        }
        EXPECT_TRUE(Tree() == write.before);
        EXPECT_TRUE(volume.Audit());
    }
}

TEST(V3Recovery, PageTornByACutComesBackFromTheBackup)
{
    for (const unsigned perPage : {2U, 4U}) {
        TestVolume volume({.sectorsPerPage = perPage, .pages = perPage == 2 ? 100U : 75U});
        const Interruption write = InterruptedWrite(volume);
        for (size_t done = 0; done < write.writes.size(); ++done) {
            SCOPED_TRACE(testing::Message() << perPage << " sectors a page, write " << done);
            // The garbage begins with the page, with its last sector or within that.
            const DeviceWrite& torn = write.writes[done];
            const size_t sound = done % 3 == 0 ? 0 : torn.bytes.size() - (done % 3 == 1 ? kSectorSize : 100);
            FlashBytes flash = write.AfterWrites(done + 1);
            Garble(flash, torn.offset + sound, torn.bytes.size() - sound);
            ASSERT_EQ(volume.Restore(flash), Status::Ok);
            const FileTree tree = Tree();
            ASSERT_TRUE(tree == write.before || tree == write.after);
            ASSERT_TRUE(volume.Audit(tree));
        }
    }
}

TEST(V3Recovery, PageThatWentBadByItselfIsNotOverwrittenWithAnotherPagesBackup)
{
    for (const unsigned perPage : {2U, 4U}) {
        SCOPED_TRACE(perPage);
        TestVolume volume({.sectorsPerPage = perPage, .pages = 100});
        const Interruption write = InterruptedWrite(volume);
        FlashBytes flash = write.WithCurrentState(kOpen);
        const size_t pageSize = perPage * kSectorSize;
        const size_t page = OffsetOfKeptCluster(flash, 7) / pageSize * pageSize;
        flash[page + pageSize - 1] ^= 1;

        ASSERT_EQ(volume.Restore(flash), Status::Ok);
        EXPECT_TRUE(std::ranges::equal(Reach(volume.Flash().Bytes(), page, pageSize), Reach(flash, page, pageSize)));
        EXPECT_TRUE(*ReadFile("EA:log") == write.before.at("EA:log"));
    }
}

TEST(V3Recovery, OneDamagedDataSectorCostsOnlyItsOwnFile)
{
    TestVolume volume;
    const Interruption write = InterruptedWrite(volume);
    for (const uint8_t state : {kOpen, kCommit}) {
        FlashBytes flash = write.WithCurrentState(state);
        flash[OffsetOfKeptCluster(flash, 7) + 100] ^= 1;

        ASSERT_EQ(volume.Restore(flash), Status::Ok);
        EXPECT_TRUE(*ReadFile("EA:log") == (state == kOpen ? write.before : write.after).at("EA:log"));
        EXPECT_EQ(ReadFile("EA:kept").Error(), Status::ChecksumMismatch);
    }
}

// The sector that holds the committed state is not written while a change is open, and can have gone bad long before.
// The open one was written from the same state, so a cut then still finds the old tree.
TEST(V3Recovery, ChangeCutWhileTheCommittedControlSectorIsBadRollsBack)
{
    const struct {
        const char* name;
        Status (*change)();
    } changes[] = {
        {"write", [] { return WriteFile("EA:log", Pattern(900, 2), 300); }},
        {"removal", [] { return Remove("EA:log"); }},
    };
    const VolumeShape shapes[] = {
        {.sectorsPerPage = 1, .pages = 200, .clusterSize = 64},
        {.sectorsPerPage = 2, .pages = 100, .clusterSize = 64},
        {.sectorsPerPage = 4, .pages = 100, .clusterSize = 64},
    };
    for (const VolumeShape& shape : shapes) {
        for (const auto& [name, change] : changes) {
            SCOPED_TRACE(testing::Message() << name << ", " << shape.sectorsPerPage << " sectors a page");
            TestVolume volume(shape);
            ASSERT_EQ(WriteFile("EA:kept", kKept), Status::Ok);
            ASSERT_EQ(WriteFile("EA:log", Pattern(700, 1)), Status::Ok);
            const Interruption cut(volume, change);
            FlashBytes flash = cut.WithCurrentState(kOpen);
            const size_t committed = flash[cut.lowerOffset] == kOpen ? cut.upperOffset : cut.lowerOffset;
            flash[committed + kSectorSize - 1] ^= 1;

            ASSERT_EQ(volume.Restore(flash), Status::Ok);
            EXPECT_TRUE(Tree() == cut.before);
            EXPECT_TRUE(volume.Audit(cut.before));
            for (const uint16_t control : {CurrentControl(volume), OtherControl(volume)}) {
                EXPECT_EQ(volume.Disk().VerifyChecksum(volume.RawSector(control)), Status::Ok);
                EXPECT_EQ(volume.RawSector(control).header.State(), kIdle);
            }
            EXPECT_EQ(WriteFile("EA:next", "measurement"), Status::Ok);
            ASSERT_EQ(volume.Remount(), Status::Ok);
            EXPECT_EQ(*ReadFile("EA:next"), "measurement");
            EXPECT_TRUE(volume.Audit());
        }
    }
}

TEST(V3Recovery, InterruptedRemovalGivesBackTheWholeFile)
{
    // More sectors than the cache holds, so that the release reaches the flash piece by piece.
    TestVolume volume({.pages = 400});
    ASSERT_EQ(WriteFile("EA:kept", kKept), Status::Ok);
    const uint16_t freeWithout = volume.Partition().FreeSectors();
    ASSERT_EQ(WriteFile("EA:large", Pattern(40000)), Status::Ok);
    const Interruption removal(volume, [] { return Remove("EA:large"); });

    for (size_t done = removal.writes.size(); done > 20; done -= 9) {
        SCOPED_TRACE(done);
        ASSERT_EQ(volume.Restore(removal.AfterWrites(done)), Status::Ok);
        ASSERT_EQ(volume.Partition().FreeSectors(), freeWithout);
        ASSERT_TRUE(volume.Audit(removal.after));
    }
}

// Each used list's obsolete members, on their chain from the last one back to the first, as a recount that walks the
// list from its head pushes them, and the chain's head in the snapshot.
testing::AssertionResult ChainsFollowTheLists(TestVolume& volume)
{
    PartitionDescriptor descriptor = volume.Partition().Descriptor();
    const Sector control = volume.RawSector(descriptor.upperControlSector);
    unsigned word = V3Control::kObsoleteHeads;
    for (const SectorType list : {SectorType::Directory, SectorType::Index, SectorType::Data}) {
        const ListEnds ends = GetListEnds(descriptor, list);
        uint16_t below = kNoLink.Sector();
        unsigned obsolete = 0;
        for (SlotAddress at = ends.head; list == SectorType::Directory || ends.head != kNoLink;) {
            const HeldSector member = volume.LogicalSector(at.Sector());
            if (!member)
                return testing::AssertionFailure() << "sector " << at.Sector() << " does not read";
            if (member->header.Type() == SectorType::Obsolete) {
                if (member->header.ObsoleteLink() != below)
                    return testing::AssertionFailure() << "obsolete sector " << at.Sector() << " links to "
                                                       << member->header.ObsoleteLink() << ", not " << below;
                below = at.Sector();
                ++obsolete;
            }
            if (at == ends.tail)
                break;
            at = member->header.NextLink();
        }
        const uint16_t head = PayloadWords::Get(control, word++);
        if ((head == PayloadWords::kUnused ? kNoLink.Sector() : head) != below)
            return testing::AssertionFailure() << "the chain of type " << static_cast<int>(list) << " begins at "
                                               << head << ", not " << below << " of " << obsolete;
    }
    return testing::AssertionSuccess();
}

// A mount that completes a removal after a cut links every obsolete sector of a list into its chain in the list's
// order, whether the cut came before the release or in its middle, and also where it garbled a sector that the release
// was writing: the walk then meets that one last, and the list is linked again in its order.
TEST(V3Recovery, AnInterruptedRemovalLinksTheObsoleteSectorsInTheOrderOfTheirLists)
{
    for (const unsigned perPage : {1U, 4U}) {
        // Earlier removals leave obsolete sectors on the chains in the order in which they were released.
        TestVolume volume({.sectorsPerPage = perPage, .pages = 1000 / perPage});
        for (unsigned file = 0; file < 6; ++file)
            ASSERT_EQ(WriteFile("EA:f" + std::to_string(file), Pattern(3000 + 700 * file, file)), Status::Ok);
        for (const unsigned file : {1U, 4U})
            ASSERT_EQ(Remove("EA:f" + std::to_string(file)), Status::Ok);
        ASSERT_EQ(WriteFile("EA:large", Pattern(40000)), Status::Ok);
        const Interruption removal(volume, [] { return Remove("EA:large"); });

        unsigned cases = 0;
        unsigned garbled = 0;
        for (size_t done = 1; done < removal.writes.size(); done += 3) {
            FlashBytes flash = removal.AfterWrites(done);
            const std::set<uint8_t> states{flash[removal.lowerOffset], flash[removal.upperOffset]};
            if (states != std::set<uint8_t>{kCommit, kIdle})
                continue;
            // With one sector a page, every other time, the next write garbled when it makes a sector of the file
            // obsolete.
            const DeviceWrite& next = removal.writes[done];
            const bool garbles = perPage == 1 && done % 2 == 0 &&
                                 (next.bytes[1] & 7) == static_cast<uint8_t>(SectorType::Obsolete) &&
                                 (flash[next.offset + 1] & 7) == static_cast<uint8_t>(SectorType::Data);
            if (garbles) {
                Garble(flash, next.offset, kSectorSize);
                ++garbled;
            }
            SCOPED_TRACE(testing::Message()
                         << perPage << " sectors a page, write " << done << (garbles ? " garbled" : ""));
            ASSERT_EQ(volume.Restore(flash), Status::Ok);
            ASSERT_TRUE(volume.Audit(removal.after));
            EXPECT_TRUE(ChainsFollowTheLists(volume));
            ++cases;
        }
        EXPECT_GT(cases, 20U);
        EXPECT_TRUE(perPage > 1 || garbled > 5) << garbled;
    }
}

// What the mount's search for a torn page read serves the rebuild of the free list in that mount's recovery alone. A
// recovery that rebuilds nothing leaves it unused, and a later rebuild reads the flash again: here it finds a free
// sector whose link went wrong after the mount.
TEST(V3Recovery, ARebuildAfterAMountThatRebuiltNothingReadsTheFreeSectorsAgain)
{
    TestVolume volume({.sectorsPerPage = 4, .pages = 100});
    const Interruption write = InterruptedWrite(volume);
    // The commit has copied the maps, so the mount only settles the control sectors.
    FlashBytes flash;
    for (size_t done = 1; done <= write.writes.size() && flash.empty(); ++done) {
        FlashBytes at = write.AfterWrites(done);
        if (at[write.lowerOffset] == kCopied || at[write.upperOffset] == kCopied)
            flash = std::move(at);
    }
    ASSERT_FALSE(flash.empty());
    ASSERT_EQ(volume.Restore(flash), Status::Ok);

    // A page of free sectors that hold what the rebuild makes of them.
    std::vector<uint16_t> free;
    for (SlotAddress sector = volume.Partition().Descriptor().freeList.head; sector != kNoLink;
         sector = volume.LogicalSector(sector.Sector())->header.NextLink())
        free.push_back(sector.Sector());
    std::ranges::sort(free);
    std::map<unsigned, unsigned> asTheyAreToBe; // By page.
    std::map<unsigned, size_t> firstOfPage;     // Its first free sector, as an index into `free`.
    for (size_t i = 0; i < free.size(); ++i) {
        const SectorHeader header = volume.LogicalSector(free[i])->header;
        const unsigned page = PhysicalPlace(volume, MakeSlotAddress(free[i])) / 4;
        const bool linked = header.PrevLink() == MakeSlotAddress(i == 0 ? 0 : free[i - 1]) &&
                            header.NextLink() == MakeSlotAddress(i + 1 == free.size() ? 0 : free[i + 1]);
        asTheyAreToBe[page] += linked ? 1 : 0;
        if (!firstOfPage.contains(page) || PhysicalPlace(volume, MakeSlotAddress(free[i])) % 4 == 0)
            firstOfPage[page] = i;
    }
    const auto whole = std::ranges::find_if(asTheyAreToBe, [](const auto& page) { return page.second == 4; });
    ASSERT_NE(whole, asTheyAreToBe.end());
    const size_t kept = firstOfPage.at(whole->first);
    ASSERT_GT(kept, 0U);
    const unsigned place = PhysicalPlace(volume, MakeSlotAddress(free[kept]));
    volume.EditSector(place, [](Sector& sector) { sector.header.SetPrevLink(MakeSlotAddress(1)); });

    struct Access : CKMappedFileSystem {
        using CKMappedFileSystem::RebuildFreeList;
    };
    auto& driver = static_cast<CKMappedFileSystem&>(volume.Driver());
    ASSERT_EQ((driver.*&Access::RebuildFreeList)(volume.Partition()), Status::Ok);
    ASSERT_EQ(volume.Disk().Flush(), Status::Ok);
    EXPECT_EQ(volume.RawSector(place).header.PrevLink(), MakeSlotAddress(free[kept - 1]));
    EXPECT_TRUE(volume.Audit());
}

// Changes leave the free sectors anywhere on the flash, in the map's order. The open after a cut compares each with
// what the rebuilt free list makes of it, and reads each page of them once: here, with the list running to and fro
// between two ends of the data area, a page at a time would mean one read for each free sector.
TEST(V3Recovery, TheRebuildReadsEachPageOfFreeSectorsOnceWhateverTheMapsOrder)
{
    constexpr unsigned kPerPage = 4;
    TestVolume volume({.sectorsPerPage = kPerPage});
    ASSERT_EQ(WriteFile("EA:kept", kKept), Status::Ok);
    std::vector<uint16_t> free;
    for (SlotAddress sector = volume.Partition().Descriptor().freeList.head; sector != kNoLink;
         sector = volume.LogicalSector(sector.Sector())->header.NextLink())
        free.push_back(sector.Sector());
    std::ranges::sort(free);
    ASSERT_GT(free.size(), 400U);

    // The free sectors in logical order take turns between the two halves of their places, with their bytes.
    std::vector<uint16_t> places;
    std::vector<Sector> bytes;
    for (const uint16_t sector : free) {
        places.push_back(PhysicalPlace(volume, MakeSlotAddress(sector)));
        bytes.push_back(volume.RawSector(places.back()));
    }
    std::vector<uint16_t> physical;
    for (size_t i = 0; i < free.size(); ++i) {
        physical.push_back(places[i % 2 == 0 ? i / 2 : free.size() / 2 + i / 2]);
        std::ranges::copy(bytes[i].Bytes(), bytes[i].Bytes() + kSectorSize, volume.RawBytes(physical[i]).begin());
    }
    const V3Layout layout(volume.Partition());
    for (unsigned copy = 0; copy < 2; ++copy) {
        for (size_t i = 0; i < free.size(); ++i) {
            volume.EditSector(layout.MapSectorLocation(free[i] / PayloadWords::kCount, copy), [&](Sector& map) {
                PayloadWords::Set(map, free[i] % PayloadWords::kCount, physical[i]);
            });
        }
    }
    ASSERT_EQ(volume.Remount(), Status::Ok);
    ASSERT_TRUE(volume.Audit());

    const Interruption cut(volume, [] { return WriteFile("EA:kept", Pattern(300, 3), 1000); });
    const FlashBytes flash = cut.WithCurrentState(kOpen);
    const unsigned before = volume.Flash().Transfers();
    ASSERT_EQ(volume.Restore(flash), Status::Ok);
    const unsigned transfers = volume.Flash().Transfers() - before;
    EXPECT_TRUE(Tree() == cut.before);
    EXPECT_TRUE(volume.Audit());
    // The search for a torn page reads a sector of each page, the walk of the lists each sector in use.
    const unsigned pages = volume.Shape().pages;
    EXPECT_LE(transfers, 3 * pages) << free.size() << " free sectors";
}

// The rebuild programs the pages of free sectors past the cache, which must then not answer with what they held.
TEST(V3Recovery, TheRebuildLeavesNoFreeSectorInTheCacheAsItWas)
{
    for (const unsigned perPage : {1U, 4U}) {
        SCOPED_TRACE(testing::Message() << perPage << " sectors a page");
        TestVolume volume({.sectorsPerPage = perPage});
        ASSERT_EQ(WriteFile("EA:kept", kKept), Status::Ok);
        ASSERT_EQ(WriteFile("EA:log", Pattern(2000, 1)), Status::Ok);
        // The commit puts the sectors that the overwrite left at the tail of the free list, out of order.
        ASSERT_EQ(WriteFile("EA:log", Pattern(2000, 2)), Status::Ok);
        std::vector<uint16_t> free;
        for (SlotAddress sector = volume.Partition().Descriptor().freeList.head; sector != kNoLink;
             sector = volume.LogicalSector(sector.Sector())->header.NextLink())
            free.push_back(sector.Sector());
        // The last ones stay in the cache.
        std::vector<Sector> before;
        for (const uint16_t sector : std::span(free).last(40))
            before.push_back(*volume.LogicalSector(sector));

        struct Access : CKMappedFileSystem {
            using CKMappedFileSystem::RebuildFreeList;
        };
        auto& driver = static_cast<CKMappedFileSystem&>(volume.Driver());
        ASSERT_EQ((driver.*&Access::RebuildFreeList)(volume.Partition()), Status::Ok);
        unsigned changed = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            const uint16_t sector = free[free.size() - before.size() + i];
            const HeldSector cached = volume.LogicalSector(sector);
            ASSERT_EQ(cached.Error(), Status::Ok);
            EXPECT_TRUE(*cached == volume.RawSector(PhysicalPlace(volume, MakeSlotAddress(sector)))) << sector;
            changed += *cached == before[i] ? 0 : 1;
        }
        EXPECT_GT(changed, 1U) << "the rebuild changes links";
        EXPECT_TRUE(volume.Audit());
    }
}

} // namespace
} // namespace KOS::Testing
