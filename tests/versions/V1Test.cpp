/*
 * Drives the V1 driver through the cases where its lists and slots are easily lost: sectors that
 * fill and empty, a full partition, truncation, bad sectors and a create that fails halfway. Audit
 * is asked after changes to show that the bookkeeping still agrees. Faults come from damaged flash
 * or, where the cache would hide them, from a driver whose own read function fails.
 */
#include "filesystem/drivers/v1/CKFileSystemDataFlashV1.h"
#include "tests/versions/Damage.h"

namespace KOS::Testing {
namespace {

// Sector 0 passes through every position of the list, where a link of 0 names it and does not mean "none".
TEST(V1, DirectoryListSurvivesSectorsFillingAndEmptying)
{
    // With eight entries to a sector, 40 files and the root entry need at least six directory
    // sectors.
    constexpr unsigned kFiles = 40;
    TestVolume volume({.version = Version::V1, .pages = 16});
    for (unsigned file = 0; file < kFiles; ++file) {
        ASSERT_EQ(WriteFile("EA:" + std::to_string(file), ""), Status::Ok);
        ASSERT_TRUE(volume.Audit()) << "after create " << file;
    }
    for (unsigned step = 0; step < kFiles; ++step) {
        // 7 and 40 share no factor, so each file is removed exactly once, in the order 20, 27, 34,
        // 1, 8 and so on. Sectors thus empty in a mixed order.
        ASSERT_EQ(Remove("EA:" + std::to_string((step * 7 + 20) % kFiles)), Status::Ok);
        ASSERT_TRUE(volume.Audit()) << "after removal " << step;
    }
    // One sector of eight slots is left, as after formatting.
    EXPECT_EQ(volume.Partition().Descriptor().usedSlots, 8);
}

TEST(V1, WriteThatRunsOutOfSpaceLeaksNothing)
{
    // An index entry holds 12 clusters and an index sector 8 entries, so one index sector serves
    // 96 clusters. With 99 sectors, the directory, the index and 96 clusters take 98. The one left
    // cannot be both the second index sector and the 97th cluster.
    const struct {
        const char* what;
        unsigned sectors;
        unsigned clustersThatFit;
    } cases[] = {
        {"room for the first index entry but not for its cluster", 2, 0},
        {"room for the 97th cluster but not for a second index sector", 99, 96},
    };
    for (const auto& [what, sectors, clustersThatFit] : cases) {
        SCOPED_TRACE(what);
        TestVolume volume({.version = Version::V1, .pages = sectors});
        const std::string bytes = Pattern((clustersThatFit + 1) * 256);

        EXPECT_EQ(WriteFile("EA:file", bytes), Status::NoSpace);

        EXPECT_TRUE(Tree() == (FileTree{{"EA:file", bytes.substr(0, clustersThatFit * 256)}}));
        EXPECT_TRUE(volume.Audit());
        // In the small case this is the index sector, which has to be given back when no cluster
        // can be had for it.
        EXPECT_EQ(volume.Partition().FreeSectors(), 1);
    }
}

// Sector 1 takes the file's two index entries, and sectors 2 to 14 its clusters.
TEST(V1, FreedIndexEntriesKeepTheirLinksOnlyWhenTheFileIsEmptied)
{
    for (const uint32_t size : {0U, 1U}) {
        SCOPED_TRACE(size);
        TestVolume volume({.version = Version::V1, .pages = 16});
        ASSERT_EQ(WriteFile("EA:file", Pattern(13 * 256)), Status::Ok);

        ASSERT_EQ(TruncateFile("EA:file", size), Status::Ok);

        ASSERT_EQ(volume.Remount(), Status::Ok);
        Sector index = volume.RawSector(1);
        const IndexEntry first(SlotArray::Slot(index, 0));
        EXPECT_EQ(first.Next(), size == 0 ? MakeSlotAddress(1, 1) : kNoLink);
        // Cluster 11 is the last of the first entry and lies in sector 2 + 11 = 13. Cluster 12
        // begins the second entry and lies in sector 14.
        EXPECT_EQ(first.GetCluster(11), size == 0 ? MakeSlotAddress(13) : kNoLink);
        EXPECT_EQ(SlotArray::GetCluster(index, 1, 0), size == 0 ? MakeSlotAddress(14) : kNoLink);
        EXPECT_TRUE(volume.Audit());
    }
}

// The same damage gives a different status in each operation. An unreadable index sector is
// Inconsistent to a read, ChecksumMismatch to an append and NoMemory to a truncation.
TEST(V1, EachOperationHasItsOwnStatusForABadSector)
{
    using Operation = std::function<Status(CKFile&)>;
    const Operation read = [](CKFile& file) { return Read(file, 512).Error(); };
    const Operation append = [](CKFile& file) { return Write(file, "more"); };
    const Operation truncate = [](CKFile& file) { return file.Truncate(1); };
    const Place index = EndOf(SectorType::Index, &ListEnds::head);
    const Damage retypeIndex = Edit(index, [](Sector& sector) { InitSector(sector, SectorType::Data, kNoLink, true); });
    const struct {
        const char* what;
        // Where the file stands before the operation. 512 is its end, so a write there needs a new
        // cluster.
        int32_t position;
        Damage damage;
        Operation operation;
        Status status;
    } cases[] = {
        {"read, data unreadable", 0, BreakChecksum(EndOf(SectorType::Data, &ListEnds::head)), read, Status::DeviceLost},
        {"read, index unreadable", 0, BreakChecksum(index), read, Status::Inconsistent},
        {"append, index unreadable", 512, BreakChecksum(index), append, Status::ChecksumMismatch},
        {"append, index of another type", 512, retypeIndex, append, Status::BadArgument},
        {"truncate, index unreadable", 512, BreakChecksum(index), truncate, Status::NoMemory},
        {"truncate, index of another type", 512, retypeIndex, truncate, Status::Inconsistent},
    };
    for (const auto& [what, position, damage, operation, status] : cases) {
        TestVolume volume({.version = Version::V1, .pages = 8});
        CKFile file("EA:file");
        ASSERT_EQ(file.Open(CKFile::kWrite), Status::Ok);
        ASSERT_EQ(Write(file, Pattern(512)), Status::Ok);
        ASSERT_EQ(file.Seek(position, SeekOrigin::Start), Status::Ok);
        // The file is open and written by now, so the operation under test is the first to meet
        // the damage.
        damage(volume);
        EXPECT_EQ(operation(file), status) << what;
    }
}

// A fault on the chip cannot hit the later steps of a create, whose sectors are all in the cache by then.
class DriverWithFailingRead : public CKFileSystemDataFlashV1 {
public:
    // Reads are counted from 1, so `failingRead` must be at least 1.
    explicit DriverWithFailingRead(unsigned failingRead) : failingRead_(failingRead) {}

