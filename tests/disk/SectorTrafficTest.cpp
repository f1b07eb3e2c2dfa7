/*
 * Exercises sector and page access of a disk object against a simulated flash chip, through the
 * cache and backup pages that sit between them. A test fills pages with a recognisable pattern per
 * sector, may arm a read or write fault, performs a few operations, then compares returned
 * statuses, the chip's read count, its list of programmed pages and its raw contents. The disk,
 * cache and chip keep their state from one step to the next, so the order of statements inside a
 * test matters. Faults are armed as a number of transfers to let through and a number to fail,
 * which ties the expectations to the exact sequence of transfers.
 */
#include "tests/disk/Bench.h"

namespace DiskTests {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr uint16_t kBackup = 300;

// Four sectors make a page here, so sector n lies in page n / 4 at position n % 4: sector 41 is
// position 1 of page 10.
class SectorTraffic : public testing::Test, protected Bench {
protected:
    SectorTraffic() : Bench(4)
    {
        // Fills 40 pages from page 8, that is sectors 32 to 191, so sector n holds Marked(n).
        // Sector 1000 stays outside this range and reads as erased.
        Fill(8, 40);
        disk->Table().At(0).backupPage = kBackup;
        CoverLaterPrograms();
    }
};

TEST_F(SectorTraffic, AGoodSectorIsReadOnceAndABadOneNeverPassesForGood)
{
    EXPECT_EQ(*disk->GetSector(50), Marked(50));
    EXPECT_EQ(disk->GetSector(50).Error(), Status::Ok);
    EXPECT_EQ(chip.reads, 1U);

    // Each request for the bad sector costs two reads, 1 + 2 = 3 and then 3 + 2 = 5. The second
    // round shows that a sector with a wrong checksum is not served from the cache afterwards,
    // while its bytes are still handed out along with the error.
    for (const unsigned reads : {3U, 5U}) {
        const HeldSector erased = disk->GetSector(1000);
        EXPECT_EQ(erased.Error(), Status::ChecksumMismatch);
        EXPECT_EQ(erased->payload[0], 0xFF);
        EXPECT_EQ(chip.reads, reads);
    }
}

TEST_F(SectorTraffic, AFailedTransferIsNeverTakenForDamage)
{
    // Lets the first read through, which finds the bad checksum, and fails the repeat. The result
    // must then be the transfer error, not the mismatch seen first.
    chip.readFault = {.after = 1, .count = 1};
    EXPECT_EQ(disk->GetSector(1000).Error(), Status::TransferIncomplete) << "the second read of a bad sector";
    // The search stops at its fourth read with an error instead of reporting that page as corrupt.
    chip.readFault = {.after = 3, .count = 1};
    EXPECT_EQ(disk->FindCorruptPage(8, 40, 0).Error(), Status::TransferIncomplete);
    EXPECT_EQ(disk->GetSector(32768).Error(), Status::OutOfRange);
}

TEST_F(SectorTraffic, ANewSectorThatWasNeverMarkedDirtyIsForgotten)
{
    *disk->NewSector(50) = Marked(1);
    // A new sector is handed out without reading the flash, since its caller is expected to fill
    // it. Without a dirty mark the content does not count, and the next request fetches the
    // flash's own bytes.
    EXPECT_EQ(chip.reads, 0U);
    EXPECT_EQ(*disk->GetSector(50), Marked(50));
}

TEST_F(SectorTraffic, FlushReportsProgressAndTriesThreeTimesUnlessTheDeviceIsLost)
{
    disk->SetBackupBeforeWrite(false);
    const std::vector<int>& reports = WatchProgress(*disk);
    EXPECT_EQ(disk->Flush(), Status::Ok);
    // One sector in each of pages 10 to 13, so the flush has four pages to program and each is a
    // quarter of the progress.
    for (const unsigned sector : {40, 44, 48, 52})
        Dirty(sector, 1);

    // Three failures use up all three tries of one page load, so the flush gives up.
    chip.readFault = {.count = 3};
    EXPECT_EQ(disk->Flush(), Status::TransferIncomplete);
    chip.readFault = Fault::Cut(0);
    // Counts only the reads of the next flush, which must stop after one because repeating is
    // pointless on a lost device.
    chip.reads = 0;
    EXPECT_EQ(disk->Flush(), Status::DeviceLost);
    EXPECT_EQ(chip.reads, 1U);
    // Neither failed flush may drop a dirty mark, or the data would be lost to the later flush
    // that succeeds.
    EXPECT_EQ(cache.CountDirty('E'), 4);
    EXPECT_THAT(reports, IsEmpty());

    chip.Restart();
    // Two failures still leave the third try, so this flush completes.
    chip.readFault = {.count = 2};
    EXPECT_EQ(disk->Flush(), Status::Ok);
    EXPECT_THAT(reports, ElementsAre(25, 50, 75, 100));
    EXPECT_THAT(chip.written, testing::UnorderedElementsAre(10, 11, 12, 13));
}

TEST_F(SectorTraffic, APageIsSavedToItsPartitionsBackupPageFirst)
{
    EXPECT_EQ(Write(41, 1), Status::Ok);
    EXPECT_THAT(chip.written, ElementsAre(kBackup, 10));
    // The backup takes the page as it was before the write: position 1 of page 300 holds the old
    // sector 41.
    EXPECT_EQ(chip.Get(kBackup * 4 + 1), Marked(41));
    EXPECT_EQ(chip.Get(40), Marked(40));
    EXPECT_EQ(chip.Get(41), Marked(1));

    chip.Restart();
    // Page 2048 belongs to no partition, so no backup page can be found for it and the write is
    // refused. With backups off the same write goes through.
    EXPECT_EQ(Write(2048 * 4, 1), Status::NotFound) << "outside the partitions";
    disk->SetBackupBeforeWrite(false);
    EXPECT_EQ(Write(2048 * 4, 1), Status::Ok);
    disk->SetBackupBeforeWrite(true);
    // A backup page of 0 means that the partition has none: page 10 is then programmed directly,
    // although backups are on.
    disk->Table().At(0).backupPage = 0;
    EXPECT_EQ(Write(41, 2), Status::Ok);
    EXPECT_THAT(chip.written, ElementsAre(2048, 10));
}

// A write of a whole page keeps nothing of what the page held, so without a backup to save it costs no read: every
// sector write with one sector a page.
TEST(SectorTrafficOfWholePages, AWriteReadsThePageOnlyToKeepPartOfItOrToSaveItsBackup)
{
    struct Case {
        unsigned sectorsPerPage;
        bool backup;
        uint16_t bytes;
        unsigned reads;
    };
    for (const Case& write : {Case{1, true, kSectorSize, 0}, Case{4, false, 4 * kSectorSize, 0},
                              Case{4, false, kSectorSize, 1}, Case{4, true, 4 * kSectorSize, 1}}) {
        Bench bench(write.sectorsPerPage);
        bench.disk->Table().At(0).backupPage = kBackup;
        bench.CoverLaterPrograms();
        bench.disk->SetBackupBeforeWrite(write.backup);
        const unsigned perPage = write.sectorsPerPage;
        std::vector<uint8_t> page(perPage * kSectorSize);
        for (unsigned position = 0; position < perPage; ++position) {
            const Sector sector = bench.Marked(100 + position);
            std::copy_n(sector.Bytes(), kSectorSize, &page[position * kSectorSize]);
        }
        bench.Fill(20, 20);
        // WriteSector takes a sector number when it gets one sector of bytes and a page number
        // when it gets a whole page. Both forms address page 20 here, as sector 80 or as page 20
        // with four sectors a page.
        const auto unit = static_cast<uint16_t>(write.bytes == kSectorSize ? 20 * perPage : 20);
        EXPECT_EQ(bench.disk->WriteSector(unit, page.data(), write.bytes), Status::Ok);
        EXPECT_EQ(bench.chip.reads, write.reads) << perPage << " sectors a page, " << write.bytes << " bytes";
        EXPECT_EQ(bench.chip.Get(20 * perPage), bench.Marked(100));
        // A single-sector write to a four-sector page must leave sector 83 as it was, while a
        // whole-page write replaces it with Marked(103).
        EXPECT_EQ(
            bench.chip.Get(20 * perPage + perPage - 1),
            bench.Marked(write.bytes == kSectorSize && perPage > 1 ? 20 * perPage + perPage - 1 : 100 + perPage - 1));
    }
}

TEST_F(SectorTraffic, AWriteStopsWhenThePageLoadOrTheBackupFails)
{
    ASSERT_EQ(Write(80, 1), Status::Ok); // Leaves another page in the chip's buffer.
    chip.Restart();
    chip.readFault = {.count = 1};
    EXPECT_EQ(Write(41, 1), Status::TransferIncomplete);
    chip.writeFault = {.count = 1};
    EXPECT_EQ(Write(41, 1), Status::TransferIncomplete);
    // The failed load led to no program at all, and the failed backup program is listed although
    // it failed. Page 10 is absent, as it must not be touched while its old content is not saved.
    EXPECT_THAT(chip.written, ElementsAre(kBackup));
}

TEST_F(SectorTraffic, ATornPageIsPutBackBeforeItsBackupIsOverwrittenOrItIsRead)
{
    // The backup program passes, then the program of page 10 and the first attempt to repair it
    // are both torn.
    chip.writeFault = {.after = 1, .count = 2, .tear = Tear::Garbage};
    EXPECT_EQ(Write(41, 1), Status::TransferIncomplete);
    EXPECT_EQ(Write(80, 2), Status::TransferIncomplete) << "the repair fails too";
    // The failed repair must leave the backup page alone, as it holds the only good copy of page
    // 10. Saving page 20 there first would destroy the neighbours of sector 41.
    EXPECT_EQ(chip.Get(kBackup * 4), Marked(40));
    EXPECT_EQ(Write(80, 2), Status::Ok);
    for (const unsigned neighbour : {40, 42, 43})
        EXPECT_EQ(chip.Get(neighbour), Marked(neighbour));

    chip.writeFault = {.after = 1, .count = 1, .tear = Tear::Garbage};
    EXPECT_EQ(Write(45, 1), Status::TransferIncomplete);
    EXPECT_EQ(Read(46), Marked(46));
}

// A write of a whole page that saves a backup first keeps sectors of the page that it does not change: one that fails
// puts a whole page back before the page is read.
TEST_F(SectorTraffic, AWholePageThatFailsAfterItsBackupIsPutBackBeforeItIsRead)
{
    std::vector<uint8_t> page(4 * kSectorSize);
    for (unsigned position = 0; position < 4; ++position) {
        // Position 3 gets the bytes that sector 43 already holds, so this write changes only three
        // of the four sectors.
        const Sector sector = Marked(position == 3 ? 43 : 100 + position);
        std::copy_n(sector.Bytes(), kSectorSize, &page[position * kSectorSize]);
    }
    chip.writeFault = {.after = 1, .count = 1, .tear = Tear::Garbage};
    EXPECT_EQ(disk->WriteSector(10, page.data(), 4 * kSectorSize), Status::TransferIncomplete);
    EXPECT_EQ(chip.Get(kBackup * 4 + 3), Marked(43));
    for (unsigned position = 0; position < 4; ++position) {
        const Sector read = Read(40 + position);
        // Either the old or the new sector is acceptable, but not the garbage of the torn program.
        EXPECT_TRUE(read == Marked(40 + position) || read == Marked(position == 3 ? 43 : 100 + position)) << position;
    }
}

// A caller that holds what a page holds now hands those bytes over with a write of the whole page: the backup is saved
// from them without a read of the page, also by a write whose program then fails and is put back before a read.
TEST_F(SectorTraffic, AWholePageSavesTheBytesThatItsWriterHoldsToTheBackupWithoutARead)
{
    const auto pageOf = [&](unsigned first) {
        Bytes bytes(4 * kSectorSize);
        for (unsigned position = 0; position < 4; ++position)
            std::copy_n(Marked(first + position).Bytes(), kSectorSize, &bytes[position * kSectorSize]);
        return bytes;
    };
    EXPECT_EQ(disk->WriteWholePage(10, pageOf(100), pageOf(40)), Status::Ok);
    EXPECT_EQ(chip.reads, 0U);
    EXPECT_THAT(chip.written, ElementsAre(kBackup, 10));
    for (unsigned position = 0; position < 4; ++position) {
        EXPECT_EQ(chip.Get(kBackup * 4 + position), Marked(40 + position));
        EXPECT_EQ(chip.Get(40 + position), Marked(100 + position));
    }

    chip.Restart();
    chip.writeFault = {.after = 1, .count = 1, .tear = Tear::Garbage};
    // The page now holds the result of the first write, so that is what the caller passes as held
    // content and what the backup must contain.
    EXPECT_EQ(disk->WriteWholePage(10, pageOf(200), pageOf(100)), Status::TransferIncomplete);
    EXPECT_EQ(chip.reads, 0U);
    for (unsigned position = 0; position < 4; ++position) {
        EXPECT_EQ(chip.Get(kBackup * 4 + position), Marked(100 + position));
        const Sector read = Read(40 + position);
        EXPECT_TRUE(read == Marked(100 + position) || read == Marked(200 + position)) << position;
    }
}

// What a reader of whole pages saw of a sector stands for what the flash holds only until a write reaches the sector,
// whichever way the write goes: by itself, flushed from the cache, whole page, put back from the backup, or raw.
TEST_F(SectorTraffic, EveryWriteForgetsWhatWasSeenOfTheSectorsThatItReaches)
{
    const auto seeAll = [&] {
        disk->StartSeeing(40, 40);
        for (uint16_t sector = 40; sector < 80; ++sector)
            disk->NoteSeen(sector, Marked(sector), 1);
    };
    const auto forgotten = [&] {
        std::vector<unsigned> sectors;
        for (uint16_t sector = 40; sector < 80; ++sector) {
            if (!disk->Seen(sector))
                sectors.push_back(sector);
        }
        return sectors;
    };
    std::vector<uint8_t> page(4 * kSectorSize);
    for (unsigned position = 0; position < 4; ++position)
        std::copy_n(Marked(200 + position).Bytes(), kSectorSize, &page[position * kSectorSize]);
    const std::array backup{Marked(300), Marked(301), Marked(302), Marked(303)};
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"a sector", [&] { EXPECT_EQ(Write(41, 1), Status::Ok); }},
        {"a sector marked dirty in the cache", [&] { Dirty(45, 1); }},
        {"a flush", [&] { EXPECT_EQ(disk->Flush(), Status::Ok); }},
        {"a whole page", [&] { EXPECT_EQ(disk->WriteWholePage(12, page, page), Status::Ok); }},
        {"a put-back", [&] { EXPECT_EQ(disk->PutBackFromBackup(14, backup, 0b0101), Status::Ok); }},
    };
    // The entries run in order and depend on it: the flush forgets sector 45 because the entry
    // before left it dirty. Sectors 44, 46 and 47 are programmed along with it but stay seen, as
    // their bytes do not change. The put-back mask 0b0101 picks positions 0 and 2 of page 14,
    // sectors 56 and 58.
    const std::vector<unsigned> expected[] = {{41}, {45}, {45}, {48, 49, 50, 51}, {56, 58}};
    for (size_t write = 0; write < std::size(writes); ++write) {
        seeAll();
        writes[write].second();
        EXPECT_EQ(forgotten(), expected[write]) << writes[write].first;
    }

    seeAll();
    std::array<uint8_t, IKDOSDisk::kRawPageSize> raw{};
    EXPECT_EQ(disk->WriteRawPage(30, raw), Status::Ok);
    // Page 30 covers sectors 120 to 123, outside the seen range of 40 to 79, yet a raw write drops
    // all that was seen.
    EXPECT_EQ(forgotten().size(), 40U) << "a raw page";
    seeAll();
    EXPECT_EQ(disk->Seen(50)->head[1], Marked(50).header.bytes[1]);
    EXPECT_EQ(disk->Close(), Status::Ok);
    EXPECT_EQ(forgotten().size(), 40U) << "the close";
}

