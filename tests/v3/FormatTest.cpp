// The meter's firmware reads these bytes, so they are written out here and not taken from the driver.

#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

// Sector numbers count from the start of the partition. FreshPartition checks each row's lastMap
// while it lays out the maps.
struct Geometry {
    unsigned perPage;
    unsigned sectors;
    unsigned dataSectors;
    // One map sector holds 128 entries, so 2005 data sectors need 16.
    unsigned mapSectors; // Of one copy.
    unsigned lowerControl;
    unsigned upperControl;
    std::array<unsigned, 2> firstMap; // Both copies.
    std::array<unsigned, 2> lastMap;
    // The sectors outside the data area plus the root, times 8: (2040 - 2005 + 1) * 8 = 0x0120.
    unsigned usedSlots;
    // The last data sector, times 8: 2004 * 8 = 0x3EA0.
    unsigned freeTail;
};

constexpr Geometry kGeometries[] = {
    {1, 2040, 2005, 16, 2038, 2039, {2037, 2036}, {2007, 2006}, 0x0120, 0x3EA0},
    {2, 4096, 4026, 32, 4092, 4094, {4091, 4089}, {4030, 4028}, 0x0238, 0x7DC8},
    {4, 8188, 8048, 63, 8180, 8184, {8179, 8175}, {8057, 8053}, 0x0468, 0xFB78},
};

// The backup page is 576 to 579.
constexpr Geometry kOverlapping{4, 600, 576, 5, 592, 596, {591, 587}, {583, 579}, 0x00C8, 0x11F8};

using Bytes = std::array<uint8_t, 264>;

// High byte first, unlike the checksum that Seal stores.
void PutWord(Bytes& sector, unsigned offset, unsigned value)
{
    sector[offset] = static_cast<uint8_t>(value >> 8);
    sector[offset + 1] = static_cast<uint8_t>(value);
}

// Bytes 6 and 7 stay zero until Seal fills them.
Bytes Filled(uint8_t type, unsigned bytes2And3, unsigned bytes4And5, uint8_t payload)
{
    Bytes sector{0, type};
    PutWord(sector, 2, bytes2And3);
    PutWord(sector, 4, bytes4And5);
    std::fill(sector.begin() + 8, sector.end(), payload);
    return sector;
}

// CRC-16/MODBUS of the payload, low byte first.
void Seal(Bytes& sector)
{
    unsigned crc = 0xFFFF;
    for (const uint8_t byte : std::span(sector).subspan(8)) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? crc >> 1 ^ 0xA001 : crc >> 1;
    }
    sector[6] = static_cast<uint8_t>(crc);
    sector[7] = static_cast<uint8_t>(crc >> 8);
}

Bytes Control(const Geometry& geometry, unsigned generation)
{
    Bytes sector = Filled(5, generation, 1, 0xFF);
    unsigned offset = 8;
    for (const unsigned word : {0U, geometry.usedSlots, 0U, 0U, 0U, 0U, 0U, 0U, 8U, geometry.freeTail})
        PutWord(sector, std::exchange(offset, offset + 2), word);
    // These five words end the sector at byte 263; bytes 28 to 253 keep 0xFF.
    offset = 8 + 246;
    for (const unsigned word : {0U, geometry.dataSectors - 1, 0U, 0U, 0U})
        PutWord(sector, std::exchange(offset, offset + 2), word);
    return sector;
}

Bytes Map(const Geometry& geometry, unsigned index, unsigned copy)
{
    Bytes sector = Filled(5, copy == 0 ? 0 : 0xFFFF, 0, 0xFF);
    // Each data sector starts out mapped to its own number. Entries past the data area keep 0xFF:
    // with 2005 data sectors, index 15 maps 1920 to 2004 and leaves 43 entries over.
    for (unsigned entry = 0; entry < 128 && index * 128 + entry < geometry.dataSectors; ++entry)
        PutWord(sector, 8 + 2 * entry, index * 128 + entry);
    return sector;
}

std::vector<Bytes> FreshPartition(const Geometry& geometry)
{
    // What nothing below overwrites stays like this, such as the rest of a control sector's page.
    std::vector<Bytes> sectors(geometry.sectors, Filled(0xFF, 0, 0, 0xFF));
    sectors[0] = {1,   2,   0,   0,   0, 0, 0, 0,                         // Header.
                  0,   0,   0,   0,   0, 0, 0, 0,                         // Stamp and links.
                  'R', 'O', 'O', 'T', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // Name.
                  2,   1,   3};
    // Links are sector numbers times 8, and zero ends the list both ways: of 2005 sectors, the
    // last has 2005 % 2005 * 8 = 0 as its next link and 2003 * 8 as its previous one.
    for (unsigned free = 1; free < geometry.dataSectors; ++free)
        sectors[free] = Filled(3, (free + 1) % geometry.dataSectors * 8, (free - 1) * 8, 0);

    for (const unsigned copy : {0U, 1U}) {
        unsigned place = geometry.firstMap[copy];
        // What is left of the last map page is filled like the rest.
        for (unsigned index = 0; index < geometry.mapSectors || index % geometry.perPage != 0; ++index) {
            EXPECT_EQ(place == geometry.lastMap[copy], index == geometry.mapSectors - 1);
            sectors[place] = Map(geometry, index, copy);
            // The copies take alternate pages, each filled from its last sector down. After the
            // first sector of a page the walk jumps over the other copy's page: with four sectors
            // a page, 8176 is followed by 8171.
            place -= place % geometry.perPage == 0 ? geometry.perPage + 1 : 1;
        }
    }
    sectors[geometry.lowerControl] = Control(geometry, 0xFFFF);
    // Generation 0 follows 0xFFFF, so the upper sector is the newer one.
    sectors[geometry.upperControl] = Control(geometry, 0);
    // Comes last, because the checksum depends on the finished payload.
    std::ranges::for_each(sectors, Seal);
    return sectors;
}