    bool HasFailed() const { return reads_ >= failingRead_; }

private:
    HeldSector ReadLogicalSector(CKPartition& partition, uint16_t sector) override
    {
        // Just this one read fails. Later ones succeed, which lets the driver undo what it had
        // begun.
        if (++reads_ == failingRead_)
            return Status::DeviceLost;
        return ReadPhysical(partition, sector);
    }

    unsigned failingRead_;
    unsigned reads_ = 0;
};

TEST(V1, FailedCreateGivesItsSlotBack)
{
    // Each pass lets a later read fail on a new volume, until the create gets by with fewer reads
    // than that.
    for (unsigned read = 1;; ++read) {
        TestVolume volume({.version = Version::V1, .pages = 4});
        ASSERT_EQ(WriteFile("EA:first", ""), Status::Ok);
        DriverWithFailingRead driver(read);

        ObjectDescriptor* created = driver.CreateFile(volume.Partition(), "EA:second");
        if (!driver.HasFailed()) {
            EXPECT_TRUE(driver.Close(volume.Partition(), created));
            break;
        }
        EXPECT_EQ(driver.GetLastError(), Status::DeviceLost) << "read " << read;
        EXPECT_TRUE(volume.Audit()) << "read " << read;
    }
}

void ExpectChangesRefused(TestVolume& volume, Status refusal)
{
    {
        CKFile file("EA:file");
        ASSERT_EQ(file.Open(CKFile::kRead), Status::Ok);
        EXPECT_EQ(Write(file, "other"), refusal);
        EXPECT_EQ(file.Truncate(1), refusal);
    }
    ASSERT_EQ(volume.Remount(), Status::Ok);
    EXPECT_EQ(Tree(), (FileTree{{"EA:file", "measured"}}));
}

TEST(V1, WriteAndTruncateRespectTheMountAndTheAttributes)
{
    TestVolume volume({.version = Version::V1, .pages = 8});
    ASSERT_EQ(WriteFile("EA:file", "measured"), Status::Ok);

    ASSERT_EQ(volume.Remount(IKDOSDisk::kOpenReadOnly), Status::Ok);
    ExpectChangesRefused(volume, Status::ReadOnly);

    // ExpectChangesRefused has remounted without the read-only option, so the attributes can be
    // written here. They then have to refuse the changes on their own.
    ASSERT_EQ(CKFile("EA:file").SetAttributes(kAttributeRead), Status::Ok);
    ExpectChangesRefused(volume, Status::AccessDenied);
}

} // namespace
} // namespace KOS::Testing
