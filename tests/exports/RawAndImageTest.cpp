/*
 * Tests the exports that work below the file system: disk and partition figures, raw pages and
 * blocks, and whole flash images. Several tests change the volume's bytes directly, behind the
 * library, and then check what the exports answer. In those bytes a sector takes 512, whatever its
 * size on the chip, so page p of a chip with n sectors a page starts at p * n * 512. Ring builds
 * altered partition tables whose checksums still hold, so that the altered field alone decides the
 * outcome. Image copies need a meter that has been counted and is not open.
 */
#include "tests/exports/Host.h"

#include <numeric>

namespace {

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;

using Bytes = std::vector<uint8_t>;
using RawExports = Host;
using Images = Host;

TEST_F(RawExports, DescribeTheDiskAndItsPartitions)
{
    Plug(Simulated::kChip1056x8192, {{'A', 8, 135}, {'B', 136, 1159}});
    uint32_t first = 0, second = 0;
    EXPECT_EQ(kdsDiskInfo(L"E", &first, &second), KDS_NOT_FOUND);
    ASSERT_TRUE(kdsOpen(L"E"));

    // Only the low byte of the drive letter counts: 0x0145 gives 0x45, which is 'E'. Case does
    // count, as the refusal of "e" below shows.
    EXPECT_EQ(kdsDiskInfo(L"\u0145", &first, &second), KDS_OK);
    EXPECT_EQ(std::pair(first, second), std::pair(8192U, 1056U));
    EXPECT_EQ(kdsFirstRawPageNumber(L"E", &first), KDS_OK);
    // The first page behind the last partition, which ends at 1159.
    EXPECT_EQ(first, 1160U);
    EXPECT_EQ(kdsPartitionInfo(L"EB", &first, &second), KDS_OK);
    // Pages 136 to 1159 are 1024 pages, and with four sectors each 4096 sectors.
    EXPECT_EQ(first, 4096U);
    // Four clusters and the sector of their index.
    const uint32_t freeBefore = second;
    ASSERT_EQ(Write(L"EB:file", std::string(1024, 'x')), KDS_OK);
    EXPECT_EQ(kdsPartitionInfo(L"EB", &first, &second), KDS_OK);
    EXPECT_EQ(freeBefore - second, 5U);

    EXPECT_EQ(kdsDiskInfo(L"e", &first, &second), KDS_NOT_FOUND);
    EXPECT_EQ(kdsPartitionInfo(L"EC", &first, &second), KDS_NOT_FOUND);
    EXPECT_EQ(kdsDiskInfo(nullptr, &first, &second), KDS_BAD_ARGUMENT);
    EXPECT_EQ(kdsDiskInfo(L"E", &first, nullptr), KDS_BAD_ARGUMENT);
    EXPECT_EQ(kdsPartitionInfo(L"EA", nullptr, &second), KDS_BAD_ARGUMENT);
    EXPECT_EQ(kdsFirstRawPageNumber(L"E", nullptr), KDS_BAD_ARGUMENT);
}

// A partition that did not mount has no free count to give: it answers why, at every open the same, and its size.
TEST_F(RawExports, PartitionThatDidNotMountAnswersItsError)
{
    Plug();
    ASSERT_TRUE(kdsOpen(L"E"));
    ASSERT_EQ(Write(L"EA:file", std::string(3000, 'x')), KDS_OK);
    kdsClose();

    // All behind the partition table garbled.
    std::ranges::fill(meter->Bytes().subspan(8 * 264), 0x5A);
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open);
        ASSERT_TRUE(kdsOpen(L"E"));
        uint32_t sectors = 0, freeSectors = 0;
        const KdsStatus status = kdsPartitionInfo(L"EA", &sectors, &freeSectors);
        EXPECT_NE(status, KDS_OK);
        // Which error it is stays open here; the read only has to answer the same number as the
        // partition.
        EXPECT_EQ(Read(L"EA:file", 1), "status " + std::to_string(status));
        // The size still comes from the table entry: pages 8 to 307 with one sector each are 300.
        EXPECT_EQ(std::pair(sectors, freeSectors), std::pair(300U, 0U));
        kdsClose();
    }
}

// The partition table as the flash keeps it: a ring of copies in the first eight sectors, each at the start of a sector
// of the volume, whose 16-byte entries and whose payload are sealed with CRC-16/MODBUS, low byte first.
class Ring {
public:
    // Keeps a view, not a copy, so Plant changes the meter's volume itself, and that volume has to
    // outlive the ring.
    explicit Ring(std::span<uint8_t> volume) : volume_(volume) {}

