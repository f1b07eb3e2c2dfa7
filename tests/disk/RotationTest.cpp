#include "tests/disk/Bench.h"

#include <map>

namespace DiskTests {
namespace {

using testing::IsEmpty;

// Area 1, the smallest.
constexpr uint16_t kFirst = 8;
constexpr uint16_t kLast = 255;
constexpr uint16_t kPages = kLast - kFirst + 1;

// Area 1 is full and one write short of its limit.
class Worn : public Bench {
public:
    explicit Worn(unsigned sectorsPerPage) : Bench(sectorsPerPage)
    {
        Fill(kFirst, kLast);
        Remember();
        SetCount(1, 9499);
    }

    uint16_t SectorOf(unsigned page) const { return static_cast<uint16_t>(page * perPage); }
    uint16_t Offset() { return disk->AreaRotation(SectorOf(kFirst)); }
    uint16_t RecordedArea() { return RingWear::GetRotatingArea(chip.Get(disk->CurrentCopy())); }
    // Before the first rotation.
    void Remember() { contents_.assign(chip.PageAt(kFirst), chip.PageAt(kLast + 1)); }
    // Two neighbouring pages alike, which a search for a rotation's progress could not tell apart.
    void CopyPageOverItsNeighbour() { std::copy_n(chip.PageAt(100), perPage * kSectorSize, chip.PageAt(101)); }

    void Rotate()
    {
        SetCount(1, 9500);
        registry.SetMaintenance(true, true);
    }

    testing::AssertionResult ShowsEveryPage()
    {
        if (disk->Table().Count() != 1)
            return testing::AssertionFailure() << "the table is gone";
        for (unsigned i = 0; i < kPages * perPage; ++i) {
            if (std::memcmp(Read(SectorOf(kFirst) + i).Bytes(), &contents_[i * kSectorSize], kSectorSize) != 0)
                return testing::AssertionFailure() << "page " << kFirst + i / perPage << " differs";
        }
        return testing::AssertionSuccess();
    }

    testing::AssertionResult ShowsEveryPageAfterALoad()
    {
        if (Reboot() != Status::Ok || RecordedArea() != kNoArea)
            return testing::AssertionFailure() << "the load did not complete the rotation";
        return ShowsEveryPage();
    }

    void KeepState() { state_.assign(chip.PageAt(0), chip.PageAt(kLast + 1)); }

    void BackToKeptState()
    {
        std::ranges::copy(state_, chip.bytes.begin());
        ASSERT_EQ(Reboot(), Status::Ok);
    }

private:
    Bytes contents_;
    Bytes state_;
};

// The pages that a pass programs, in their order, over an area that `spoil` prepared, without a cut.
template <typename Spoil>
std::vector<uint16_t> UncutPass(unsigned perPage, const Spoil& spoil)
{
    Worn area(perPage);
    spoil(area);
    area.Rotate();
    return area.chip.written;
}

// Sectors a page, and saves before the rotation, which choose the ring position.
class RotationSweep : public testing::TestWithParam<std::tuple<unsigned, int>>, protected Worn {
protected:
    RotationSweep() : Worn(std::get<0>(GetParam()))
    {
        // Pages that share their first or their last sector with a neighbour, as control and map pages do.
        for (const unsigned page : {kFirst + 0, 100, kLast - 1}) {
            if (perPage > 1) {
                chip.Set(SectorOf(page + 2) - 1, chip.Get(SectorOf(page + 1) - 1));
                chip.Set(SectorOf(page / 2 + 20), chip.Get(SectorOf(page / 2 + 21)));
            }
        }
        Remember();
        // From 8 on, after an earlier rotation, which leaves the spare equal to the last page.
        if (std::get<1>(GetParam()) >= 8)
            Rotate();
        for (int save = 0; save < std::get<1>(GetParam()) % 8; ++save)
            EXPECT_EQ(SaveChange(), Status::Ok);
        KeepState();
        chip.Restart();
        Rotate();
        writes = static_cast<unsigned>(chip.written.size());
        EXPECT_GE(writes, kPages + 4U) << "the spare, the record, the copies and the closing";
        offsetAfter = Offset();
    }

    void RotateWith(const Fault& fault)
    {
        BackToKeptState();
        chip.writeFault = fault;
        Rotate();
    }

    // The middle of a rotation is the same step over and over.
    bool IsSampled(unsigned write) const { return write < 8 || write + 6 > writes || (write > 90 && write < 102); }