VolumeShape ShapeOf(unsigned perPage, unsigned sectors)
{
    // The sector count has to be a multiple of the page's, or the division drops the rest.
    return {.sectorsPerPage = perPage, .pages = sectors / perPage};
}

TEST(V3Format, WritesEveryByteThatTheFirmwareExpects)
{
    for (const Geometry& geometry : kGeometries) {
        SCOPED_TRACE(geometry.perPage);
        TestVolume volume(ShapeOf(geometry.perPage, geometry.sectors));
        const std::vector<Bytes> expected = FreshPartition(geometry);
        for (unsigned sector = 0; sector < geometry.sectors; ++sector)
            ASSERT_EQ(std::bit_cast<Bytes>(volume.RawSector(sector)), expected[sector]) << "sector " << sector;

        EXPECT_EQ(volume.Partition().Descriptor().generation, 0);
        // The first page past the data area: for 8048 data sectors, four a page, 8 + 2012 = 2020.
        EXPECT_EQ(volume.Partition().Descriptor().backupPage, 8 + geometry.dataSectors / geometry.perPage);
        EXPECT_EQ(volume.Partition().FreeSectors(), geometry.dataSectors - 1);
        EXPECT_TRUE(volume.Audit());
    }
}

TEST(V3Format, RefusesSizesWithoutASoundLayout)
{
    const struct {
        unsigned perPage;
        unsigned sectors;
        bool accepted;
    } cases[] = {
        {1, 4, false},    {1, 5, false},  {1, 6, true},    // Without a data area, and with the root alone.
        {2, 8, false},    {4, 16, false},                  // Without a data area.
        {2, 100, false},  {2, 200, true},                  // One map sector falls on the backup page; two do not.
        {4, 200, false},  {4, 300, true}, {4, 600, false}, // Two, three and five map sectors.
        {4, 8192, false},
    };
    for (const auto& [perPage, sectors, accepted] : cases) {
        SCOPED_TRACE(testing::Message() << sectors << " sectors, " << perPage << " a page");
        TestVolume volume(ShapeOf(perPage, sectors), TestVolume::Start::Unformatted);
        // Starts after the volume is set up, so that only writes of Format count; a refused size
        // must cause none.
        volume.Flash().StartRecording();
        EXPECT_EQ(volume.Driver().Format(volume.Partition()), accepted);
        EXPECT_EQ(volume.Partition().GetLastError(), accepted ? Status::Ok : Status::OutOfRange);
        EXPECT_EQ(volume.Flash().StopRecording().empty(), !accepted);
    }
}

TEST(V3Format, StoredPartitionWithItsMapOnTheBackupPageKeepsThatMap)
{
    // Format refuses this size, as the case of 600 sectors above shows, so the bytes are copied in
    // and the flags set by hand before the mount.
    TestVolume volume(ShapeOf(kOverlapping.perPage, kOverlapping.sectors), TestVolume::Start::Unformatted);
    unsigned place = 0;
    for (const Bytes& sector : FreshPartition(kOverlapping))
        std::ranges::copy(sector, volume.RawBytes(place++).begin());
    volume.Partition().Descriptor().SetFlags(PartitionDescriptor::kFormatted | PartitionDescriptor::kConsistent, true);
    ASSERT_EQ(volume.Mount(), Status::Ok);

    // Enough to reach the sectors of the last map sector.
    FileTree expected;
    // 4700 bytes need 19 payloads of 256, so 27 files take at least 513 sectors, more than the 512
    // that the first four map sectors cover.
    for (unsigned file = 0; file < 27; ++file) {
        const std::string path = "EA:" + std::to_string(file);
        ASSERT_EQ(WriteFile(path, expected[path] = Pattern(4700, file)), Status::Ok) << path;
        // The last map sector of the second copy lies here. A page backup written to this place
        // would replace it, so it is checked after each file.
        ASSERT_TRUE(volume.RawSector(579).header.HasRole(SectorRole::Map));
    }
    ASSERT_EQ(volume.Remount(), Status::Ok);
    EXPECT_TRUE(Tree() == expected);
    EXPECT_TRUE(volume.Audit());
}

} // namespace
} // namespace KOS::Testing
