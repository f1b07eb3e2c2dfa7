/*
 * Checks how a disk keeps its partition table in a ring of eight slots, the first eight sectors of
 * the flash. A changed save goes to a further slot in a fixed order under a higher sequence
 * number, and a load takes the newest intact copy. Two tests pin the stored bytes of both layouts.
 * The others drive saves, loads and faults through a simulated chip, often rebooting before they
 * compare, since a fresh load shows what the flash holds rather than what memory remembers.
 */
#include "tests/disk/Bench.h"

#include <map>

namespace DiskTests {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Zero but for the given bytes, by their offset in the sector.
Sector SectorWith(const std::map<unsigned, Bytes>& pieces)
{
    Sector sector{};
    // Nothing bounds the copy, so each piece has to end within the sector.
    for (const auto& [offset, bytes] : pieces)
        std::ranges::copy(bytes, sector.Bytes() + offset);
    return sector;
}

TEST(RingBytes, V3)
{
    // An entry takes 16 bytes, its numbers high byte first: 00 41 is the key 'A', 00 3E the flags,
    // 00 08 and 07 FF the pages 8 to 2047.
    const Sector stored = SectorWith({
        {0, {0x00, 0x00, 0x12, 0x34, 0x00, 0x01, 0xAC, 0x24}},
        {8, {0x53, 0x89, 0x00, 0x41, 0x00, 0x3E, 0x00, 0x08, 0x07, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xCF, 0x65}},
        {24, {0x53, 0x89, 0x00, 0x42, 0x00, 0x02, 0x08, 0x00, 0x1F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x4A, 0x9E}},
        {72, {0x02, 0x01}},
        {134, {0x04, 0x03, 0xF0, 0x00}},
        {198, {0x07, 0x00, 0xFF, 0x00}},
    });
    Bench bench(4);
    bench.chip.Set(7, stored);
    ASSERT_EQ(bench.Reboot(), Status::Ok);
    ASSERT_EQ(bench.disk->Table().Count(), 2U);
    EXPECT_EQ(bench.disk->Table().At(0), Partition('A', 8, 2047, 0x3E));
    EXPECT_EQ(bench.disk->Table().At(1), Partition('B', 2048, 8191, 0x02));
    // Counters are stored low byte first, two bytes an area from area 1 at byte 72, so area 32 has
    // its own at 72 + 31 * 2 = 134. The rotation offsets follow in the same way from byte 136.
    EXPECT_EQ(bench.Count(1), 0x0102);
    EXPECT_EQ(bench.Count(32), 0x0304);
    EXPECT_EQ(bench.disk->AreaRotation(32), 240);
    // Four sectors a page put sector 32767 in page 8191, the last of area 32, whose offset lies at
    // 136 + 31 * 2 = 198.
    EXPECT_EQ(bench.disk->AreaRotation(32767), 7);

    // With slot 7 blanked, the save cannot take the bytes of the next copy from there.
    bench.chip.Set(7, Sector{});
    ASSERT_EQ(bench.disk->SaveOwnPartitionTable(), Status::Ok);
    Sector next = stored;
    // Only the sequence number moves, from 0x1234 to 0x1235. The other header bytes stay as they
    // are, so no checksum in the sector covers the number.
    next.header.bytes[3] = 0x35;
    EXPECT_EQ(bench.chip.Get(0), next);
}

TEST(RingBytes, V1)
{
    // Entries take 48 bytes here and the counters start at byte 200. Area 32's counter fills bytes
    // 262 and 263, the end of the sector, which leaves no room for rotation offsets.
    const Sector stored = SectorWith({
        {0, {0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x43, 0xDE}},
        {8, {0x53, 0x88, 0x00, 0x41, 0x00, 0x00, 0x01, 0x01, 0x00, 0x0E, 0x01, 0x02, 0x01, 0x03, 0x00, 0x08,
             0x01, 0xFF, 0x01, 0x04, 0x01, 0x05, 0x01, 0x06, 0x01, 0x07, 0x01, 0x08, 0x01, 0x09, 0x01, 0x0A,
             0x01, 0x0B, 0x01, 0x0C, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x76, 0x17}},
        {56, {0x53, 0x89, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
              0x03, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x5B}},
        {200, {0x02, 0x01}},
        {262, {0x04, 0x03}},
    });
    const auto ends = [](uint16_t head, uint16_t tail) { return ListEnds{SlotAddress(head), SlotAddress(tail)}; };
    // The numbers 0x0101 to 0x010D each occur once, so two fields read from each other's place
    // would show. The stored order differs from this one: the free list, for example, comes before
    // the directory list.
    const PartitionDescriptor first{.typeId = kFileSystemV2,
                                    .key = 'A',
                                    .firstPage = 8,
                                    .lastPage = 511,
                                    .flags = 0x0E,
                                    .root = SlotAddress(0x0103),
                                    .directoryList = ends(0x0106, 0x0107),
                                    .dataList = ends(0x0108, 0x0109),
                                    .indexList = ends(0x010A, 0x010B),
                                    .freeList = ends(0x0104, 0x0105),
                                    .upperControlSector = 0x010C,
                                    .lowerControlSector = 0x010D,
                                    .generation = 0x0102,
                                    .usedSlots = 0x0101};
    BenchV1 bench(4);
    bench.chip.Set(7, stored);
    ASSERT_EQ(bench.Reboot(), Status::Ok);
    ASSERT_EQ(bench.disk->Table().Count(), 2U);
    EXPECT_EQ(bench.disk->Table().At(0), first);
    EXPECT_EQ(bench.disk->Table().At(1), Partition('B', 512, 1023));
    EXPECT_EQ(bench.Count(1), 0x0102);
    EXPECT_EQ(bench.Count(32), 0x0304);

    bench.disk->Table().At(1).usedSlots = 99; // Not stored for a V3 file system.
    ASSERT_EQ(bench.disk->SaveOwnPartitionTable(), Status::Ok);
    Sector next = stored;
    next.header.bytes[3] = 0x35;
    EXPECT_EQ(bench.chip.Get(4), next);
}

// One sector a page makes page numbers and slot numbers the same, so the pages written are the
// slots in the order of their use.
template <class AnyBench>
std::vector<uint16_t> SlotsOfEightSaves()
{
    AnyBench bench(1);
    for (int save = 0; save < 8; ++save)
        EXPECT_EQ(bench.SaveChange(), Status::Ok);
    EXPECT_EQ(bench.chip.Get(bench.disk->CurrentCopy()).header.Sequence(), 9);
    return bench.chip.written;
}

TEST(Ring, SavesGoRoundInTheOrderOfTheLayout)
{
    // From slot 0 the steps alternate between 4 and 5, modulo 8. BenchV1 starts at slot 4 and
    // always steps by 5. Either way the eighth save is back at the start.
    EXPECT_THAT(SlotsOfEightSaves<Bench>(), ElementsAre(4, 1, 5, 2, 6, 3, 7, 0));
    EXPECT_THAT(SlotsOfEightSaves<BenchV1>(), ElementsAre(1, 6, 3, 0, 5, 2, 7, 4));
}

TEST(Ring, TheNewestIntactTableSectorIsLoaded)
{
    Bench bench(1);
    // The lambda keeps its own copy of slot 0, so the planted sectors differ only in their
    // numbers, even after slot 0 itself is overwritten.
    auto plant = [&, copy = bench.chip.Get(0)](unsigned slot, uint16_t sequence) mutable {
        copy.header.SetSequence(sequence);
        bench.chip.Set(slot, copy);
    };
    // Numbers wrap round, so 1 counts as newer than 0xFFFF. Slots 2 and 6 tie, and slot 2 is
    // expected to win.
    plant(0, 0xFFFF);
    plant(2, 1);
    plant(6, 1);
    plant(3, 2);
    // Slots 3 and 4 carry the highest number but must be refused, one for a flipped bit in its
    // last byte, the other for a changed header byte.
    bench.chip.bytes[3 * kSectorSize + 263] ^= 1;
    plant(4, 2);
    bench.chip.bytes[4 * kSectorSize + 1] = 4;

    ASSERT_EQ(bench.Reboot(), Status::Ok);
    EXPECT_EQ(bench.disk->CurrentCopy(), 2);
}

TEST(Ring, ASlotThatCannotBeReadFailsTheOpen)
{
    Bench bench(1);
    ASSERT_EQ(bench.SaveChange(), Status::Ok);
    ASSERT_EQ(bench.Reboot(), Status::Ok);
    // The count is taken before the loop because every further boot reads too. Each read fails
    // once in turn: an unread slot might hold the newest copy, so the open may not pass over it.
    for (unsigned read = 0, reads = bench.chip.reads; read < reads; ++read) {
        bench.chip.readFault = {.after = read, .count = 1};
        EXPECT_EQ(bench.Boot(), Status::TransferIncomplete) << read;
        EXPECT_FALSE(bench.chip.isOpen);
        EXPECT_EQ(bench.registry.DiskCount(), 0U);
    }
}

TEST(Ring, AnUnchangedSaveWritesNothingButMovesOn)
{
    Bench bench(1);
    ASSERT_EQ(bench.disk->SaveOwnPartitionTable(), Status::Ok);
    EXPECT_THAT(bench.chip.written, IsEmpty());
    ASSERT_EQ(bench.SaveChange(), Status::Ok);
    // The unchanged save used up slot 4 and number 2 without a write, so this one gets slot 1 and
    // number 3.
    EXPECT_THAT(bench.chip.written, ElementsAre(1));
    EXPECT_EQ(bench.chip.Get(1).header.Sequence(), 3);
}

TEST(Ring, AChangeBackToWhatAnOlderCopySaysIsSaved)
{
    Bench bench(1);
    // Nine saves fill all eight slots and reach slot 4 again. The tenth change restores flags that
    // older copies already hold. If one of those passed for the current state, the save would be
    // skipped and the reboot would find the ninth.
    for (int save = 0; save < 9; ++save)
        ASSERT_EQ(bench.SaveChange(), Status::Ok);
    ASSERT_EQ(bench.disk->SaveOwnPartitionTable(), Status::Ok);
    ASSERT_EQ(bench.SaveChange(), Status::Ok);
    ASSERT_EQ(bench.Reboot(), Status::Ok);
    EXPECT_EQ(bench.disk->Table().At(0).flags, 0x0E);
}

TEST(Ring, ATornSaveNeverTakesTheNewestCopyWithIt)
{
    for (const unsigned perPage : {1, 2, 4}) {
        // Unchanged saves move the ring on while the only copy stays in slot 0. After one of them
        // slot 1 is next, which shares page 0 with that copy when a page has two or four sectors,
        // so the torn write must not hit that page.
        for (int unchanged = 0; unchanged < 8; ++unchanged) {
            Bench bench(perPage);
            for (int save = 0; save < unchanged; ++save)
                ASSERT_EQ(bench.disk->SaveOwnPartitionTable(), Status::Ok);
            bench.chip.writeFault = Fault::Cut(0, Tear::Garbage);
            EXPECT_EQ(bench.SaveChange(), Status::DeviceLost);
            ASSERT_EQ(bench.Reboot(), Status::Ok);
            EXPECT_EQ(bench.disk->Table().Count(), 1U) << perPage << " " << unchanged;
        }
    }
}

TEST(Ring, AFailedSaveThatArrivedIsOverruledByTheNext)
{
    Bench bench(1);
    // The writes report failure although their data arrives. The next save therefore needs a
    // number above that of the copy it believes lost, or the reboot would load the wrong flags.
    bench.chip.writeFault = {.count = 3, .tear = Tear::Everything};
    EXPECT_EQ(bench.SaveChange(), Status::TransferIncomplete);
    EXPECT_EQ(bench.cache.CountDirty('E'), 0);
    EXPECT_EQ(bench.SaveChange(), Status::Ok);
    ASSERT_EQ(bench.Reboot(), Status::Ok);
    EXPECT_EQ(bench.disk->Table().At(0).flags, 0x0E);
}

TEST(Ring, ABadEntryEndsTheTableButNoSaveErasesWhatLiesBehindIt)
{
    // Entry 1 starts at payload byte 16. The first case flips a bit in its flags, the second puts
    // a second 'A' there.
    const std::pair<Status, void (*)(Sector&)> cases[] = {
        {Status::ChecksumMismatch, [](Sector& copy) { copy.payload[16 + 5] ^= 1; }},
        {Status::BadArgument, [](Sector& copy) { RingEntries::Set(RingLayout::V3, copy, 1, Partition('A', 60, 70)); }},
    };
    for (const auto& [status, damage] : cases) {
        Bench bench(1);
        ASSERT_EQ(bench.disk->SetPartitionTable(
                      TableOf({Partition('A', 8, 50), Partition('B', 60, 70), Partition('C', 80, 90)})),
                  Status::Ok);
        bench.EditCurrentCopy(damage);
        const Sector before = bench.chip.Get(bench.disk->CurrentCopy());
        ASSERT_EQ(bench.Reboot(), Status::Ok);
        EXPECT_EQ(bench.disk->Partitions().size(), 1U);
        PartitionTable table;
        // The reboot accepts the shortened table, but an explicit load names the reason.
        EXPECT_EQ(bench.disk->LoadPartitionTable(table), status);

        ASSERT_EQ(bench.SaveChange(), Status::Ok);
        const Sector after = bench.chip.Get(bench.disk->CurrentCopy());
        // These 48 bytes are entries 1 to 3, the bad one included.
        EXPECT_TRUE(std::equal(&before.payload[16], &before.payload[64], &after.payload[16]));

        ASSERT_EQ(bench.disk->SetPartitionTable(TableOf({Partition('D', 8, 20)})), Status::Ok) << "a new table does";
    }
}

// A load that cannot read a slot learns nothing of the ring: the next save still goes behind the newest copy, with a
// newer number, and leaves that copy's page alone.
TEST(Ring, ALoadThatCannotReadTheRingKeepsWhatWasKnownOfIt)
{
    for (const unsigned perPage : {1, 2, 4}) {
        SCOPED_TRACE(perPage);
        Bench bench(perPage);
        // The newest copy now has number 2, so a ring that started afresh at 1 would lose to it.
        ASSERT_EQ(bench.SaveChange(), Status::Ok);
        bench.chip.readFault = {.count = 1};
        PartitionTable table;
        ASSERT_EQ(bench.disk->LoadPartitionTable(table), Status::TransferIncomplete);

        bench.disk->Table().At(0).flags = 0x2E;
        ASSERT_EQ(bench.disk->SaveOwnPartitionTable(), Status::Ok);
        ASSERT_EQ(bench.Reboot(), Status::Ok);
        EXPECT_EQ(bench.disk->Table().At(0).flags, 0x2E);
    }
}

// A slot read through the cache, as a raw read of the flash does, reads what the last save put there.
TEST(Ring, ASaveLeavesNoOlderCopyInTheCache)
{
    // Two sectors a page make each slot share its page with another, and twelve saves go round the
    // ring more than once. Reading every slot before each save puts into the cache what that save
    // makes stale.
    Bench bench(2);
    for (int save = 0; save < 12; ++save) {
        for (uint16_t slot = 0; slot < kRingSlots; ++slot) {
            const HeldSector cached = bench.disk->GetSector(slot);
            ASSERT_TRUE(cached.HasBytes());
            ASSERT_EQ(*cached, bench.chip.Get(slot)) << "slot " << slot << " after save " << save;
        }
        ASSERT_EQ(bench.SaveChange(), Status::Ok);
    }
}

TEST(Ring, WearStateThatNoChipCanHaveDoesNoHarm)
{
    // 0x0101 has 1 as its low byte, so cutting it to eight bits would name a real area.
    for (const uint16_t area : std::array<uint16_t, 4>{0, 6, 33, 0x0101}) {
        Bench bench(1);
        bench.Fill(8, 255);
        bench.EditCurrentCopy([&](Sector& copy) {
            RingWear::SetRotatingArea(copy, area);
            // Area 1 has 248 pages, so this offset counts as 1: page 254 is read from 255, and
            // page 255 wraps round to 8.
            RingWear::SetRotationOffsets(copy, {0, 248 * 264 + 1});
            RingWear::SetCounters(RingLayout::V3, copy, {0, 0, 0xFFFF, 0, 0, 0, 0xFFFF});
        });
        ASSERT_EQ(bench.Reboot(), Status::Ok);
        bench.registry.SetMaintenance(true, true);
        EXPECT_THAT(bench.chip.written, IsEmpty());
        EXPECT_EQ(bench.Read(254), bench.Marked(255));
        EXPECT_EQ(bench.Read(255), bench.Marked(8));
    }
}

} // namespace
} // namespace DiskTests