    unsigned writes = 0;
    uint16_t offsetAfter = 0;
};

constexpr Tear kTears[] = {Tear::Garbage, Tear::Erased, Tear::FirstSector, Tear::AllButLastSector,
                           Tear::GarbageAtTheEnd};

TEST_P(RotationSweep, ACutAtAnyWriteLosesNoPage)
{
    for (unsigned write = 0; write <= writes; ++write) {
        RotateWith(Fault::Cut(write));
        ASSERT_EQ(chip.lost, write < writes);
        ASSERT_TRUE(ShowsEveryPageAfterALoad()) << "cut at write " << write;
        if (write >= 3) {
            ASSERT_EQ(Offset(), offsetAfter) << "cut at write " << write;
        }
    }
}

TEST_P(RotationSweep, NeitherDoesATornWriteNorASecondOneInTheRecovery)
{
    for (unsigned write = 0; write < writes; ++write) {
        if (!IsSampled(write))
            continue;
        for (const Tear tear : kTears) {
            for (const unsigned second : {Fault::kAlways, write % 3}) {
                RotateWith(Fault::Cut(write, tear));
                chip.Restart();
                chip.writeFault = Fault::Cut(second, tear);
                const Status opened = Boot();
                ASSERT_EQ(opened, chip.lost ? Status::DeviceLost : Status::Ok);
                ASSERT_TRUE(ShowsEveryPageAfterALoad()) << write << " " << second << " " << static_cast<int>(tear);
            }
        }
    }
}

TEST_P(RotationSweep, AFailedWriteStopsTheRotationAndTheAreaWaitsForItsEnd)
{
    for (unsigned write = 0; write < writes; ++write) {
        if (!IsSampled(write))
            continue;
        for (const Tear tear : {Tear::Garbage, Tear::Everything}) {
            SCOPED_TRACE(testing::Message() << write << " " << static_cast<int>(tear));
            RotateWith({.after = write, .count = Fault::kAlways, .tear = tear});
            ASSERT_EQ(disk->GetLastError(), Status::TransferIncomplete);
            if (!disk->Cursor().IsIdle()) {
                ASSERT_EQ(disk->GetSector(SectorOf(kLast)).Error(), Status::TransferIncomplete);
            }

            chip.Restart();
            ASSERT_EQ(SaveChange(), Status::Ok);
            ASSERT_TRUE(ShowsEveryPage());
            ASSERT_TRUE(ShowsEveryPageAfterALoad());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryChipAndRingPosition, RotationSweep,
                         testing::Combine(testing::Values(1, 2, 4), testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 8, 11)));

class Rotation : public testing::Test, protected Worn {
protected:
    explicit Rotation(unsigned sectorsPerPage = 4) : Worn(sectorsPerPage) {}

    void Start()
    {
        ASSERT_EQ(Write(SectorOf(100), SectorOf(100)), Status::Ok);
        ASSERT_EQ(RecordedArea(), 1);
    }

    void Steps(int count)
    {
        for (int step = 0; step < count; ++step)
            ASSERT_TRUE(disk->MaintenanceStep());
    }
};

TEST_F(Rotation, TheWriteAtTheLimitRecordsItAndTheNextAccessFinishesIt)
{
    Start();
    EXPECT_EQ(chip.Get(SectorOf(kFirst)), Marked(SectorOf(kFirst))) << "nothing has moved yet";
    EXPECT_EQ(Write(SectorOf(kFirst) + 1, 1), Status::Ok);

    EXPECT_EQ(chip.Get(SectorOf(kLast)), Marked(SectorOf(kFirst)));
    EXPECT_EQ(chip.Get(SectorOf(kLast) + 1), Marked(1));
    EXPECT_EQ(chip.Get(SectorOf(kFirst)), Marked(SectorOf(kFirst + 1)));
    EXPECT_EQ(Count(1), kPages) << "the moves after the first page's, and the write";
    EXPECT_EQ(RecordedArea(), kNoArea);
    EXPECT_EQ(Offset(), 247);
    Rotate();
    EXPECT_EQ(Offset(), 246);
}

TEST_F(Rotation, WaitsForTheMaintenanceSwitchAndCountsOn)
{
    registry.SetMaintenance(false, false);
    EXPECT_EQ(Write(400, 400), Status::Ok);
    EXPECT_EQ(Count(1), 9500);
    EXPECT_FALSE(disk->MaintenanceStep());
    registry.SetMaintenance(true, true);
    EXPECT_EQ(Offset(), 247);
}

// The switch postpones a rotation only for as long as the oldest page can still take the start and every page's move.
TEST_F(Rotation, StartsWhateverTheSwitchSaysOnceTheOldestPageCannotWait)
{
    registry.SetMaintenance(false, false);
    unsigned countBefore = 0;
    unsigned write = 0;
    for (; write < 500 && Offset() == 0; ++write) {
        countBefore = Count(1);
        ASSERT_EQ(Write(SectorOf(100), write), Status::Ok);
    }
    EXPECT_EQ(Offset(), 247);
    EXPECT_GT(countBefore, disk->DueCount(1)) << "postponed";
    EXPECT_LT(countBefore + kPages, 10000U) << "every page moved before the limit";
    EXPECT_EQ(Read(SectorOf(100)), Marked(write - 1));
    EXPECT_EQ(Read(SectorOf(101)), Marked(SectorOf(101)));
    registry.SetMaintenance(true, false);
}

TEST_F(Rotation, OneAreaFollowsAnother)
{
    Fill(256, 511);
    SetCount(2, 9500);
    Rotate();
    ASSERT_TRUE(ShowsEveryPageAfterALoad());
    EXPECT_EQ(Offset(), 247);
    EXPECT_EQ(disk->AreaRotation(1024), 255);
    EXPECT_EQ(Read(1024), Marked(1024));
}

// Else the area that fell due would age for as long as nobody touches the other one.
TEST_F(Rotation, AnAreaThatFallsDueFinishesTheOneUnderWayFirst)
{
    Fill(256, 511);
    SetCount(1, 0);
    SetCount(2, static_cast<uint16_t>(disk->DueCount(2) - 1));
    ASSERT_EQ(Write(SectorOf(300), 1), Status::Ok);
    ASSERT_EQ(RecordedArea(), 2);

    SetCount(1, static_cast<uint16_t>(disk->DueCount(1) - 1));
    ASSERT_EQ(Write(SectorOf(100), SectorOf(100)), Status::Ok);
    EXPECT_EQ(disk->AreaRotation(SectorOf(300)), 255);
    EXPECT_EQ(RecordedArea(), 1);
    EXPECT_TRUE(ShowsEveryPageAfterALoad());
    EXPECT_EQ(Read(SectorOf(300)), Marked(1));
}

TEST_F(Rotation, ACloseLeavesNoneUnderWay)
{
    Dirty(400, 400);
    ASSERT_EQ(registry.RemoveDisk('E'), Status::Ok);
    EXPECT_EQ(RecordedArea(), kNoArea);
    EXPECT_EQ(chip.Get(SectorOf(kLast)), Marked(SectorOf(kFirst)));
}

TEST_F(Rotation, ABackupPageInTheAreaIsWrittenOnlyThroughTheNewMapping)
{
    disk->Table().At(0).backupPage = 200;
    Fill(600, 600);
    Start();
    Steps(220);
    ASSERT_EQ(Write(2400, 1), Status::Ok);
    EXPECT_EQ(Read(SectorOf(200)), Marked(2400));
    EXPECT_EQ(Read(SectorOf(201)), Marked(SectorOf(201)));
}

TEST_F(Rotation, ARawWriteWaitsForItsEnd)
{
    Start();
    Steps(10);
    std::array<uint8_t, IKDOSDisk::kRawPageSize> page{};
    ASSERT_EQ(disk->WriteRawPage(2, page), Status::Ok);
    EXPECT_TRUE(ShowsEveryPageAfterALoad());
}

TEST_F(Rotation, CanStartInsideAnEvictionWhileSectorsAreHeld)
{
    HeldSector held = disk->GetSector(900);
    for (unsigned sector = 100; sector < 400; ++sector)
        Dirty(sector, 10000 + sector);
    *held = Marked(1);
    disk->MarkDirty(std::move(held));
    ASSERT_EQ(disk->Flush(), Status::Ok);

    ASSERT_EQ(Reboot(), Status::Ok);
    EXPECT_EQ(Offset(), 247);
    EXPECT_EQ(Read(900), Marked(1));
    for (unsigned sector = 100; sector < 400; ++sector)
        ASSERT_EQ(Read(sector), Marked(10000 + sector));
}

TEST_F(Rotation, CanStartInsideAFlushWithoutDisturbingItsProgress)
{
    SetCount(1, static_cast<uint16_t>(disk->DueCount(1) - 2));
    const std::vector<int>& reports = WatchProgress(*disk);
    for (unsigned sector = 100; sector < 110; ++sector)
        Dirty(sector, 1000 + sector);
    ASSERT_EQ(disk->Flush(), Status::Ok);
    EXPECT_THAT(reports, testing::ElementsAre(10, 20, 100));
    EXPECT_EQ(RecordedArea(), 1);
    EXPECT_EQ(Read(109), Marked(1109));
}

TEST_F(Rotation, AStartThatFailsDoesNotFailTheWriteAndIsMadeUpFor)
{
    chip.readFault = {.after = 50, .count = 1};
    EXPECT_EQ(Write(400, 400), Status::Ok);
    EXPECT_EQ(disk->GetLastError(), Status::Ok);
    registry.SetMaintenance(true, false);
    EXPECT_EQ(Offset(), 247);
}

// With one sector a page, where no repair of a torn page delivers a failed ring copy after all.
class RotationWithoutARingCopy : public Rotation {
protected:
    RotationWithoutARingCopy() : Rotation(1) {}
};

TEST_F(RotationWithoutARingCopy, NoPageMovesWhileTheRecordIsMissing)
{
    chip.writeFault = {.after = 1, .count = Fault::kAlways};
    Rotate();
    chip.Restart();
    Steps(10);
    EXPECT_TRUE(ShowsEveryPageAfterALoad());
}

TEST_F(RotationWithoutARingCopy, NoPageChangesWhileTheClosingCopyIsMissing)
{
    Start();
    Steps(kPages);
    chip.writeFault = {.count = Fault::kAlways};
    ASSERT_FALSE(disk->MaintenanceStep());
    chip.Restart();
    ASSERT_EQ(Write(SectorOf(kFirst), 1), Status::Ok);

    ASSERT_EQ(Reboot(), Status::Ok);
    EXPECT_EQ(Read(SectorOf(kFirst)), Marked(1));
    EXPECT_EQ(Read(SectorOf(kLast)), Marked(SectorOf(kLast)));
}

TEST_F(Rotation, AReadThatFailsInTheSearchFailsTheOpenAndMovesNothing)
{
    chip.writeFault = Fault::Cut(30);
    Rotate();
    for (unsigned read = 8; read < 40; ++read) {
        chip.Restart();
        chip.readFault = {.after = read, .count = 1};
        ASSERT_EQ(Boot(), Status::TransferIncomplete);
        ASSERT_THAT(chip.written, IsEmpty());
    }
    EXPECT_TRUE(ShowsEveryPageAfterALoad());
}

TEST_F(Rotation, IsCompletedEvenWhenALaterTableEntryIsBad)
{
    chip.writeFault = Fault::Cut(100);
    Rotate();
    EditCurrentCopy([](Sector& copy) { copy.payload[16 + 6] = 1; });
    EXPECT_TRUE(ShowsEveryPageAfterALoad());
    EXPECT_EQ(chip.Get(disk->CurrentCopy()).payload[16 + 6], 1);
}

TEST(RotationOfAnAmbiguousArea, IsRefreshedInPlaceInstead)
{
    struct Case {
        std::function<void(Worn&)> spoil;
        std::vector<uint16_t> leftAlone;
    };
    const Case cases[] = {
        {[](Worn& area) { std::fill_n(area.chip.PageAt(kLast), 528, 0xFF); }, {kLast}},
        // Programmed all the same, with its bad sector as it is.
        {[](Worn& area) { area.chip.PageAt(100)[20] ^= 1; }, {}},
        {[](Worn& area) { std::copy_n(area.chip.PageAt(100), 528, area.chip.PageAt(101)); }, {}},
        {[](Worn& area) { std::copy_n(area.chip.PageAt(kFirst), 528, area.chip.PageAt(kLast)); }, {}},
        // Like a page that is half copied.
        {[](Worn& area) {
             area.chip.Set(200, area.chip.Get(202));
             area.chip.Set(201, area.chip.Get(199));
         },
         {}},
        // Like a ring copy, once it lies in the spare.
        {[](Worn& area) { area.chip.PageAt(kFirst)[1] = 0; }, {}},
    };
    for (const auto& [spoil, leftAlone] : cases) {
        SCOPED_TRACE(&spoil - &cases[0].spoil);
        Worn area(2);
        spoil(area);
        const Bytes before(area.chip.PageAt(kFirst), area.chip.PageAt(kLast + 1));
        area.Rotate();

        EXPECT_TRUE(std::equal(before.begin(), before.end(), area.chip.PageAt(kFirst)));
        EXPECT_EQ(area.Offset(), 0);
        // The programs since the first page's: those of the other pages that hold anything.
        EXPECT_EQ(area.Count(1), kPages - 1 - leftAlone.size());
        for (uint16_t page = kFirst; page <= kLast; ++page) {
            const bool alone = std::ranges::find(leftAlone, page) != leftAlone.end();
            ASSERT_EQ(std::ranges::count(area.chip.written, page), alone ? 0 : 1) << page;
        }
    }
}

// With one sector a page the holding page and the records are ring slots, and age the ring's other pages.
TEST(RotationOfAnAmbiguousArea, EndsByRewritingEveryRingPage)
{
    Worn area(1);
    area.chip.PageAt(100)[20] ^= 1;
    area.Rotate();
    const std::vector<uint16_t>& written = area.chip.written;
    const auto lastInTheArea =
        std::ranges::find_if(written.rbegin(), written.rend(), [](uint16_t page) { return page >= kFirst; });
    ASSERT_NE(lastInTheArea, written.rend());
    for (uint16_t page = 0; page < kRingSlots; ++page)
        EXPECT_NE(std::find(written.rbegin(), lastInTheArea, page), lastInTheArea) << page;
}

// The held contents go back to the page that a cut tore, and that program counts like any other.
TEST(RotationOfAnAmbiguousArea, PutsBackThePageThatACutToreOnceAndCountsThat)
{
    Worn area(2);
    area.chip.PageAt(100)[20] ^= 1;
    const Bytes before(area.chip.PageAt(kFirst), area.chip.PageAt(kLast + 1));
    // The holding page, the record, and then the first page of the area.
    area.chip.writeFault = Fault::Cut(2, Tear::Garbage);
    area.Rotate();
    ASSERT_TRUE(area.chip.lost);
    const uint16_t stored = RingWear::GetCounters(RingLayout::V3, area.chip.Get(area.disk->CurrentCopy()))[1];

    ASSERT_EQ(area.Reboot(), Status::Ok);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), area.chip.PageAt(kFirst)));
    EXPECT_THAT(area.chip.written, testing::Contains(kFirst));
    EXPECT_EQ(area.Count(1), stored + 1);

