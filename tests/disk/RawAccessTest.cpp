/*
 * Checks the two ways past the partitions, whole raw pages closed by a CRC and runs of sector
 * payloads, on a simulated chip. Raw pages go by their place on the chip, while sector reads
 * follow the rotation of an area and pass through the cache, so several tests write by one way and
 * read by the other. The rest covers counting and refreshing raw pages, range limits, failed
 * transfers and erasing the table area.
 */
#include "tests/disk/Bench.h"

namespace DiskTests {
namespace {

using RawPage = std::array<uint8_t, IKDOSDisk::kRawPageSize>;

class RawAccess : public testing::Test, protected Bench {
protected:
    RawAccess() : Bench(4) { CoverLaterPrograms(); }
};

TEST_F(RawAccess, ARawPageCarriesItsCrcHighByteFirst)
{
    RawPage page;
    page.fill(0x31);
    ASSERT_EQ(disk->WriteRawPage(3000, page), Status::Ok);
    // The write puts the CRC into the caller's buffer too, which is why the buffer can be compared
    // with the chip afterwards.
    EXPECT_THAT(std::span(page).last(2), testing::ElementsAre(0xBF, 0xB0));
    EXPECT_TRUE(std::equal(page.begin(), page.end(), chip.PageAt(3000)));

    RawPage read{};
    EXPECT_EQ(disk->ReadRawPage(3000, read), Status::Ok);
    chip.PageAt(3000)[1053] = 7;
    EXPECT_EQ(disk->ReadRawPage(3000, read), Status::ChecksumMismatch);
    // A mismatch is reported, but the bytes are delivered all the same.
    EXPECT_EQ(read[1053], 7);
    // Page 8192 is the first past the chip; reading and writing it give different errors.
    EXPECT_EQ(disk->ReadRawPage(8192, read), Status::OutOfRange);
    EXPECT_EQ(disk->WriteRawPage(8192, page), Status::DeviceLost);
}

TEST(RawPages, DoNotFitTheSmallerChips)
{
    Bench bench(2);
    RawPage page{};
    EXPECT_EQ(bench.disk->WriteRawPage(100, page), Status::DeviceLost);
    EXPECT_EQ(bench.disk->ReadRawPage(100, page), Status::DeviceLost);
}

// A raw page is a program of its area like any other: the ring covers it before it lands, so that a cable pulled
// right after it loses no count, and the write that makes the area due has it treated. The raw page carries no
// sector checksums and keeps the area from being rotated; its refresh rewrites it as it stands.
TEST(RawPages, CountInTheirAreaAndAreRewrittenByItsRefresh)
{
    Bench bench(4);
    const uint8_t area = bench.disk->AreaOfSector(3000 * 4);
    const auto due = bench.disk->DueCount(area);
    // Starting two below the limit, one program brings the count to one below it, so no treatment
    // starts yet.
    bench.SetCount(area, static_cast<uint16_t>(due - 2));
    RawPage page;
    page.fill(0x31);
    ASSERT_EQ(bench.disk->WriteRawPage(3000, page), Status::Ok);
    EXPECT_EQ(bench.Count(area), due - 1);
    ASSERT_EQ(bench.Reboot(), Status::Ok);
    EXPECT_GE(bench.Count(area), due - 1) << "the count on the flash";

    bench.SetCount(area, static_cast<uint16_t>(due - 1));
    bench.chip.Restart();
    ASSERT_EQ(bench.disk->WriteRawPage(3001, page), Status::Ok);
    // The write only points the cursor at the area; the pass itself runs when maintenance is
    // turned on.
    EXPECT_EQ(bench.disk->Cursor().area, area);
    bench.registry.SetMaintenance(true, true);
    EXPECT_LT(bench.Count(area), due) << "the area was treated";
    EXPECT_EQ(bench.disk->AreaRotation(3000 * 4), 0);
    EXPECT_EQ(std::ranges::count(bench.chip.written, 3000), 1) << "refreshed";
    EXPECT_TRUE(std::equal(page.begin(), page.end(), bench.chip.PageAt(3000)));
    RawPage read{};
    EXPECT_EQ(bench.disk->ReadRawPage(3000, read), Status::Ok);
}

TEST_F(RawAccess, ARawWriteLeavesNoStaleSectorInTheCacheEvenInARotatedArea)
{
    Fill(256, 511);
    EditCurrentCopy([](Sector& copy) { RingWear::SetRotationOffsets(copy, {0, 0, 250}); });
    ASSERT_EQ(Reboot(), Status::Ok);
    // Page 306 is 50 pages into the area that starts at 256. Rotated by 250 of 256 pages, it lies
    // at (50 + 250) % 256 = 44, which is chip page 300.
    ASSERT_EQ(*disk->GetSector(306 * 4), Marked(300 * 4));
    // This leaves a changed sector of the same page in the cache. If the raw write did not drop
    // it, the flush below would put it over the raw page and break its CRC.
    Dirty(306 * 4 + 1, 1);

    RawPage page{};
    std::memcpy(page.data(), Marked(2).Bytes(), kSectorSize);
    ASSERT_EQ(disk->WriteRawPage(300, page), Status::Ok);
    EXPECT_EQ(*disk->GetSector(306 * 4), Marked(2));
    EXPECT_EQ(disk->Flush(), Status::Ok);
    EXPECT_EQ(disk->ReadRawPage(300, page), Status::Ok);
}

TEST_F(RawAccess, ABadSectorAmongPayloadsIsReportedAndTheCopyCompletes)
{
    Fill(100, 100);
    chip.bytes[400 * kSectorSize + 100] ^= 1;
    Bytes payloads(2 * kPayloadSize + 4);
    EXPECT_EQ(disk->ReadSectorPayloads(400, payloads), Status::ChecksumMismatch);
    // The third payload is asked for only in its first 4 bytes, which hold its sector number, so
    // the copy went on past the bad sector 400.
    EXPECT_EQ(LoadBigEndian32(&payloads[2 * kPayloadSize]), 402U);
    EXPECT_EQ(disk->ReadSectorPayloads(401, payloads), Status::Ok);
    // Sector 32767 is the chip's last, and the buffer reaches into three sectors.
    EXPECT_EQ(disk->ReadSectorPayloads(32767, payloads), Status::OutOfRange);
}

TEST_F(RawAccess, MorePayloadsThanTheCacheHoldsAreWrittenBehindThePartitions)
{
    // The 10 extra bytes make this 301 sectors, so a start at 32768 - 300 runs one past the end.
    Bytes data(300 * kPayloadSize + 10);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 251);
    EXPECT_EQ(disk->WriteSectorPayloads(8191, data), Status::OutOfRange);
    EXPECT_EQ(disk->WriteSectorPayloads(32768 - 300, data), Status::OutOfRange);
    ASSERT_EQ(disk->WriteSectorPayloads(8192, data), Status::Ok);
    EXPECT_TRUE(disk->IsBackupBeforeWrite());

