#include "tests/disk/Bench.h"

namespace DiskTests {
namespace {

TEST(PartitionTable, AdmitsFourPartitionsThatKeepApart)
{
    PartitionTable table = TableOf({Partition('A', 20, 10)});
    EXPECT_EQ(table.At(0), Partition('A', 10, 20));
    for (const PartitionDescriptor& refused : {Partition('B', 7, 9), Partition('B', 9, 7), Partition('B', 8, 10),
                                               Partition('B', 20, 30), Partition('A', 30, 40)})
        EXPECT_FALSE(table.Add(refused)) << refused.firstPage << ".." << refused.lastPage;

    EXPECT_TRUE(table.Add(Partition('B', 8, 9)) && table.Add(Partition('C', 21, 30)) &&
                table.Add(Partition('D', 31, 40)));
    EXPECT_FALSE(table.Add(Partition('E', 50, 60)));
    EXPECT_EQ(table.Remove(table.Find(0x4500 + 'B'))->firstPage, 8);
    EXPECT_EQ(table.Remove(table.Find('B')), nullptr);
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
    EXPECT_EQ(disk->EndOfPartitions(), 308U) << "of the last position, not the highest";
    EXPECT_EQ(disk->SetPartitionTable(TableOf({Partition('A', 8, 2048)})), Status::BadArgument);
    EXPECT_EQ(disk->SetPartitionTable(TableOf({Partition('A', 20, 30), Partition('B', 8, 40)})), Status::BadArgument);
    ASSERT_EQ(Mount('A'), Status::Ok);
    EXPECT_EQ(disk->SetPartitionTable(TableOf({Partition('A', 8, 2047)})), Status::Busy);
}

TEST_F(Partitions, TheFlagsDecideHowAPartitionMounts)
{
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
        EXPECT_EQ(disk->OpenPartition('A', mode), status == Status::Ok ? Status::NotFound : status) << flags;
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
    ASSERT_EQ(disk->GetSector(2000).Error(), Status::DeviceLost);
    EXPECT_EQ(registry.ClosePartition('E' << 8 | 'A'), Status::Ok);
    EXPECT_EQ(registry.ClosePartition('E' << 8 | 'B'), Status::Ok);
    EXPECT_FALSE(disk->HasOpenPartition());
}

TEST_F(Partitions, OneThatReachesBeyondTheChipIsNeitherTouchedNorForgotten)
{
    const PartitionDescriptor beyond = Partition('A', 1900, 2199);
    EditCurrentCopy([&](Sector& copy) { RingEntries::Set(RingLayout::V3, copy, 0, beyond); });
    ASSERT_EQ(Reboot(), Status::Ok);

    EXPECT_EQ(Mount('A'), Status::NotFound);
    EXPECT_EQ(disk->FindPartition('A')->Format(), Status::NotFound);
    EXPECT_THAT(chip.written, testing::IsEmpty());
    EXPECT_EQ(disk->FindPartition('B')->Format(), Status::Ok);
    ASSERT_EQ(Reboot(), Status::Ok);
    EXPECT_EQ(disk->Table().At(0), beyond);
}

} // namespace
} // namespace DiskTests