    // From then on the page is the file system's again, and a later tear of it is not undone with the held contents.
    // The load only erases the record that the ring copy has retired.
    area.chip.writeFault = Fault::Cut(0, Tear::Garbage);
    ASSERT_EQ(area.Write(area.SectorOf(kFirst), 1), Status::DeviceLost);
    ASSERT_EQ(area.Reboot(), Status::Ok);
    EXPECT_THAT(area.chip.written, testing::Each(testing::Lt(kTableAreaPages)));
}

// A pass that a cut stopped, and that the next load and the maintenance finish, leaves a count no lower than the
// programs that the area has taken since its oldest page's last one: the cut program of a page and its put back count
// too. A cut of the first page's program, and of the holding copy, the record and the program of a page further on.
TEST(RotationOfAnAmbiguousArea, CountsAfterACutEveryProgramSinceTheOldestPage)
{
    constexpr uint16_t kInside = kFirst + 10;
    const auto spoil = [](Worn& area) { area.chip.PageAt(100)[20] ^= 1; };
    for (const unsigned perPage : {1, 2, 4}) {
        const std::vector<uint16_t> uncut = UncutPass(perPage, spoil);
        const auto programOf = [&](uint16_t page) {
            return static_cast<unsigned>(std::ranges::find(uncut, page) - uncut.begin());
        };
        ASSERT_LT(programOf(kInside), uncut.size());
        for (const unsigned cut :
             {programOf(kFirst), programOf(kInside) - 2, programOf(kInside) - 1, programOf(kInside)}) {
            SCOPED_TRACE(testing::Message()
                         << perPage << " sectors a page, cut at write " << cut << " to page " << uncut[cut]);
            Worn area(perPage);
            spoil(area);
            area.chip.writeFault = Fault::Cut(cut, Tear::Garbage);
            area.Rotate();
            ASSERT_TRUE(area.chip.lost);
            std::vector<uint16_t> programs = area.chip.written;
            ASSERT_EQ(area.Reboot(), Status::Ok);
            area.registry.SetMaintenance(true, true);
            programs.insert(programs.end(), area.chip.written.begin(), area.chip.written.end());
            ASSERT_LT(area.Count(1), area.disk->DueCount(1)) << "the pass was finished";

            // Every page of the area holds data. The programs of the area after each one's; a page that none of them
            // programmed is older than all of them.
            std::map<uint16_t, unsigned> lastProgram;
            unsigned inTheArea = 0;
            for (const uint16_t page : programs) {
                if (page >= kFirst && page <= kLast)
                    lastProgram[page] = inTheArea++;
            }
            unsigned oldest = 0;
            for (uint16_t page = kFirst; page <= kLast; ++page)
                oldest = std::max(oldest, lastProgram.contains(page) ? inTheArea - 1 - lastProgram[page] : inTheArea);
            EXPECT_GE(area.Count(1), oldest);
        }
    }
}

