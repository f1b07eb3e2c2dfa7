/*
 * Pins down the layout on flash by comparing freshly formatted volumes byte by byte, and their
 * descriptors field by field. A change of layout shows here even if the driver can still read what
 * it wrote itself. The remaining tests try sizes on both sides of the limits and expect a refused
 * format to leave the flash untouched.
 */
#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The sector begins with these bytes, and the rest of it holds `fill`.
void ExpectSector(TestVolume& volume, unsigned sector, Bytes expected, uint8_t fill)
{
    // A raw sector has 264 bytes, 8 of header and 256 of payload. An empty `expected` therefore
    // asks for a sector of nothing but `fill`.
    expected.resize(264, fill);
    const std::span<uint8_t> actual = volume.RawBytes(sector);
    EXPECT_EQ(Bytes(actual.begin(), actual.end()), expected) << "sector " << sector;
}

void ExpectEmptyDataAreaOfFourSectors(TestVolume& volume)
{
    // clang-format off
    ExpectSector(volume, 0, {0x01, 2, 0, 0, 0, 0, 0x37, 0xD1,
                             0, 0, 0, 0, 0, 0, 0, 0,
                             '_', 'R', 'O', 'O', 'T', '_', 'D', 'I', 'R', 'E', 'C', 'T', 'O', 'R', 'Y', '_',
                             2, 1, 3, 0, 0, 0, 0, 0}, 0);
    // clang-format on
    ExpectSector(volume, 1, {0, 3, 0, 0x10, 0, 0x00, 0, 0}, 0);
    // Links are slot addresses with the high byte first, eight to a sector. 0x18 leads on to
    // sector 3, and 0x08 back to sector 1.
    ExpectSector(volume, 2, {0, 3, 0, 0x18, 0, 0x08, 0, 0}, 0);
    ExpectSector(volume, 3, {0, 3, 0, 0x00, 0, 0x10, 0, 0}, 0);
}

TEST(V1Format, WritesTheBytesThatTheFirmwareReads)
{
    TestVolume volume({.version = Version::V1, .pages = 4, .clusterSize = 32});
    ASSERT_EQ(volume.Connect(), Status::Ok);

    ExpectEmptyDataAreaOfFourSectors(volume);
    // This sector lies just behind the partition of four sectors, and formatting must not reach
    // it.
    ExpectSector(volume, 4, {}, 0xFF);
    EXPECT_EQ(volume.Partition().Descriptor(), (PartitionDescriptor{.typeId = 21383,
                                                                    .key = 'A',
                                                                    .firstPage = 8,
                                                                    .lastPage = 11,
                                                                    .flags = 0x0E,
                                                                    .freeList = {SlotAddress(0x08), SlotAddress(0x18)},
                                                                    .usedSlots = 8}));
}

TEST(V2Format, WritesTheBytesThatTheFirmwareReads)
{
    TestVolume volume({.version = Version::V2, .pages = 8});
    ASSERT_EQ(volume.Connect(), Status::Ok);

    ExpectEmptyDataAreaOfFourSectors(volume);
    // The map lists the physical place of each logical sector. Logical 0 to 3 lie at physical 0 to
    // 3, and the unused words stay 0xFFFF.
    ExpectSector(volume, 4, {0, 5, 0xFF, 0xFF, 0, 0, 0x1D, 0xA5, 0, 0, 0, 1, 0, 2, 0, 3}, 0xFF);
    ExpectSector(volume, 5, {0, 5, 0x00, 0x00, 0, 0, 0x1D, 0xA5, 0, 0, 0, 1, 0, 2, 0, 3}, 0xFF);
    // Payload word 0 of each control sector names its own map: 6 leads to map sector 4, and 7 to
    // map sector 5.
    ExpectSector(volume, 6, {0, 5, 0xFF, 0xFF, 0, 1, 0x9E, 0x0C, 0, 4}, 0xFF);
    ExpectSector(volume, 7, {0, 5, 0x00, 0x00, 0, 1, 0x63, 0x5C, 0, 5}, 0xFF);
    ExpectSector(volume, 8, {}, 0xFF);
    // Five of the eight sectors are in use, one for the directory, two for maps and two for
    // control, which makes 40 used slots.
    EXPECT_EQ(volume.Partition().Descriptor(), (PartitionDescriptor{.typeId = 21384,
                                                                    .key = 'A',
                                                                    .firstPage = 8,
                                                                    .lastPage = 15,
                                                                    .flags = 0x3E,
                                                                    .freeList = {SlotAddress(0x08), SlotAddress(0x18)},
                                                                    .upperControlSector = 7,
                                                                    .lowerControlSector = 6,
                                                                    .usedSlots = 40}));
}

