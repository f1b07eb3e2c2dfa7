/*
 * Checks which page ranges, flags and ring contents the disk accepts for its partitions, first on
 * a bare table and then through a simulated chip. The fixture sets a table with A on pages 400 to
 * 699 and B on 8 to 307 and formats both, so each of its tests starts with two partitions that are
 * ready to mount but not mounted. Entries that need not be valid are put straight into a ring copy
 * and take effect at the Reboot that follows.
 */
#include "tests/disk/Bench.h"

namespace DiskTests {
namespace {

TEST(PartitionTable, AdmitsFourPartitionsThatKeepApart)
{
    PartitionTable table = TableOf({Partition('A', 20, 10)});
    EXPECT_EQ(table.At(0), Partition('A', 10, 20));
    // With A on 10 to 20, page 7 lies below the first page that B may take, pages 10 and 20 are
    // A's own ends, so sharing a single page is already an overlap, and the key A is taken.
    for (const PartitionDescriptor& refused : {Partition('B', 7, 9), Partition('B', 9, 7), Partition('B', 8, 10),
                                               Partition('B', 20, 30), Partition('A', 30, 40)})
        EXPECT_FALSE(table.Add(refused)) << refused.firstPage << ".." << refused.lastPage;

    // Ranges may touch: 8 to 9 ends right before A, and 21 follows A's last page. With A these
    // fill the four places, so E is refused although its pages are free.
    EXPECT_TRUE(table.Add(Partition('B', 8, 9)) && table.Add(Partition('C', 21, 30)) &&
                table.Add(Partition('D', 31, 40)));
    EXPECT_FALSE(table.Add(Partition('E', 50, 60)));
    // The lookup goes by the low byte, so a key with 0x45 above it still finds B.
    EXPECT_EQ(table.Remove(table.Find(0x4500 + 'B'))->firstPage, 8);
    EXPECT_EQ(table.Remove(table.Find('B')), nullptr);
    // The entries behind a removed one move down: C goes from position 2 to 1.
    EXPECT_EQ(table.At(1).key, 'C');
}

class Partitions : public testing::Test, protected Bench {
protected:
    Partitions() : Bench(1)
    {
        EXPECT_EQ(disk->SetPartitionTable(TableOf({Partition('A', 400, 699), Partition('B', 8, 307)})), Status::Ok);
        for (const auto& partition : disk->Partitions())
            EXPECT_EQ(partition->Format(), Status::Ok);
    }