// With one sector a page the holding copies are ring slots, so a page that reads as a copy of the table, newer than
// the ring's, is left alone: held there, it would be the table that a load after a cut takes. Cut at each write
// around it.
TEST(RotationOfAnAmbiguousArea, HoldsNoPageThatPassesForACopyOfTheTableInTheRing)
{
    constexpr uint16_t kLikeACopy = kFirst + 5;
    const auto spoil = [](Worn& area) {
        Sector copy = area.chip.Get(area.disk->CurrentCopy());
        copy.header.SetSequence(static_cast<uint16_t>(copy.header.Sequence() + 100));
        std::fill_n(copy.payload.begin(), 64, uint8_t{0});
        area.disk->StampChecksum(copy);
        area.chip.Set(kLikeACopy, copy);
        area.CopyPageOverItsNeighbour();
        area.Remember();
    };
    const std::vector<uint16_t> uncut = UncutPass(1, spoil);
    const auto programOf = [&](uint16_t page) {
        return static_cast<unsigned>(std::ranges::find(uncut, page) - uncut.begin());
    };
    ASSERT_LT(programOf(kLikeACopy + 2), uncut.size());
    for (unsigned cut = programOf(kLikeACopy - 1); cut <= programOf(kLikeACopy + 2); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at write " << cut);
        Worn area(1);
        spoil(area);
        area.chip.writeFault = Fault::Cut(cut);
        area.Rotate();
        ASSERT_TRUE(area.chip.lost);
        EXPECT_TRUE(area.ShowsEveryPageAfterALoad());
    }
}

