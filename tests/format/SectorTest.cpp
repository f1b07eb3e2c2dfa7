#include "filesystem/format/Sector.h"
#include "filesystem/format/LoopGuard.h"
#include "filesystem/format/Sequence.h"

#include <gmock/gmock.h>

#include <vector>

namespace KOS {
namespace {

using testing::Each;
using testing::ElementsAre;
using testing::ElementsAreArray;

Sector Filled(uint8_t byte)
{
    Sector sector;
    sector.header.bytes.fill(byte);
    sector.payload.fill(byte);
    return sector;
}

std::vector<uint8_t> SlotOf(const Sector& sector, unsigned slot)
{
    const uint8_t* first = sector.Bytes() + 8 + 32 * slot;
    return {first, first + 32};
}

TEST(Sector, EachTypeStartsWithItsOwnBytes)
{
    const struct {
        SectorType type;
        bool setLinks;
        std::array<uint8_t, 8> header;
        uint8_t payload;
    } cases[] = {
        {SectorType::PartitionTable, false, {0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, 0},
        {SectorType::Index, true, {0, 1, 0x12, 0x38, 0x12, 0x38, 0xAA, 0xAA}, 0},
        {SectorType::Directory, true, {0, 2, 0x12, 0x38, 0x12, 0x38, 0xAA, 0xAA}, 0},
        {SectorType::Free, true, {0, 3, 0x12, 0x38, 0x12, 0x38, 0xAA, 0xAA}, 0xAA},
        {SectorType::Data, true, {0, 4, 0x12, 0x38, 0x12, 0x38, 0xAA, 0xAA}, 0},
        {SectorType::Reserved, true, {0, 5, 0, 0, 0, 0, 0xAA, 0xAA}, 0xFF},
        {SectorType::Obsolete, true, {0, 6, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, 0xAA},
        {SectorType::Erased, true, {0, 0xFF, 0x12, 0x38, 0x12, 0x38, 0xAA, 0xAA}, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        Sector sector = Filled(0xAA);
        InitSector(sector, c.type, MakeSlotAddress(0x247), c.setLinks);
        EXPECT_EQ(sector.header.bytes, c.header);
        EXPECT_THAT(sector.payload, Each(c.payload));
        EXPECT_EQ(sector.header.Type(), c.type);
    }
}

TEST(Sector, TheObsoleteLinkSurroundsTheType)
{
    SectorHeader header{{0, 0xFE}};
    header.SetObsoleteLink(0x5A7);
    EXPECT_THAT(header.bytes, ElementsAre(0xA7, 0x2E, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(header.Type(), SectorType::Obsolete);
    EXPECT_EQ(header.ObsoleteLink(), 0x5A7);
}

TEST(DirectoryEntry, LiesOnTheFlashAsTheFirmwareReadsIt)
{
    Sector sector = Filled(0);
    EntryInfo info;
    InitEntryInfo(info, "abcdefghijklmnopqrst", EntryKind::File, kEntryFlag, kAttributeReadWrite);
    DirectoryEntry entry(SlotArray::Slot(sector, 7));
    entry.SetInfo(info);
    entry.SetStamp(0x0102);
    entry.SetSize(0x0A0B0C0D);
    SetEntryParent(sector, 7, SlotAddress(0x0304));
    SetEntryNextSibling(sector, 7, SlotAddress(0x0506));
    SetEntryFirstChild(sector, 7, SlotAddress(0x0708));

    EXPECT_THAT(SlotOf(sector, 7), ElementsAreArray("\1\2\3\4\5\6\7\10abcdefghijklmnop\1\1\3\0\12\13\14\15", 32));
    EXPECT_EQ(entry.Info().Name(), "abcdefghijklmnop");
    EXPECT_EQ(GetEntryParent(sector, 7), SlotAddress(0x0304));
    EXPECT_EQ(GetEntryNextSibling(sector, 7), SlotAddress(0x0506));
    EXPECT_EQ(GetEntryFirstChild(sector, 7), SlotAddress(0x0708));

    entry.SetName("z");
    EXPECT_EQ(entry.Info().name, NameField{'z'});
    EXPECT_EQ(entry.Size(), 0x0A0B0C0DU);
}

TEST(DirectoryEntry, ASlotWithoutAnEntryHasNoLinks)
{
    Sector sector = Filled(0x11);
    SetEntryParent(sector, 0, SlotAddress(0x0304));
    SetEntryNextSibling(sector, 0, SlotAddress(0x0506));
    SetEntryFirstChild(sector, 0, SlotAddress(0x0708));
    EXPECT_THAT(std::vector(&sector.payload[2], &sector.payload[8]), ElementsAre(3, 4, 0x11, 0x11, 0x11, 0x11));
    EXPECT_EQ(GetEntryParent(sector, 0).Value(), 0xFFFF);
    EXPECT_EQ(GetEntryNextSibling(sector, 0).Value(), 0xFFFF);
    EXPECT_EQ(GetEntryFirstChild(sector, 0).Value(), 0);
}

TEST(IndexEntry, OnlyTheFirstClusterIsBigEndian)
{
    Sector sector = Filled(0);
    IndexEntry entry(SlotArray::Slot(sector, 1));
    entry.SetNext(SlotAddress(0x0102));
    entry.SetPrevious(SlotAddress(0x0304));
    for (const unsigned cluster : {0U, 3U, 11U}) {
        entry.SetCluster(cluster, SlotAddress(0x1A2B));
        EXPECT_EQ(SlotArray::GetCluster(sector, 1, cluster), SlotAddress(0x1A2B));
    }
    EXPECT_THAT(SlotOf(sector, 1), ElementsAre(0, 0, 1, 2, 3, 4, 0x1A, 0x2B, 0, 0, 0, 0, 0, 0, 0x2B, 0x1A, //
                                               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2B, 0x1A));
}

TEST(Sector, AnIndexOutOfRangeIsFatal)
{
    Sector sector = Filled(0);
    EXPECT_EQ(MakeSlotAddress(8191, 7).Value(), 65535);
    EXPECT_DEATH(MakeSlotAddress(8192, 0), "CKPCErrorManager");
    EXPECT_DEATH(MakeSlotAddress(0, 8), "CKPCErrorManager");
    EXPECT_DEATH(SlotArray::Slot(sector, 8), "CKPCErrorManager");
    EXPECT_DEATH(SlotArray::GetCluster(sector, 0, 12), "CKPCErrorManager");
    EXPECT_DEATH(InitSector(sector, SectorType{7}, kNoLink, false), "CKPCErrorManager");
    EXPECT_DEATH(ClearSlotRecord(sector, SectorType::Data, 0), "CKPCErrorManager");
}

TEST(Sequence, TheNewerCounterIsAheadByTheShorterWay)
{
    const std::pair<uint16_t, uint16_t> newerAndOlder[] = {{5, 3}, {3, 65534}, {32767, 0}, {0, 32768}};
    for (const auto& [newer, older] : newerAndOlder) {
        EXPECT_EQ(CompareSequence16(newer, older), 1) << newer;
        EXPECT_EQ(CompareSequence16(older, newer), -1) << newer;
    }
    EXPECT_EQ(CompareSequence16(7, 7), 0);
}

TEST(LoopGuard, NoticesEveryCircleAndNothingElse)
{
    for (const unsigned lead : {0U, 1U, 100U, 30000U}) {
        for (const unsigned circle : {1U, 2U, 65U, 35536U}) {
            LoopGuard guard;
            const unsigned distinct = lead + circle;
            const auto address = [&](unsigned step) {
                return SlotAddress(static_cast<uint16_t>(step < lead ? step : lead + (step - lead) % circle));
            };
            unsigned steps = 0;
            while (steps <= 3 * distinct && !guard.Revisits(address(steps)))
                ++steps;
            EXPECT_GE(steps, distinct) << lead << " " << circle;
            EXPECT_LE(steps, 3 * distinct) << lead << " " << circle;
        }
    }
}

} // namespace
} // namespace KOS
