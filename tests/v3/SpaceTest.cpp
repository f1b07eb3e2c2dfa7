/*
 * Checks how a volume behaves as free sectors run out and come back. One helper uses up space by
 * writing real files, the other only shortens the free list, so that a change starts and meets the
 * shortage midway. Each test builds its own volume, so none depends on another's leftovers.
 */
#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

// Writes the largest file that is accepted, and answers its size.
size_t WriteLargest(TestVolume& volume, const std::string& path)
{
    const std::string bytes = Pattern(volume.Partition().FreeSectors() * size_t{kPayloadSize});
    // The size stays a multiple of the payload, so it reaches 0 exactly and cannot wrap: three
    // free sectors give tries of three, two and one payloads.
    for (size_t size = bytes.size(); size > 0; size -= kPayloadSize) {
        if (const Status status = WriteFile(path, std::string_view(bytes).substr(0, size)); status != Status::NoSpace) {
            EXPECT_EQ(status, Status::Ok);
            return size;
        }
    }
    return 0;
}

// The counts stay as they are, so the estimates still let an operation begin.
void CutFreeListToOneSector(TestVolume& volume)
{
    ListEnds& free = volume.Partition().Descriptor().freeList;
    free.head = free.tail;
}

TEST(V3Space, FullPartitionCanBeEmptiedAndThenTakesTheLargestFileAgain)
{
    TestVolume volume({.sectorsPerPage = 4, .pages = 2047});
    const size_t largest = WriteLargest(volume, "EA:0");
    EXPECT_GT(largest, 1000000U);
    // Ends when not even one payload is accepted; a few sectors may still be free then.
    for (unsigned file = 1; WriteLargest(volume, "EA:" + std::to_string(file)) != 0;)
        ++file;
    ASSERT_LT(volume.Partition().FreeSectors(), 100);

    const Result<std::vector<std::string>> names = List("EA:");
    for (const std::string& name : *names)
        ASSERT_EQ(Remove("EA:" + name), Status::Ok);
    EXPECT_EQ(WriteFile("EA:again", Pattern(largest)), Status::Ok);
    ASSERT_EQ(volume.Remount(), Status::Ok);
    EXPECT_TRUE(*ReadFile("EA:again") == Pattern(largest));
    EXPECT_TRUE(volume.Audit());
}

TEST(V3Space, SmallClustersStillShareSectorsAfterARemoval)
{
    TestVolume volume({.sectorsPerPage = 2, .pages = 1500, .clusterSize = 32});
    const uint16_t fresh = volume.Partition().FreeSectors();
    ASSERT_EQ(WriteFile("EA:old", Pattern(40000)), Status::Ok);
    ASSERT_EQ(Remove("EA:old"), Status::Ok);
    // The count must be back at its start, or the difference below would include leftovers of the
    // old file.
    EXPECT_EQ(volume.Partition().FreeSectors(), fresh);

    // 16 sectors of data, and 11 index entries.
    ASSERT_EQ(WriteFile("EA:new", Pattern(4096)), Status::Ok);
    EXPECT_EQ(fresh - volume.Partition().FreeSectors(), 16 + 2);
    EXPECT_TRUE(volume.Audit());
}

TEST(V3Space, ChangeThatBorrowsTheLastFreeSectorLeavesTheRootsLinksAlone)
{
    TestVolume volume;
    for (unsigned entry = 0; entry < 9; ++entry)
        ASSERT_EQ(WriteFile("EA:" + std::to_string(entry), ""), Status::Ok);
    const SlotAddress previous = volume.LogicalSector(0)->header.PrevLink();
    // Without a real link here, the comparison at the end would prove little.
    ASSERT_NE(previous, kNoLink);

    CutFreeListToOneSector(volume);
    EXPECT_EQ(CKFile("EA:8").Rename("last"), Status::Ok);
    EXPECT_EQ(volume.LogicalSector(0)->header.PrevLink(), previous);
}

TEST(V3Space, WriteThatRunsOutOfSectorsSaysSoAndChangesNothing)
{
    TestVolume volume;
    ASSERT_EQ(WriteFile("EA:log", Pattern(256)), Status::Ok);
    CutFreeListToOneSector(volume);
    // 2000 bytes from offset 256 need eight sectors of 256, and the list holds one.
    EXPECT_EQ(WriteFile("EA:log", Pattern(2000, 2), 256), Status::NoSpace);
    // Comparing the whole file catches a changed length too.
    EXPECT_TRUE(*ReadFile("EA:log") == Pattern(256));
    EXPECT_TRUE(volume.Audit());
}

} // namespace
} // namespace KOS::Testing