// A pass that a write with the backup off started made no room in the ring for holding copies, since then none could go
// to a backup page. Once the backup is on again, a copy goes to the backup page in area 2 only while the ring covers
// it, and otherwise to area 0: a cut loses no count of area 2.
TEST(RotationOfAnAmbiguousArea, CountsOnTheFlashEveryCopyHeldInAnotherArea)
{
    constexpr uint16_t kBackup = 300;
    Worn area(2);
    area.CopyPageOverItsNeighbour();
    area.disk->Table().At(0).backupPage = kBackup;
    const uint16_t counted = area.Count(2);
    {
        const WithoutBackup restoring(*area.disk);
        ASSERT_EQ(area.Write(area.SectorOf(kFirst + 20), 1), Status::Ok);
    }
    ASSERT_EQ(area.disk->Cursor().area, 1) << "the pass has started";
    area.chip.writeFault = Fault::Cut(60);
    area.registry.SetMaintenance(true, true);
    ASSERT_TRUE(area.chip.lost);
    const auto programs = static_cast<unsigned>(
        std::ranges::count_if(area.chip.written, [&](uint16_t page) { return AreaOfPage(area.chip, page) == 2; }));
    ASSERT_EQ(area.Reboot(), Status::Ok);
    EXPECT_GE(area.Count(2), counted + programs);
}

// An area rotated before, and refreshed in place now: each page is held in the backup page of the partition that holds
// it by the number that the rotation gives it, where the format's restore of that partition looks.
TEST(RotationOfAnAmbiguousArea, HoldsEachPageOfARotatedAreaForItsOwnPartition)
{
    constexpr uint16_t kBoundary = 100;
    constexpr uint16_t kBackupOfA = 90;
    constexpr uint16_t kBackupOfB = 300;
    Worn area(2);
    ASSERT_EQ(
        area.disk->SetPartitionTable(TableOf({Partition('A', kFirst, kBoundary - 1), Partition('B', kBoundary, 2047)})),
        Status::Ok);
    area.disk->Table().At(0).backupPage = kBackupOfA;
    area.disk->Table().At(1).backupPage = kBackupOfB;
    area.Rotate();
    const uint16_t offset = area.Offset();
    ASSERT_NE(offset, 0) << "the area was rotated";
    std::copy_n(area.chip.PageAt(150), 2 * kSectorSize, area.chip.PageAt(151));
    area.SetCount(1, 9499);
    area.chip.Restart();
    area.Rotate();
    ASSERT_EQ(area.Offset(), offset) << "refreshed in place";

    const auto physical = [&](unsigned logical) {
        return logical >= kFirst && logical <= kLast ? kFirst + (logical + offset - kFirst) % kPages : logical;
    };
    const std::vector<uint16_t>& written = area.chip.written;
    size_t held = 0;
    for (size_t write = 2; write < written.size(); ++write) {
        const uint16_t page = written[write];
        if (page < kFirst || page > kLast || written[write - 1] >= kTableAreaPages)
            continue;
        ++held;
        const unsigned logical = kFirst + (page - kFirst + kPages - offset) % kPages;
        const unsigned backup = logical < kBoundary ? kBackupOfA : kBackupOfB;
        if (page != physical(backup)) {
            EXPECT_EQ(written[write - 2], physical(backup))
                << "page " << page << ", page " << logical << " of its area";
        }
    }
    EXPECT_GT(held, kPages - 10U);
}

