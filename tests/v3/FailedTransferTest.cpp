// Fails the first transfer of an operation, then the second, and so on, and each time carries on with the same mount.

#include "tests/v3/Interruption.h"
#include "tests/versions/Damage.h"

namespace KOS::Testing {
namespace {

using Failure = RecordingFlash::Failure;

struct Operation {
    const char* name;
    Status (*run)(CKFile& log); // The log is open, with its cursor at the end.
};

const Operation kOperations[] = {
    {"Append", [](CKFile& log) { return Write(log, Pattern(900, 5)); }},
    {"Overwrite",
     [](CKFile& log) {
         KOS_TRY(log.Seek(100, SeekOrigin::Start));
         return Write(log, Pattern(500, 5));
     }},
    {"Truncate", [](CKFile& log) { return log.Truncate(130); }},
    {"Create", [](CKFile&) { return MakeDirectory("EA:dir/new"); }},
    {"Rename", [](CKFile&) { return CKFile("EA:dir/a").Rename("c"); }},
    {"Swap", [](CKFile&) { return CKDirectory("EA:dir").SwapEntries("a", "b"); }},
    {"Remove", [](CKFile&) { return Remove("EA:dir/a"); }},
};

bool IsConsistent(TestVolume& volume)
{
    return volume.Partition().Descriptor().HasFlag(PartitionDescriptor::kConsistent);
}

class V3FailedTransfer : public testing::TestWithParam<std::tuple<Operation, Failure>> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(MakeDirectory("EA:dir"), Status::Ok);
        unsigned seed = 0;
        for (const char* path : {"EA:log", "EA:other", "EA:dir/a", "EA:dir/b"})
            ASSERT_EQ(WriteFile(path, Pattern(1000, ++seed)), Status::Ok);
        ASSERT_EQ(volume_.Remount(), Status::Ok);
        start_ = volume_.Flash().Bytes();
    }

    struct Run {
        Status status = Status::Ok;
        bool failed = false;
        FileTree tree;
    };

    // The operation with its n-th transfer failing, then two more changes through files that were open all along.
    Run RunAndCarryOn(Status (*operation)(CKFile&), unsigned n)
    {
        EXPECT_EQ(volume_.Restore(start_), Status::Ok);
        CKFile log("EA:log");
        CKFile other("EA:other");
        EXPECT_EQ(log.Open(CKFile::kWrite | CKFile::kAppend), Status::Ok);
        EXPECT_EQ(other.Open(CKFile::kWrite), Status::Ok);
        volume_.Disk().DropCachedSectors();

        Run run;
        volume_.Flash().FailTransfer(n, std::get<Failure>(GetParam()));
        run.status = operation(log);
        run.failed = volume_.Flash().HasFailed();
        volume_.Flash().Heal();

        // Each of the three takes its turn at being the first to meet what the failure left.
        if (n % 3 == 0) {
            EXPECT_EQ(other.Truncate(10), Status::Ok);
        }
        EXPECT_EQ(n % 3 == 1 ? log.Seek(static_cast<int32_t>(log.GetSize()), SeekOrigin::Start)
                             : log.Seek(0, SeekOrigin::End),
                  Status::Ok);
        EXPECT_EQ(Write(log, "tail"), Status::Ok);
        EXPECT_EQ(other.Truncate(10), Status::Ok);
        EXPECT_EQ(log.Close(), Status::Ok);
        EXPECT_EQ(other.Close(), Status::Ok);

        run.tree = Tree();
        EXPECT_TRUE(IsConsistent(volume_));
        EXPECT_TRUE(volume_.Audit(run.tree));
        EXPECT_EQ(volume_.Restore(FlashBytes(volume_.Flash().Bytes())), Status::Ok);
        EXPECT_TRUE(Tree() == run.tree) << "a power cut undid what was reported done";
        return run;
    }

    TestVolume volume_{{.pages = 80, .clusterSize = 64}};
    FlashBytes start_;
};