    // Byte offsets within an entry. Its last two bytes, from 14, hold the seal.
    static constexpr size_t kType = 0, kKey = 2, kFlags = 4, kFirstPage = 6, kLastPage = 8;

    // The intact copy of the highest sequence; the ring has never wrapped round here.
    size_t NewestSlot() const
    {
        // kSlots stands for "none yet" and is also the answer when no copy is intact, so Plant
        // needs at least one intact copy.
        size_t newest = kSlots;
        for (size_t slot = 0; slot < kSlots; ++slot) {
            const uint8_t* copy = Copy(slot);
            // The seal covers the payload but not the header, so a copy can get another sequence
            // without a new seal. Of two copies with the same sequence the lower slot wins here,
            // as only a greater one replaces it.
            if (Seal(copy + kHeader, kPayload) == Load(copy + 6, true) && (copy[1] & 7) == 0 &&
                (newest == kSlots || Load(copy + 2) > Load(Copy(newest) + 2)))
                newest = slot;
        }
        return newest;
    }

    using Change = std::pair<size_t, uint16_t>; // A field of an entry, and its new value.

    // The newest copy again in `slot`, under `sequence`, with fields of partition `key`'s entry changed.
    void Plant(size_t slot, uint16_t sequence, char key, const std::vector<Change>& changes)
    {
        uint8_t* copy = Copy(slot);
        std::copy_n(Copy(NewestSlot()), kHeader + kPayload, copy);
        // After the copying, which brings the old sequence along.
        Store(copy + 2, sequence);
        for (uint8_t* entry = copy + kHeader; entry < copy + kHeader + 4 * kEntry; entry += kEntry) {
            if (Load(entry + kKey) != key)
                continue;
            for (const auto& [field, value] : changes)
                Store(entry + field, value);
            // The entry's seal is part of the payload, so it has to be renewed before the seal of
            // the whole copy below.
            Store(entry + 14, Seal(entry, 14), true);
        }
        Store(copy + 6, Seal(copy + kHeader, kPayload), true);
    }

private:
    static constexpr size_t kSlots = 8, kVolumeSector = 512, kHeader = 8, kPayload = 256, kEntry = 16;

    // Slot 3, for example, starts at byte 1536.
    uint8_t* Copy(size_t slot) const { return &volume_[slot * kVolumeSector]; }

    static uint16_t Seal(const uint8_t* bytes, size_t length)
    {
        // Takes the bits of each byte lowest first: bit 10 is bit 2 of byte 1. 0xA001 is the CRC's
        // polynomial in the matching reversed form. In the first step a zero bit turns 0xFFFF into
        // 0x7FFF ^ 0xA001, or 0xDFFE.
        uint16_t crc = 0xFFFF;
        for (size_t bit = 0; bit < length * 8; ++bit)
            crc = static_cast<uint16_t>(crc >> 1 ^ (((crc ^ bytes[bit / 8] >> bit % 8) & 1) != 0 ? 0xA001 : 0));
        return crc;
    }
    static uint16_t Load(const uint8_t* at, bool lowFirst = false)
    {
        // The bytes 12 34 give 0x1234, or 0x3412 with the low byte first. Sequences and entry
        // fields use the first order, seals the second.
        return static_cast<uint16_t>(lowFirst ? at[1] << 8 | at[0] : at[0] << 8 | at[1]);
    }
    static void Store(uint8_t* at, uint16_t value, bool lowFirst = false)
    {
        at[lowFirst ? 1 : 0] = static_cast<uint8_t>(value >> 8);
        at[lowFirst ? 0 : 1] = static_cast<uint8_t>(value);
    }

    std::span<uint8_t> volume_;
};

