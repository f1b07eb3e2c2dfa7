#include "tests/disk/Bench.h"

#include <algorithm>
#include <numeric>

namespace DiskTests {
namespace {

std::vector<uint16_t> Pages(uint16_t first, uint16_t last)
{
    std::vector<uint16_t> pages(last - first + 1);
    std::iota(pages.begin(), pages.end(), first);
    return pages;
}

TEST(Areas, AreFoundBySector)
{
    const unsigned cases[][3] = {{1, 7, 0},  {1, 8, 1},     {1, 255, 1},  {1, 256, 2},  {1, 512, 3},   {1, 1024, 4},
                                 {2, 15, 0}, {2, 8191, 16}, {4, 2047, 2}, {4, 2048, 3}, {4, 32767, 32}};
    for (const auto& [perPage, sector, area] : cases) {
        MemoryChip chip(perPage);
        EXPECT_EQ(DiskOn<IKDOSDiskFlashAT45XXX>(chip).AreaOfSector(static_cast<uint16_t>(sector)), area) << sector;
    }
}

TEST(Refresh, StartsAtTheLimitAndIsFinishedByTheNextWriteIntoTheArea)
{
    BenchV1 bench(2);
    bench.SetCount(2, 9498);
    ASSERT_EQ(bench.Write(600, 1), Status::Ok);
    EXPECT_FALSE(bench.disk->MaintenanceStep());
    ASSERT_EQ(bench.Write(601, 2), Status::Ok);

    bench.chip.Restart();
    EXPECT_TRUE(bench.disk->MaintenanceStep());
    EXPECT_EQ(bench.chip.written, Pages(256, 256));
    ASSERT_EQ(bench.Write(602, 3), Status::Ok);
    std::vector<uint16_t> expected = Pages(256, 511);
    expected.push_back(301);
    EXPECT_EQ(bench.chip.written, expected);
    EXPECT_EQ(bench.Count(2), 1);
    EXPECT_EQ(bench.Read(600), bench.Marked(1));
}

TEST(Refresh, TakesTheLowestAreaFirstAndStopsAtAFailure)
{
    BenchV1 bench(4);
    bench.SetCount(32, 9500);
    bench.SetCount(31, 9500);
    bench.SetCount(30, 9499);
    bench.chip.readFault = {.after = 300, .count = 1};
    bench.registry.SetMaintenance(true, true);
    EXPECT_EQ(bench.disk->GetLastError(), Status::TransferIncomplete);

    bench.registry.SetMaintenance(true, false);
    EXPECT_EQ(bench.chip.written, Pages(7680, 8191));
    EXPECT_EQ(bench.Count(32), 0);
}

TEST(Refresh, AV1WriteStopsWhenThePageLoadFails)
{
    BenchV1 bench(4);
    bench.chip.readFault = {.count = 1};
    EXPECT_EQ(bench.Write(600, 1), Status::TransferIncomplete);
    EXPECT_THAT(bench.chip.written, testing::IsEmpty());
}

template <class AnyBench>
void ExpectOneRefreshOfTheRing()
{
    AnyBench bench(1);
    bench.EditCurrentCopy([](Sector& copy) { copy.header.SetSequence(9498); });
    ASSERT_EQ(bench.Reboot(), Status::Ok);
    for (const size_t writes : {1, 8, 1, 1}) {
        bench.chip.Restart();
        ASSERT_EQ(bench.SaveChange(), Status::Ok);
        bench.registry.SetMaintenance(true, true);
        EXPECT_EQ(bench.chip.written.size(), writes) << "the save, and at the limit the seven other pages";
    }
}

TEST(Refresh, OfTheRingsOwnAreaHappensOnceAtTheLimit)
{
    ExpectOneRefreshOfTheRing<Bench>();
    ExpectOneRefreshOfTheRing<BenchV1>();
}

unsigned RingWrites(const std::vector<uint16_t>& pages, unsigned perPage)
{
    return static_cast<unsigned>(
        std::ranges::count_if(pages, [&](uint16_t page) { return page < kRingSlots / perPage; }));
}

// Pulled after every write, with nothing closed: each load still finds every program counted.
TEST(WearCounts, SurviveACablePulledAtAnyMoment)
{
    Bench bench(4);
    const uint8_t area = bench.disk->AreaOfSector(600);
    for (unsigned writes = 1; writes <= 20; ++writes) {
        ASSERT_EQ(bench.Write(600, writes), Status::Ok);
        ASSERT_EQ(bench.Reboot(), Status::Ok);
        EXPECT_GE(bench.Count(area), writes);
    }
}

// A write that fails counts, and so does the repair of the page that it tore, whichever the write that the room on the
// flash runs out at.
TEST(WearCounts, SurviveACablePulledAfterARepair)
{
    unsigned torn = 0;
    for (unsigned before = 0; before < 300; ++before) {
        Bench bench(4);
        const uint8_t area = bench.disk->AreaOfSector(600);
        for (unsigned write = 0; write < before; ++write)
            ASSERT_EQ(bench.Write(600, write), Status::Ok);
        bench.chip.writeFault = {.count = 1, .tear = Tear::Garbage};
        // Where the write first makes room, the fault strikes that ring copy, whose write is tried again.
        if (bench.Write(600, before) == Status::Ok)
            continue;
        ++torn;
        ASSERT_EQ(bench.Write(601, before), Status::Ok) << "puts the torn page back first";
        const uint16_t counted = bench.Count(area);
        ASSERT_EQ(bench.Reboot(), Status::Ok);
        ASSERT_GE(bench.Count(area), counted) << before;
    }
    EXPECT_GT(torn, 290U);
}

// The ring copy that makes room puts the torn page back before its own write, and a failure of that write takes back
// the room, not the count of the repair.
TEST(WearCounts, KeepTheRepairOfARingCopyWhoseWriteFails)
{
    Bench bench(4);
    const uint8_t area = bench.disk->AreaOfSector(600);
    ASSERT_EQ(bench.Write(600, 1), Status::Ok);
    bench.chip.writeFault = {.count = 1, .tear = Tear::Garbage};
    ASSERT_NE(bench.Write(600, 2), Status::Ok);
    const uint16_t counted = bench.Count(area);
    bench.disk->ReleaseReserves();
    bench.chip.Restart();
    bench.chip.writeFault = Fault::Cut(1);
    ASSERT_EQ(bench.Write(601, 3), Status::DeviceLost);
    ASSERT_EQ(bench.chip.written.size(), 2U) << "the repair, and the ring copy that failed";
    EXPECT_EQ(bench.chip.written[0], 150);
    EXPECT_EQ(bench.Count(area), counted + 1) << "the repair";
}

// A close leaves on the flash the counts as they are, also of the sectors that it writes back itself.
TEST(WearCounts, AreExactOnTheFlashAfterAClose)
{
    for (const bool dirty : {false, true}) {
        Bench bench(4);
        const uint8_t area = bench.disk->AreaOfSector(600);
        ASSERT_EQ(bench.Write(600, 1), Status::Ok);
        if (dirty)
            bench.Dirty(601, 2);
        const unsigned counted = bench.Count(area) + (dirty ? 1U : 0U);
        ASSERT_EQ(bench.registry.RemoveDisk('E'), Status::Ok);
        ASSERT_EQ(bench.Reboot(), Status::Ok);
        EXPECT_EQ(bench.Count(area), counted) << dirty;
    }
}

// The record of a page held for its refresh goes into the slot after the newest copy. A torn page that the record's
// write would put back, with a copy to make room for it, must not send that copy there first.
TEST(WearCounts, SurviveACablePulledWhileARefreshHoldsAPage)
{
    Bench bench(4);
    bench.Fill(512, 513);
    bench.SetCount(3, static_cast<uint16_t>(bench.disk->DueCount(3) - 1));
    ASSERT_EQ(bench.Write(2048, 1), Status::Ok);
    ASSERT_TRUE(bench.disk->Cursor().area == 3) << "erased pages keep the area from being rotated";
    ASSERT_EQ(bench.Write(3200, 2), Status::Ok);
    while (bench.disk->Wear().Covers(4, 2))
        ASSERT_EQ(bench.Write(3200, 3), Status::Ok);
    bench.chip.writeFault = {.count = 1, .tear = Tear::Garbage};
    ASSERT_NE(bench.Write(3200, 4), Status::Ok);
    const unsigned counted = bench.Count(4);

    bench.chip.Restart();
    bench.chip.writeFault = Fault::Cut(4);
    ASSERT_EQ(bench.Write(2049, 5), Status::DeviceLost) << "pulled as the refresh programs its first page";
    ASSERT_EQ(bench.Reboot(), Status::Ok);
    EXPECT_GE(bench.Count(4), counted + 1) << "the repair";
}

// A ring copy covers many programs to come. A counter at its top is out of reach: an area is treated before its pages
// pass the limit, whatever the maintenance switch says.
TEST(WearCounts, CostARingCopyOnlyNowAndThen)
{
    Bench bench(4);
    bench.registry.SetMaintenance(false, false);
    const uint8_t area = bench.disk->AreaOfSector(600);
    bench.chip.Restart();
    for (unsigned writes = 1; writes <= 1000; ++writes)
        ASSERT_EQ(bench.Write(600, writes), Status::Ok);
    EXPECT_LE(RingWrites(bench.chip.written, 4), 4U);
    EXPECT_EQ(bench.Count(area), 1000);
}

} // namespace
} // namespace DiskTests
