/*
 * Pins down how the list of cached sectors ages, replaces and scans its entries, and what becomes
 * of a dirty sector whose write fails. The first three tests drive a bare list with entries of
 * their own, so that returned pointers can be compared. The last two use a whole bench, where one
 * injected fault fails a single page program and the next attempt succeeds.
 */
#include "tests/disk/Bench.h"

namespace DiskTests {
namespace {

CachedSector Holding(uint8_t letter, uint16_t sector, bool dirty = false)
{
    CachedSector entry;
    entry.diskLetter = letter;
    entry.sector = sector;
    entry.dirty = dirty;
    return entry;
}

TEST(SectorCache, ReusesTheEntryThatCameBackLongestAgo)
{
    SectorCacheList cache;
    EXPECT_EQ(cache.TakeOldest().Error(), Status::NoMemory);
    std::vector<CachedSector> entries;
    // Entry 128 repeats sector 0, so the refused Put below also shows that a full list keeps the
    // copy it has.
    for (uint16_t sector = 0; sector <= 128; ++sector)
        entries.push_back(Holding('E', sector % 128));
    for (unsigned i = 0; i < 128; ++i)
        ASSERT_TRUE(cache.Put(&entries[i]));

    EXPECT_FALSE(cache.Put(nullptr));
    EXPECT_FALSE(cache.Put(&entries[128])) << "full";
    EXPECT_TRUE(cache.Put(&entries[1])) << "listed already, and keeps its age";
    EXPECT_EQ(cache.TakeSector('F', 0), nullptr);
    EXPECT_TRUE(cache.Put(cache.TakeSector('E', 0)));
    EXPECT_TRUE(cache.Remove(&entries[2]));
    EXPECT_FALSE(cache.Remove(&entries[2]));
    // Sector 0 went to the back and entry 2 is gone, so the order is 1, 3, 4 and so on: position 1
    // is entry 3, and 128 - 2 = 126 remain.
    cache.RemoveAt(1);

    EXPECT_EQ(cache.Count(), 126);
    EXPECT_EQ(&cache.TakeOldest().Cached(), &entries[1]);
    EXPECT_EQ(&cache.TakeOldest().Cached(), &entries[4]);
}

TEST(SectorCache, AFreshCopyReplacesTheStaleOneOfItsOwnDiskOnly)
{
    SectorCacheList cache;
    std::array entries = {Holding('E', 5, true), Holding('F', 5, true), Holding('E', 5)};
    for (CachedSector& entry : entries)
        cache.Put(&entry);

    EXPECT_TRUE(entries[0].IsEmpty());
    EXPECT_EQ(cache.CountDirty('E'), 0);
    EXPECT_EQ(cache.CountDirty('F'), 1);
    EXPECT_EQ(cache.TakeSector('E', 5), &entries[2]);
}

TEST(SectorCache, ScansMeetEachEntryOfTheDiskOnce)
{
    SectorCacheList cache;
    std::array entries = {Holding('E', 1), Holding('F', 2, true), Holding('E', 3, true), Holding('E', 4, true)};
    for (CachedSector& entry : entries)
        cache.Put(&entry);

    uint8_t cursor = 0;
    EXPECT_EQ(cache.TakeNextDirty('E', cursor), &entries[2]);
    EXPECT_EQ(cache.TakeNextDirty('E', cursor), &entries[3]);
    // Each take closes the gap, so the cursor stays at 2 where entry 3 had moved in. Two entries
    // are left now, so the next scan ends there and starts over, which lets TakeNext find entry 0.
    EXPECT_EQ(cursor, 2);
    EXPECT_EQ(cache.TakeNextDirty('E', cursor), nullptr);
    EXPECT_EQ(cache.TakeNext('E', cursor), &entries[0]);
    EXPECT_EQ(cache.TakeNext('E', cursor), nullptr);
}

TEST(SectorCache, AFailedEvictionFailsTheReadThatCausedItAndKeepsTheSector)
{
    Bench bench(1);
    bench.CoverLaterPrograms();
    // These 128 dirty sectors take up every entry, so reading sector 0 has to write one back
    // first.
    for (unsigned sector = 100; sector < 228; ++sector)
        bench.Dirty(sector, sector);
    bench.chip.writeFault = {.count = 1};

    EXPECT_EQ(bench.disk->GetSector(0).Error(), Status::TransferIncomplete);
    EXPECT_EQ(bench.disk->GetLastError(), Status::TransferIncomplete);
    EXPECT_EQ(bench.cache.CountDirty('E'), 128);

    EXPECT_EQ(bench.disk->GetSector(0).Error(), Status::Ok);
    EXPECT_EQ(bench.disk->Flush(), Status::Ok);
    for (unsigned sector = 100; sector < 228; ++sector)
        EXPECT_EQ(bench.chip.Get(sector), bench.Marked(sector));
}

TEST(SectorCache, AFailedWriteThroughIsReportedAndStaysDirty)
{
    Bench bench(1);
    bench.CoverLaterPrograms();
    bench.Dirty(100, 1);
    bench.chip.writeFault = {.count = 1};
    CKPartition& partition = *bench.disk->FindPartition('A');
    const auto flush = [&] {
        HeldSector sector = bench.disk->GetSector(100);
        CachedSector& entry = sector.Cached();
        // The hold ends before the flush, and the reference stays good because the bench owns the
        // entries.
        sector.Release();
        return IKFileSystem::FlushSector(partition, entry);
    };

    EXPECT_EQ(flush(), Status::TransferIncomplete);
    EXPECT_EQ(bench.cache.CountDirty('E'), 1);
    EXPECT_EQ(flush(), Status::Ok);
    EXPECT_EQ(bench.cache.CountDirty('E'), 0);
    EXPECT_EQ(bench.chip.Get(100), bench.Marked(1));
}

} // namespace
} // namespace DiskTests