// A partition whose entry cannot be mounted, or whose mount fails, has no free count to give. It answers why, its
// listing and its writes fail, and the partition beside it goes on.
TEST_F(RawExports, PartitionThatNeverMountedSaysSoEverywhere)
{
    // B lies in front of A, so a changed range of A can reach past the chip while B keeps its own
    // pages.
    Plug(Simulated::kChip264x2048, {{'A', 308, 607}, {'B', 8, 307}});
    ASSERT_TRUE(kdsOpen(L"E"));
    ASSERT_EQ(Write(L"EA:file", "kept"), KDS_OK);
    ASSERT_EQ(Write(L"EB:file", "kept"), KDS_OK);
    kdsClose();
    // Each case starts from this volume again, so that no case sees the changes or writes of
    // another.
    const std::vector<uint8_t> written = meter->Snapshot();

    // Two slots, and a sequence above that of every copy there.
    constexpr size_t kLower = 3, kHigher = 7;
    const uint16_t later = 100;
    // `sectors` counts from one page to the other, both included, whichever is greater. A last
    // page of 2048 gives 2048 - 308 + 1 = 1741, and a first page of 2100 gives 2100 - 607 + 1 =
    // 1494. Swapped pages within the chip still mount.
    const struct {
        const char* what;
        std::vector<Ring::Change> changes;
        KdsStatus status;
        uint32_t sectors;
        bool sharedSequence = false; // The change lies in a copy that another, intact one shares its sequence with.
        bool changeInLowerSlot = false;
    } cases[] = {
        {"intact", {}, KDS_OK, 300},
        {"first page past the last", {{Ring::kFirstPage, 607}, {Ring::kLastPage, 308}}, KDS_OK, 300},
        {"last page past the chip", {{Ring::kLastPage, 2048}}, KDS_NOT_FOUND, 1741},
        {"first page past the last and past the chip", {{Ring::kFirstPage, 2100}}, KDS_NOT_FOUND, 1494},
        {"flags 0", {{Ring::kFlags, 0}}, KDS_NOT_FOUND, 300},
        {"unknown type", {{Ring::kType, 0x1234}}, KDS_NOT_FOUND, 300},
        {"marked inconsistent", {{Ring::kFlags, 0x36}}, KDS_INCONSISTENT, 300},
        {"read only", {{Ring::kFlags, 0x3C}}, KDS_READ_ONLY, 300},
        {"flags 0 in the lower of two slots", {{Ring::kFlags, 0}}, KDS_NOT_FOUND, 300, true, true},
        {"flags 0 in the higher of two slots", {{Ring::kFlags, 0}}, KDS_OK, 300, true, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        std::ranges::copy(written, meter->Bytes().begin());
        Ring ring(meter->Bytes());
        if (each.sharedSequence) {
            // The cases show that of two copies with one sequence the lower slot decides: a change
            // in slot 3 takes effect, one in slot 7 does not.
            const size_t intact = each.changeInLowerSlot ? kHigher : kLower;
            // The intact copy goes first, because Plant starts from the newest one. Planted the
            // other way round, the changed copy would be that source and both would carry the
            // change.
            ring.Plant(intact, later, 'A', {});
            ring.Plant(intact == kLower ? kHigher : kLower, later, 'A', each.changes);
        } else {
            ring.Plant(ring.NewestSlot(), later, 'A', each.changes);
        }
        ASSERT_TRUE(kdsOpen(L"E"));

        uint32_t sectors = 0, freeSectors = 0;
        EXPECT_EQ(kdsPartitionInfo(L"EA", &sectors, &freeSectors), each.status);
        EXPECT_EQ(sectors, each.sectors);
        const bool mounted = each.status == KDS_OK;
        // The free count is zero exactly when the partition is not mounted.
        EXPECT_EQ(freeSectors == 0, !mounted) << freeSectors;
        Entry root;
        // Not 3: that ends a listing, and an empty root would look like lost files.
        EXPECT_EQ(root.Get(L"EA:"), mounted ? KDS_OK : KDS_NOT_A_DIRECTORY);
        EXPECT_EQ(Read(L"EA:file", 4), mounted ? "kept" : "status 3");
        // Paths into an unmounted partition are simply not found, whatever reason kdsPartitionInfo
        // gave; this holds for the read-only case too.
        EXPECT_EQ(Write(L"EA:other", "x"), mounted ? KDS_OK : KDS_NOT_FOUND);
        EXPECT_EQ(kdsCreateEntry(L"EA:folder"), mounted ? KDS_OK : KDS_NOT_FOUND);

        EXPECT_EQ(Read(L"EB:file", 4), "kept");
        EXPECT_EQ(kdsPartitionInfo(L"EB", &sectors, &freeSectors), KDS_OK);
        kdsClose();
    }

    // A letter that no entry carries answers as it always did, and leaves the outputs alone.
    ASSERT_TRUE(kdsOpen(L"E"));
    uint32_t sectors = 7, freeSectors = 7;
    EXPECT_EQ(kdsPartitionInfo(L"EC", &sectors, &freeSectors), KDS_NOT_FOUND);
    EXPECT_EQ(std::pair(sectors, freeSectors), std::pair(7U, 7U));
    EXPECT_THAT(List(L"EC:"), ElementsAre(L"status 8"));
}

TEST_F(RawExports, APageCarriesItsChecksum)
{
    Plug(Simulated::kChip1056x8192, {});
    ASSERT_TRUE(kdsOpen(L"E"));
    TakeLog();
    Bytes page(KDS_RAW_PAGE_SIZE, 0xAB), read(KDS_RAW_PAGE_SIZE);
    page[1] = 5;
    ASSERT_EQ(kdsWriteRawPage(L"E", 8191, page.data()), KDS_OK);
    // The write puts the checksum into the last two bytes of the caller's own buffer, so the page
    // read back equals it entirely.
    EXPECT_THAT(std::span(page).last(2), ElementsAre(0x5C, 0x32));
    EXPECT_EQ(kdsReadRawPage(L"E", 8191, read.data()), KDS_OK);
    EXPECT_EQ(read, page);
    EXPECT_EQ(TakeLog(), "sources/application/mains/exporter.cpp :     510 : [D] writeRawPage 8191 \n"
                         "sources/application/mains/exporter.cpp :     516 : [D]  ab  5 \n"
                         "sources/application/mains/exporter.cpp :     482 : [D] readRawPage 8191 \n"
                         "sources/application/mains/exporter.cpp :     488 : [D]  ab  5 \n");

    // A block is read through the cache, which must not outlive the page's next change.
    kdsReadRawBlock(L"E", 8191, read.data(), 1);
    // A block leaves out the first 8 bytes of a sector, so this byte of the page is the first one
    // of the block.
    page[8] = 0x77;
    ASSERT_EQ(kdsWriteRawPage(L"E", 8191, page.data()), KDS_OK);
    kdsReadRawBlock(L"E", 8191, read.data(), 1);
    EXPECT_EQ(read[0], 0x77);

    // Changes the page without renewing its checksum. The read reports the mismatch but still
    // delivers the bytes.
    meter->Bytes()[8191 * 4 * 512] = 0;
    EXPECT_EQ(kdsReadRawPage(L"E", 8191, read.data()), KDS_CHECKSUM_MISMATCH);
    EXPECT_EQ(read[0], 0);
    EXPECT_EQ(kdsReadRawPage(L"E", 8192, read.data()), KDS_OUT_OF_RANGE);
    // The low 16 bits of this number are 0, so a number cut to 16 bits would pass as page 0.
    EXPECT_EQ(kdsWriteRawPage(L"E", 0x10000, page.data()), KDS_OUT_OF_RANGE);
    EXPECT_EQ(kdsWriteRawPage(L"E", 0, nullptr), KDS_BAD_ARGUMENT);
}

TEST_F(RawExports, SmallPagesAreRefusedWithoutLosingTheMeter)
{
    Plug(Simulated::kChip264x2048, {{'A', 1748, 2047}});
    ASSERT_TRUE(kdsOpen(L"E"));
    uint32_t first = 0;
    // The partition ends at 2047, the last page of the chip, which leaves no page for raw use.
    EXPECT_EQ(kdsFirstRawPageNumber(L"E", &first), KDS_NOT_FOUND);
    Bytes page(KDS_RAW_PAGE_SIZE);
    EXPECT_EQ(kdsWriteRawPage(L"E", 500, page.data()), KDS_DEVICE_LOST);
    // The refusal above reads like a lost meter, yet the open one goes on working.
    EXPECT_EQ(Write(L"EA:file", "text"), KDS_OK);
    EXPECT_EQ(kdsReadRawPage(L"E", 500, page.data()), KDS_DEVICE_LOST);
    kdsClose();
    // The plain product: closing found no lost meter to report, in spite of the two refusals.
    EXPECT_EQ(kdsMultiply3(1), 3);
}

TEST_F(RawExports, ABlockStaysInsideItsBufferAndTheFlash)
{
    Plug(Simulated::kChip528x4096, {});
    meter->Bytes()[4094 * 2 * 512 + 8] = 0x12;
    meter->Bytes()[4095 * 2 * 512 + 8] = 0x34;
    ASSERT_TRUE(kdsOpen(L"E"));
    TakeLog();

    // Sectors that were never written fail their checksum, and are delivered all the same.
    Bytes block(528);
    EXPECT_EQ(kdsReadRawBlock(L"E", 4094, block.data(), 528), KDS_CHECKSUM_MISMATCH);
    // A page here holds two sectors and gives 512 bytes to a block, so byte 512 is the first from
    // page 4095.
    EXPECT_EQ(std::pair(block[0], block[512]), (std::pair<uint8_t, uint8_t>(0x12, 0x34)));
    EXPECT_EQ(kdsReadRawBlock(L"E", 4095, block.data(), 512), KDS_CHECKSUM_MISMATCH);
    // From the last page 512 bytes are all there is, so byte 513 would lie behind the flash. The
    // 529 below is refused even at page 0, where the flash goes on: a block holds at most 528.
    EXPECT_EQ(kdsReadRawBlock(L"E", 4095, block.data(), 513), KDS_OUT_OF_RANGE);
    EXPECT_EQ(kdsReadRawBlock(L"E", 0, block.data(), 529), KDS_OUT_OF_RANGE);
    EXPECT_EQ(kdsReadRawBlock(L"E", 0x10000, block.data(), 1), KDS_OUT_OF_RANGE);
    EXPECT_EQ(kdsReadRawBlock(L"E", 0, nullptr, 1), KDS_BAD_ARGUMENT);
    kdsReadRawBlock(L"E", 4094, block.data(), 1);
    // The refused reads leave no line. The block of one byte shows that byte only, the longer ones
    // show two.
    EXPECT_EQ(TakeLog(),
              "readRawPage 4094 528 \n 12  ff \nreadRawPage 4095 512 \n 34  ff \nreadRawPage 4094 1 \n 12 \n");
}

// The parameter pairs a chip with the size of its image in bytes.
class EveryChip : public Host, public testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {};

TEST_P(EveryChip, AnImageGoesToTheMeterAndComesBackWithEachPercentOnce)
{
    Plug(GetParam().first, {});
    uint32_t size = 0;
    // Without a buffer the call only tells the size.
    ASSERT_TRUE(kdsUpload(L"E:", nullptr, &size));
    ASSERT_EQ(size, GetParam().second);
    EXPECT_THAT(TakeLog(), EndsWith("upload E:\ncheck size " + std::to_string(size) + " \n"));

    // The pattern shifts from page to page, so that a misplaced page shows: on the smallest chip
    // page 1 starts with 264 % 251 = 13, page 0 with 0.
    Bytes image(size), copy(size);
    for (uint32_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i % 251 + i / 65536);
    RecordProgress();
    ASSERT_TRUE(kdsDownload(L"E", image.data(), 0));
    EXPECT_TRUE(meter->Flash() == image);

    // Starts a new list, so the percentages compared below are those of the upload alone.
    RecordProgress();
    ASSERT_TRUE(kdsUpload(L"E", copy.data(), nullptr));
    EXPECT_TRUE(copy == image);
    // From 0 to 100 with both ends, so 101 values.
    std::vector<int32_t> everyPercent(101);
    std::iota(everyPercent.begin(), everyPercent.end(), 0);
    EXPECT_EQ(progress, everyPercent);
}

// Each size is pages times page size, as in 2048 * 264 = 540672.
INSTANTIATE_TEST_SUITE_P(Images, EveryChip,
                         testing::Values(std::pair(Simulated::kChip264x2048, 540672U),
                                         std::pair(Simulated::kChip528x4096, 2162688U),
                                         std::pair(Simulated::kChip1056x8192WithRamDisk, 8650752U)));

TEST_F(Images, ACopyStopsAtTheFirstFailureAndSaysSo)
{
    Plug(Simulated::kChip264x2048, {});
    Bytes image(540672);
    meter->InjectFault(Simulated::Fault::Error, 100);
    EXPECT_FALSE(kdsDownload(L"E", image.data(), 0));
    // The failed write is the last one: it is neither repeated nor followed by another.
    EXPECT_EQ(meter->counters.writes, 100U);
    EXPECT_THAT(TakeLog(), HasSubstr("download E\nPC 2048 PS 264 \n"));
    // The chip has 2048 pages, so with one transfer a page it is the very last one that comes up
    // short.
    meter->InjectFault(Simulated::Fault::Short, 2048);
    EXPECT_FALSE(kdsUpload(L"E", image.data(), nullptr));
}

TEST_F(Images, NeedAKnownMeterThatIsNotOpen)
{
    Plug();
    Bytes image(540672);
    EXPECT_FALSE(kdsDownload(L"E", nullptr, 0));
    EXPECT_THAT(TakeLog(), EndsWith("donwload Eerror\nno data \n"));
    EXPECT_FALSE(kdsDownload(nullptr, image.data(), 0));
    EXPECT_FALSE(kdsDownload(L"F", image.data(), 0));
    EXPECT_FALSE(kdsUpload(L"E", nullptr, nullptr));

    ASSERT_TRUE(kdsOpen(L"E"));
    TakeLog();
    EXPECT_FALSE(kdsDownload(L"E", image.data(), 0));
    // An open meter is refused before anything is logged.
    EXPECT_EQ(TakeLog(), "");
    meter->Unplug();
    // Closed first, so that the refusal below comes from the meter being unknown after its
    // unplugging and not from its being open.
    kdsClose();
    meter->Replug();
    EXPECT_FALSE(kdsUpload(L"E", image.data(), nullptr));
}

} // namespace