TEST_P(V3FailedTransfer, IsReportedAndDoesNotDamageWhatFollows)
{
    constexpr unsigned kNever = 1000000;
    const auto operation = std::get<Operation>(GetParam()).run;
    const FileTree without = RunAndCarryOn([](CKFile&) { return Status::Ok; }, kNever).tree;
    const FileTree with = RunAndCarryOn(operation, kNever).tree;
    ASSERT_TRUE(with != without);

    for (unsigned n = 1; !HasFailure(); ++n) {
        SCOPED_TRACE(testing::Message() << "transfer " << n);
        const Run run = RunAndCarryOn(operation, n);
        EXPECT_EQ(run.status, run.failed ? Status::DeviceLost : Status::Ok);
        EXPECT_TRUE(run.tree == with || (run.failed && run.tree == without));
        if (!run.failed)
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(, V3FailedTransfer,
                         testing::Combine(testing::ValuesIn(kOperations),
                                          testing::Values(Failure::Once, Failure::ForGood)),
                         [](const auto& test) {
                             return std::string(std::get<Operation>(test.param).name) +
                                    (std::get<Failure>(test.param) == Failure::Once ? "Once" : "UntilReplugged");
                         });

// The commit of a removal has reached the flash, and releasing the file's clusters then meets a sector that is not
// what the index says. The recovery after it releases what the tree does not reach instead, which needs no such
// sector: the entry is gone, and the answer says so.
TEST(V3DamagedCommit, ARemovalThatItsRecoveryCompletedAnswersMade)
{
    TestVolume volume({.pages = 80, .clusterSize = 64});
    ASSERT_EQ(MakeDirectory("EA:dir"), Status::Ok);
    ASSERT_EQ(WriteFile("EA:dir/a", Pattern(1000, 1)), Status::Ok);
    ASSERT_EQ(WriteFile("EA:dir/b", Pattern(1000, 2)), Status::Ok);
    const FileTree remaining{{"EA:dir/", ""}, {"EA:dir/b", Pattern(1000, 2)}};

    uint16_t place = 0;
    {
        CKFile file("EA:dir/a");
        ASSERT_EQ(file.Open(CKFile::kRead), Status::Ok);
        const SlotAddress entry = file.Descriptor()->address;
        const SlotAddress index = volume.LogicalSector(entry.Sector()).Entry(entry.Slot()).ChildLink();
        const SlotAddress cluster = volume.LogicalSector(index.Sector()).Index(index.Slot()).GetCluster(0);
        place = static_cast<uint16_t>(volume.LogicalSector(cluster.Sector()).Cached().sector -
                                      volume.Partition().FirstSector());
    }
    // Once the commit is requested, the sector of the first cluster reads as obsolete.
    bool changed = false;
    volume.Flash().afterWrite = [&] {
        if (changed || volume.RawSector(CurrentControl(volume)).header.State() != kCommit)
            return;
        volume.RawBytes(place)[1] = static_cast<uint8_t>((volume.RawBytes(place)[1] & ~7U) | 6U);
        volume.Disk().DropCachedSectors();
        changed = true;
    };

    // The directory stays open as the current one, and its size is what the recovery read.
    ASSERT_EQ(CKDirectory::ChangeDirectory("EA:dir"), Status::Ok);
    EXPECT_EQ(Remove("EA:dir/a"), Status::Ok);
    volume.Flash().afterWrite = nullptr;
    ASSERT_TRUE(changed);
    EXPECT_EQ(CKDirectory("EA:dir").GetSize(), kSlotSize);
    EXPECT_TRUE(Tree() == remaining);
    EXPECT_EQ(volume.Restore(FlashBytes(volume.Flash().Bytes())), Status::Ok);
    EXPECT_TRUE(Tree() == remaining);
    EXPECT_TRUE(volume.Audit(remaining));
}

class V3FailedMount : public testing::TestWithParam<uint8_t> {};

TEST_P(V3FailedMount, IsNotTakenForDamage)
{
    TestVolume volume({.sectorsPerPage = 2, .pages = 70});
    // Little is left free, which keeps the rebuilding of the free list short.
    for (unsigned file = 0; file < 12; ++file)
        ASSERT_EQ(WriteFile("EA:" + std::to_string(file), Pattern(2000, file)), Status::Ok);
    const Interruption write(volume, [] { return WriteFile("EA:0", "changed"); });
    const FlashBytes flash = write.WithCurrentState(GetParam());

    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "transfer " << n);
        volume.CutPower();
        volume.Flash().Bytes() = flash;
        ASSERT_EQ(volume.Connect(), Status::Ok);
        volume.Flash().FailTransfer(n);
        const Status status = volume.Mount();
        const bool failed = volume.Flash().HasFailed();
        volume.Flash().Heal();

        ASSERT_EQ(status, failed ? Status::DeviceLost : Status::Ok);
        ASSERT_TRUE(IsConsistent(volume));
        ASSERT_EQ(failed ? volume.Mount() : Status::Ok, Status::Ok);
        const FileTree& expected = GetParam() == kOpen ? write.before : write.after;
        ASSERT_TRUE(*ReadFile("EA:0") == expected.at("EA:0"));
        ASSERT_TRUE(volume.Audit(expected));
        if (!failed)
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(, V3FailedMount, testing::Values(kIdle, kOpen, kCommit),
                         [](const auto& test) { return "State" + std::to_string(test.param); });

} // namespace
} // namespace KOS::Testing