// With the switch off a due area waits while its oldest page can: a refresh in place of an area that holds a backup
// page programs a holding copy beside each page, and its last page is still programmed before the limit. So it is when
// the start first writes back sectors of the area that the cache holds, each with its backup.
TEST(RotationOfAnAmbiguousArea, WithTheSwitchOffStartsInTimeForAnAreaThatHoldsABackupPage)
{
    for (const unsigned dirty : {0U, 100U}) {
        SCOPED_TRACE(testing::Message() << dirty << " sectors in the cache");
        Worn area(2);
        area.CopyPageOverItsNeighbour();
        area.disk->Table().At(0).backupPage = 200;
        area.registry.SetMaintenance(false, false);
        for (unsigned sector = 0; sector < dirty; ++sector)
            area.Dirty(area.SectorOf(130) + sector, 50000 + sector);
        area.SetCount(1, 9000);
        unsigned write = 0;
        for (; write < 500 && area.disk->Cursor().IsIdle(); ++write)
            ASSERT_EQ(area.Write(area.SectorOf(120), write), Status::Ok);
        ASSERT_FALSE(area.disk->Cursor().IsIdle()) << "the pass has started";
        EXPECT_GT(area.Count(1), area.disk->DueCount(1)) << "postponed";
        EXPECT_EQ(area.cache.CountDirty('E'), 0) << "the start wrote the cache back";

        // The pass runs before the next write into the area. The programs of the area since the last treatment,
        // which the count holds, are the oldest page's age at most.
        const unsigned counted = area.Count(1);
        area.chip.written.clear();
        ASSERT_EQ(area.Write(area.SectorOf(120), write), Status::Ok);
        const std::vector<uint16_t>& written = area.chip.written;
        const auto last = std::ranges::find(written.rbegin(), written.rend(), kLast).base();
        ASSERT_NE(last, written.begin()) << "the last page was programmed";
        const auto programs = static_cast<unsigned>(
            std::count_if(written.begin(), last, [](uint16_t page) { return page >= kFirst && page <= kLast; }));
        EXPECT_GT(programs, 2 * kPages - 10) << "a holding copy beside each page";
        EXPECT_LT(counted + programs, 10000U) << "every page programmed before the limit";
        area.registry.SetMaintenance(true, false);
    }
}

// A program of the pass that fails with the chip still there leaves its page torn: the page is put back before anything
// reads it, and before the pass, which a write into the area finishes first, programs that page again.
TEST(RotationOfAnAmbiguousArea, PutsBackAPageWhoseProgramFailedBeforeItIsRead)
{
    constexpr uint16_t kInside = kFirst + 10;
    const auto spoil = [](Worn& area) {
        area.CopyPageOverItsNeighbour();
        area.Remember();
    };
    for (const unsigned perPage : {1, 2, 4}) {
        const std::vector<uint16_t> uncut = UncutPass(perPage, spoil);
        const auto program = static_cast<unsigned>(std::ranges::find(uncut, kInside) - uncut.begin());
        ASSERT_LT(program, uncut.size());

        for (const bool writtenFirst : {false, true}) {
            SCOPED_TRACE(testing::Message() << perPage << " sectors a page, written first " << writtenFirst);
            Worn area(perPage);
            spoil(area);
            area.chip.writeFault = {.after = program, .count = 1, .tear = Tear::Garbage};
            area.Rotate();
            ASSERT_EQ(area.chip.written.at(program), kInside);
            if (writtenFirst) {
                const unsigned sector = area.SectorOf(kFirst + 100);
                ASSERT_EQ(area.Write(sector, sector), Status::Ok);
                ASSERT_TRUE(area.disk->Cursor().IsIdle()) << "the write finished the pass";
            }
            EXPECT_TRUE(area.ShowsEveryPage());
        }
    }
}

// While the backup is switched off a mount may be putting the backup page back over a torn page, and a cut of that
// needs it again: a pass that a write then makes go on holds its pages in area 0, and leaves the backup page alone.
// Here the write falls into area 3, which it makes due, and so the pass over area 1 is finished first; the backup
// page lies in area 2, which has room.
TEST(RotationOfAnAmbiguousArea, LeavesTheBackupPageAloneWhileTheBackupIsOff)
{
    constexpr uint16_t kBackup = 300;
    constexpr uint16_t kInAreaThree = 600;
    Worn area(2);
    area.chip.PageAt(100)[20] ^= 1;
    area.disk->Table().At(0).backupPage = kBackup;
    area.SetCount(3, static_cast<uint16_t>(area.disk->DueCount(3) - 1));
    ASSERT_EQ(area.Write(area.SectorOf(kFirst + 20), 1), Status::Ok);
    for (int step = 0; step < 5; ++step)
        ASSERT_TRUE(area.disk->MaintenanceStep());
    ASSERT_THAT(area.chip.written, testing::Contains(kBackup)) << "the pass holds its first pages in the backup page";

    const Bytes held(area.chip.PageAt(kBackup), area.chip.PageAt(kBackup + 1));
    area.chip.written.clear();
    {
        const WithoutBackup restoring(*area.disk);
        ASSERT_EQ(area.Write(area.SectorOf(kInAreaThree), 2), Status::Ok);
        EXPECT_THAT(area.chip.written, testing::Contains(kLast)) << "the pass over area 1 was finished";
        EXPECT_THAT(area.chip.written, testing::Not(testing::Contains(kBackup)));
        EXPECT_TRUE(std::equal(held.begin(), held.end(), area.chip.PageAt(kBackup)));
    }
}