    Status Mount(char key) { return disk->OpenPartition(key, IKDOSDisk::kOpenWritable); }
};

TEST_F(Partitions, ATableIsReplacedOnlyByAValidOneAndNotWhileInUse)
{
    // B holds the last position and ends at 307, which gives 308, although A reaches 699.
    EXPECT_EQ(disk->EndOfPartitions(), 308U) << "of the last position, not the highest";
    EXPECT_EQ(disk->SetPartitionTable(TableOf({Partition('A', 8, 2048)})), Status::BadArgument);
    EXPECT_EQ(disk->SetPartitionTable(TableOf({Partition('A', 20, 30), Partition('B', 8, 40)})), Status::BadArgument);
    ASSERT_EQ(Mount('A'), Status::Ok);
    // This table ends on the chip's last page, 2047, and is valid by itself, so the mounted A is
    // what refuses it.
    EXPECT_EQ(disk->SetPartitionTable(TableOf({Partition('A', 8, 2047)})), Status::Busy);
}

TEST_F(Partitions, TheFlagsDecideHowAPartitionMounts)
{
    // Taking 4 out of 0x0E gives NotFound. Taking out 8 or 2 refuses mode 2, as Inconsistent or
    // ReadOnly, but still lets mode 0 mount.
    const struct {
        uint16_t flags;
        uint8_t mode;
        Status status;
    } cases[] = {
        {0x0E, 2, Status::Ok},       {0x0A, 2, Status::NotFound}, {0x06, 2, Status::Inconsistent},
        {0x0C, 2, Status::ReadOnly}, {0x0C, 0, Status::Ok},       {0x06, 0, Status::Ok},
    };
    CKPartition& partition = *disk->FindPartition('A');
    for (const auto& [flags, mode, status] : cases) {
        partition.Descriptor().flags = flags;
        EXPECT_EQ(disk->OpenPartition('A', mode), status) << flags;
        EXPECT_EQ(partition.IsWritable(), status == Status::Ok && mode == 2) << flags;
        // Opening a mounted partition again answers NotFound, while a refused one gives the same
        // refusal each time.
        EXPECT_EQ(disk->OpenPartition('A', mode), status == Status::Ok ? Status::NotFound : status) << flags;
        // The close also leaves A unmounted for the next case.
        EXPECT_EQ(disk->ClosePartition('A'), status == Status::Ok ? Status::Ok : Status::NotFound) << flags;
    }
}

TEST_F(Partitions, OpenObjectsKeepPartitionsMountedUnlessTheDeviceIsLost)
{
    ASSERT_EQ(Mount('A'), Status::Ok);
    ASSERT_EQ(Mount('B'), Status::Ok);
    for (const char* root : {"EA:", "EB:"}) {
        CKPartition& partition = *disk->FindPartition(root[1]);
        ASSERT_NE(partition.Driver()->Open(partition, root, AccessMode::Read), nullptr);
        EXPECT_EQ(disk->ClosePartition(root[1]), Status::Busy);
    }

    chip.lost = true;
    // The loss has to show in a transfer before the closes below, which then succeed despite the
    // objects still open.
    ASSERT_EQ(disk->GetSector(2000).Error(), Status::DeviceLost);
    // The registry takes the disk letter in the high byte and the partition key in the low one.
    EXPECT_EQ(registry.ClosePartition('E' << 8 | 'A'), Status::Ok);
    EXPECT_EQ(registry.ClosePartition('E' << 8 | 'B'), Status::Ok);
    EXPECT_FALSE(disk->HasOpenPartition());
}

TEST_F(Partitions, OneThatReachesBeyondTheChipIsNeitherTouchedNorForgotten)
{
    const PartitionDescriptor beyond = Partition('A', 1900, 2199);
    // Pages 2048 to 2199 do not exist on this chip, and SetPartitionTable refuses such an entry,
    // so it is edited into the ring copy.
    EditCurrentCopy([&](Sector& copy) { RingEntries::Set(RingLayout::V3, copy, 0, beyond); });
    ASSERT_EQ(Reboot(), Status::Ok);

    EXPECT_EQ(Mount('A'), Status::NotFound);
    EXPECT_EQ(disk->FindPartition('A')->Format(), Status::NotFound);
    EXPECT_THAT(chip.written, testing::IsEmpty());
    EXPECT_EQ(disk->FindPartition('B')->Format(), Status::Ok);
    ASSERT_EQ(Reboot(), Status::Ok);
    // The entry must come through the work on B unchanged, not clipped to the chip or dropped.
    EXPECT_EQ(disk->Table().At(0), beyond);
}

// A partition that the table names but that cannot be mounted keeps the refusal, so that nothing takes it for one that
// mounted. Of two copies that share the newest sequence, the one in the lower slot is the table.
TEST_F(Partitions, OneThatCannotMountKeepsTheReason)
{
    const std::vector<uint8_t> formatted = chip.bytes;
    Sector newest;
    // The edit changes nothing here and serves to read the newest copy out.
    EditCurrentCopy([&](const Sector& copy) { newest = copy; });
    PartitionDescriptor unknown = Partition('A', 400, 699);
    unknown.typeId = 0x1234;
    const struct {
        const char* what;
        PartitionDescriptor entry;
        Status status;
        // Where the entry goes, in a copy of the next sequence, and where an intact copy of that sequence goes.
        std::optional<std::pair<uint8_t, uint8_t>> sharedSequence = std::nullopt;
    } cases[] = {
        {"as formatted", Partition('A', 400, 699), Status::Ok},
        {"first page past the last", Partition('A', 699, 400), Status::Ok},
        {"last page past the chip", Partition('A', 400, 2048), Status::NotFound},
        {"first page past the last and past the chip", Partition('A', 2100, 400), Status::NotFound},
        {"flags 0", Partition('A', 400, 699, 0), Status::NotFound},
        {"unknown type", unknown, Status::NotFound},
        {"flags 0 in the lower of two slots", Partition('A', 400, 699, 0), Status::NotFound, std::pair(2, 6)},
        {"flags 0 in the higher of two slots", Partition('A', 400, 699, 0), Status::Ok, std::pair(6, 2)},
    };
    for (const auto& [what, entry, status, sharedSequence] : cases) {
        SCOPED_TRACE(what);
        // Each case starts from the same flash, so no entry or sequence number of an earlier case
        // is left in the ring.
        chip.bytes = formatted;
        Sector changed = newest;
        RingEntries::Set(RingLayout::V3, changed, 0, entry);
        if (sharedSequence) {
            Sector intact = newest;
            // Both copies get the same next sequence, so both are newer than the rest of the ring
            // and the slot alone decides. With the changed copy in slot 2 and the intact one in 6,
            // A is refused; swapped, A mounts.
            for (Sector* copy : {&changed, &intact}) {
                copy->header.SetSequence(static_cast<uint16_t>(newest.header.Sequence() + 1));
                disk->StampChecksum(*copy);
            }
            chip.Set(sharedSequence->first, changed);
            chip.Set(sharedSequence->second, intact);
        } else {
            EditCurrentCopy([&](Sector& copy) { copy = changed; });
        }
        ASSERT_EQ(Reboot(), Status::Ok);

        const CKPartition& partition = *disk->FindPartition('A');
        EXPECT_EQ(Mount('A'), status);
        EXPECT_EQ(partition.GetLastError(), status);
        EXPECT_EQ(partition.IsMounted(), status == Status::Ok);
        // A's refusal must not keep its neighbour from mounting.
        EXPECT_EQ(Mount('B'), Status::Ok);
    }
}

} // namespace
} // namespace DiskTests