// Of 136 sectors, two are control and four are map sectors, which leaves 130 to be mapped. A map
// sector holds 128 words, so each copy needs a second one for logical sectors 128 and 129. From
// the top down the copies take turns: 135 lists 133 and 131, and 134 lists 132 and 130.
TEST(V2Format, InterleavesTheMapSectorsOfTheTwoCopies)
{
    TestVolume volume({.version = Version::V2, .pages = 136});

    ExpectSector(volume, 135, {0, 5, 0x00, 0x00, 0, 1, 0x95, 0xAA, 0, 133, 0, 131}, 0xFF);
    ExpectSector(volume, 134, {0, 5, 0xFF, 0xFF, 0, 1, 0x7E, 0xDD, 0, 132, 0, 130}, 0xFF);
    ExpectSector(volume, 131, {0, 5, 0x00, 0x00, 0, 0, 0x81, 0x97, 0, 128, 0, 129}, 0xFF);
    ExpectSector(volume, 130, {0, 5, 0xFF, 0xFF, 0, 0, 0x81, 0x97, 0, 128, 0, 129}, 0xFF);
    ExpectSector(volume, 129, {0, 3, 0x00, 0x00, 0x04, 0x00, 0, 0}, 0);
}

void ExpectFormatRefused(const VolumeShape& shape)
{
    SCOPED_TRACE(shape.pages);
    TestVolume volume(shape, TestVolume::Start::Unformatted);
    const FlashBytes before = volume.Flash().Bytes();
    EXPECT_FALSE(volume.Driver().Format(volume.Partition()));
    EXPECT_EQ(volume.Partition().GetLastError(), Status::OutOfRange);
    // The flush brings out any write that was still waiting in the cache, before the bytes are
    // compared.
    EXPECT_EQ(volume.Disk().Flush(), Status::Ok);
    EXPECT_TRUE(volume.Flash().Bytes() == before);
}

TEST(V1Format, RefusesMoreSectorsThanItCanAddress)
{
    // Four sectors on each of 2048 pages are 8192 sectors, or 65536 slots.
    ExpectFormatRefused({Version::V1, 4, 2048});
}

TEST(V2Format, RefusesSizesThatItsMapCannotCover)
{
    ExpectFormatRefused({Version::V2, 4, 2048});
    // Beside two control sectors, each pair of map sectors covers 128 others. A size of 4 leaves
    // nothing to map. A size of 133 leaves 129 with one pair, which is too many, and 127 with two
    // pairs, where one would do.
    for (const unsigned sectors : {4U, 133U, 263U, 1953U})
        ExpectFormatRefused({Version::V2, 1, sectors});

    // 132 and 262 fill one and two pairs of maps exactly. 134 and 264 leave the same 128 and 256
    // sectors beside one pair more.
    for (const unsigned sectors : {132U, 134U, 262U, 264U}) {
        TestVolume volume({Version::V2, 1, sectors});
        EXPECT_EQ(WriteFile("EA:file", "bytes"), Status::Ok) << sectors;
        ASSERT_EQ(volume.Remount(), Status::Ok) << sectors;
        EXPECT_TRUE(volume.Audit()) << sectors;
    }
}

} // namespace
} // namespace KOS::Testing