    // After the reboot the data has to come from the chip, not from the cache.
    ASSERT_EQ(Reboot(), Status::Ok);
    Bytes read(data.size());
    EXPECT_EQ(disk->ReadSectorPayloads(8192, read), Status::Ok);
    EXPECT_EQ(read, data);
}

TEST_F(RawAccess, PayloadsThatCannotBeWrittenAreReportedAndBlockNoLaterFlush)
{
    chip.writeFault = {.count = 3};
    EXPECT_EQ(disk->WriteSectorPayloads(8192, Bytes(600)), Status::TransferIncomplete);
    EXPECT_TRUE(disk->IsBackupBeforeWrite());
    EXPECT_EQ(disk->Flush(), Status::Ok);
}

TEST_F(RawAccess, ErasingTheTableAreaLeavesADiskWithoutPartitions)
{
    Fill(1, 8);
    ASSERT_TRUE(disk->EraseTableArea());
    EXPECT_TRUE(std::all_of(chip.PageAt(0), chip.PageAt(8), [](uint8_t byte) { return byte == 0xFF; }));
    // Sector 32 is the first of page 8, right behind the eight erased pages.
    EXPECT_EQ(chip.Get(32), Marked(32));
    ASSERT_EQ(Reboot(), Status::Ok);
    EXPECT_EQ(disk->EndOfPartitions(), 0U);
}

} // namespace
} // namespace DiskTests