// Records take turns between two places, so a record torn by a cut leaves the one of the page before: the pass goes on
// from there, and no page in front of it is programmed again.
TEST(RotationOfAnAmbiguousArea, GoesOnFromThePageBeforeATornRecord)
{
    constexpr uint16_t kCutPage = kFirst + 10;
    const auto spoil = [](Worn& area) {
        area.CopyPageOverItsNeighbour();
        area.Remember();
    };
    for (const unsigned perPage : {1, 2, 4}) {
        SCOPED_TRACE(perPage);
        const std::vector<uint16_t> written = UncutPass(perPage, spoil);
        const auto program = std::ranges::find(written, kCutPage);
        ASSERT_NE(program, written.end());
        const auto record = static_cast<unsigned>(program - written.begin() - 1);
        ASSERT_LT(written[record], kTableAreaPages) << "the record lies in area 0";

        Worn area(perPage);
        spoil(area);
        area.chip.writeFault = Fault::Cut(record, Tear::Garbage);
        area.Rotate();
        ASSERT_TRUE(area.chip.lost);
        ASSERT_EQ(area.Reboot(), Status::Ok);
        area.registry.SetMaintenance(true, true);
        EXPECT_THAT(area.chip.written, testing::Contains(kCutPage - 1)) << "the page whose record stands";
        for (uint16_t page = kFirst; page < kCutPage - 1; ++page)
            EXPECT_THAT(area.chip.written, testing::Not(testing::Contains(page))) << page;
        EXPECT_LT(area.Count(1), area.disk->DueCount(1));
        EXPECT_TRUE(area.ShowsEveryPageAfterALoad());
    }
}

// Behind the ring no copy ever overwrites a record, so the close of the refresh erases them: once the sequence numbers
// had wrapped round, a record left there would pass for newer than the newest copy again.
TEST(RotationOfAnAmbiguousArea, LeavesNoRecordBehindTheRing)
{
    for (const unsigned perPage : {2, 4}) {
        SCOPED_TRACE(perPage);
        Worn area(perPage);
        area.CopyPageOverItsNeighbour();
        area.Rotate();
        const auto places = {kRingSlots / perPage + 1, kRingSlots / perPage + 2};
        for (const unsigned page : places) {
            EXPECT_THAT(area.chip.written, testing::Contains(page)) << "a record went there";
            EXPECT_TRUE(std::all_of(area.chip.PageAt(page), area.chip.PageAt(page + 1), [](uint8_t byte) {
                return byte == 0xFF;
            })) << page;
        }
        EXPECT_LT(area.Count(1), area.disk->DueCount(1));
    }
}

// A page held in its partition's backup page and torn by a cut, after which the meter's own software saved another
// page there before a write of its own: the load puts back only the bytes that the record names, and leaves the torn
// page torn rather than give it another page's bytes.
TEST(RotationOfAnAmbiguousArea, PutsBackOnlyTheBytesThatTheRecordHeld)
{
    constexpr uint16_t kBackup = 300;
    constexpr uint16_t kInside = kFirst + 10;
    const auto spoil = [](Worn& area) {
        area.CopyPageOverItsNeighbour();
        area.disk->Table().At(0).backupPage = kBackup;
    };
    const std::vector<uint16_t> uncut = UncutPass(2, spoil);
    const auto program = static_cast<unsigned>(std::ranges::find(uncut, kInside) - uncut.begin());
    ASSERT_LT(program, uncut.size());
    ASSERT_EQ(uncut.at(program - 2), kBackup) << "held in the backup page";

    Worn area(2);
    spoil(area);
    area.chip.writeFault = Fault::Cut(program, Tear::Garbage);
    area.Rotate();
    ASSERT_TRUE(area.chip.lost);
    std::copy_n(area.chip.PageAt(kInside + 40), 2 * kSectorSize, area.chip.PageAt(kBackup));
    const Bytes torn(area.chip.PageAt(kInside), area.chip.PageAt(kInside + 1));
    ASSERT_EQ(area.Reboot(), Status::Ok);
    EXPECT_TRUE(std::equal(torn.begin(), torn.end(), area.chip.PageAt(kInside)));
}