TEST(SectorTrafficWithoutBackups, AWriteForgetsWhatWasSeenOfItsSector)
{
    BenchV1 bench(4);
    bench.disk->StartSeeing(40, 8);
    for (uint16_t sector = 40; sector < 48; ++sector)
        bench.disk->NoteSeen(sector, bench.Marked(sector), 1);
    EXPECT_EQ(bench.Write(42, 1), Status::Ok);
    EXPECT_FALSE(bench.disk->Seen(42));
    EXPECT_TRUE(bench.disk->Seen(43));
}

// The backup page lies in area 2, the written pages in area 1.
TEST_F(SectorTraffic, EveryProgramCountsInItsAreaAlsoOfAWriteThatFailsAndOfARepair)
{
    const uint16_t area1 = Count(1);
    const uint16_t area2 = Count(2);
    chip.writeFault = {.after = 1, .count = 1, .tear = Tear::Garbage};
    EXPECT_EQ(Write(41, 1), Status::TransferIncomplete);
    EXPECT_EQ(Write(80, 2), Status::Ok);
    // The second write first repairs page 10, then saves page 20 to the backup page and programs
    // it. Area 1 thus counts the torn program, the repair and page 20, and area 2 counts two
    // backups.
    EXPECT_THAT(chip.written, ElementsAre(kBackup, 10, 10, kBackup, 20));
    EXPECT_EQ(Count(1), area1 + 3);
    EXPECT_EQ(Count(2), area2 + 2);
}

TEST_F(SectorTraffic, ACorruptPageIsFoundOnTheFlashAndReplacedInTheCacheToo)
{
    EXPECT_EQ(*disk->FindCorruptPage(8, 40, 0), 0);
    // Brings sector 83 into the cache while it is still good, so that finding page 20 below proves
    // that the search reads the flash.
    EXPECT_EQ(*disk->GetSector(83), Marked(83));
    for (const unsigned sector : {43, 60, 83})
        chip.bytes[sector * kSectorSize + 100] ^= 1;
    // The search goes on after page 10, whose last sector 43 is damaged too. Sector 60 is the
    // first of page 15 and goes unnoticed.
    EXPECT_EQ(*disk->FindCorruptPage(8, 40, 10), 20) << "only a page's last sector counts";

    // Copies page 30 over page 20. The cached sector 83 must now give Marked(123), not its earlier
    // content.
    EXPECT_EQ(disk->CopyPage(20, 30), Status::Ok);
    for (uint16_t i = 0; i < 4; ++i)
        EXPECT_EQ(*disk->GetSector(80 + i), Marked(120 + i));
}

} // namespace
} // namespace DiskTests