// A cut just before a page's program, after which the meter's own software wrote that page whole: its sectors verify
// and are new, so the load leaves them as they are rather than put back what the refresh held.
TEST(RotationOfAnAmbiguousArea, PutsNothingBackOverAPageWrittenSinceItWasHeld)
{
    constexpr uint16_t kInside = kFirst + 10;
    for (const unsigned perPage : {1, 2, 4}) {
        SCOPED_TRACE(perPage);
        const auto spoil = [](Worn& area) { area.CopyPageOverItsNeighbour(); };
        const std::vector<uint16_t> uncut = UncutPass(perPage, spoil);
        const auto program = static_cast<unsigned>(std::ranges::find(uncut, kInside) - uncut.begin());
        ASSERT_LT(program, uncut.size());

        Worn area(perPage);
        spoil(area);
        area.chip.writeFault = Fault::Cut(program);
        area.Rotate();
        ASSERT_TRUE(area.chip.lost);
        for (unsigned sector = area.SectorOf(kInside); sector < area.SectorOf(kInside + 1); ++sector)
            area.chip.Set(sector, area.Marked(77 + sector));
        ASSERT_EQ(area.Reboot(), Status::Ok);
        for (unsigned sector = area.SectorOf(kInside); sector < area.SectorOf(kInside + 1); ++sector)
            EXPECT_EQ(area.chip.Get(sector), area.Marked(77 + sector)) << sector;
    }
}

// A close that a cut stops after its ring copy leaves the records behind it, which that copy retires. Before this
// library loads again, the meter's own software writes the last page held and a cut tears it: the load puts nothing
// back over it, and erases the records.
TEST(RotationOfAnAmbiguousArea, PutsNothingBackFromARecordThatTheClosingCopyRetired)
{
    const auto spoil = [](Worn& area) { area.CopyPageOverItsNeighbour(); };
    for (const unsigned perPage : {2, 4}) {
        SCOPED_TRACE(perPage);
        const auto places = {kRingSlots / perPage + 1, kRingSlots / perPage + 2};
        const std::vector<uint16_t> uncut = UncutPass(perPage, spoil);
        // The close's ring copy, the ring's other pages, and then the erasure of the records.
        const auto erasure = std::ranges::find_first_of(std::ranges::find(uncut.rbegin(), uncut.rend(), kLast).base(),
                                                        uncut.end(), places.begin(), places.end());
        ASSERT_NE(erasure, uncut.end());

        Worn area(perPage);
        spoil(area);
        area.chip.writeFault = Fault::Cut(static_cast<unsigned>(erasure - uncut.begin()));
        area.Rotate();
        ASSERT_TRUE(area.chip.lost);
        std::fill_n(area.chip.PageAt(kLast), perPage * kSectorSize, uint8_t{0x58});
        const Bytes torn(area.chip.PageAt(kLast), area.chip.PageAt(kLast + 1));

        ASSERT_EQ(area.Reboot(), Status::Ok);
        EXPECT_TRUE(std::equal(torn.begin(), torn.end(), area.chip.PageAt(kLast))) << "the held bytes came back";
        for (const unsigned page : places) {
            EXPECT_TRUE(std::all_of(area.chip.PageAt(page), area.chip.PageAt(page + 1),
                                    [](uint8_t byte) { return byte == 0xFF; }))
                << "the load erases the record in page " << page;
        }
    }
}

// Until the closing copy is on the flash, the spare holds the old first page, from which a load that finds the
// rotation recorded closes it. A copy that goes into the ring meanwhile passes over the spare, so a cut of that copy
// still leaves the rotation for the load to close, wherever the ring stood.
TEST(RotationWhoseClosingCopyFailed, KeepsTheSpareOutOfTheRingUntilItIsClosed)
{
    for (const unsigned perPage : {1, 2}) {
        for (int saves = 0; saves < 8; ++saves) {
            // With two sectors a page the ring page of the failed copy is put back first.
            for (unsigned cut = 0; cut < perPage; ++cut) {
                SCOPED_TRACE(testing::Message() << perPage << " sectors a page, " << saves << " saves, cut " << cut);
                Worn area(perPage);
                for (int save = 0; save < saves; ++save)
                    ASSERT_EQ(area.SaveChange(), Status::Ok);
                ASSERT_EQ(area.Write(area.SectorOf(100), area.SectorOf(100)), Status::Ok);
                ASSERT_EQ(area.RecordedArea(), 1);
                for (unsigned step = 0; step < kPages; ++step)
                    ASSERT_TRUE(area.disk->MaintenanceStep());
                area.chip.writeFault = {.count = Fault::kAlways};
                ASSERT_FALSE(area.disk->MaintenanceStep());

                area.chip.Restart();
                area.chip.writeFault = Fault::Cut(cut, Tear::Garbage);
                (void)area.SaveChange();
                ASSERT_TRUE(area.chip.lost);
                EXPECT_TRUE(area.ShowsEveryPageAfterALoad());
            }
        }
    }
}

// Recorded by somebody else, wherever the ring stood and whatever the area holds.
TEST(RotationRecordedButNotBegun, IsNotResumedAtAnErasedPageNorOverItsOwnRecord)
{
    for (const unsigned perPage : {1, 2, 4}) {
        for (int saves = 0; saves < 16; ++saves) {
            Worn area(perPage);
            if (saves >= 8)
                std::fill(area.chip.PageAt(100), area.chip.PageAt(110), 0xFF);
            area.Remember();
            for (int save = 0; save < saves; ++save)
                ASSERT_EQ(area.SaveChange(), Status::Ok);
            area.EditCurrentCopy([](Sector& copy) { RingWear::SetRotatingArea(copy, 1); });

            area.chip.writeFault = Fault::Cut(50);
            // Cut short on purpose: what counts is what a load finds afterwards.
            (void)area.Boot();
            ASSERT_TRUE(area.ShowsEveryPageAfterALoad()) << perPage << " " << saves;
            EXPECT_EQ(area.Offset(), saves >= 8 ? 0 : 247);
        }
    }
}

} // namespace
} // namespace DiskTests
