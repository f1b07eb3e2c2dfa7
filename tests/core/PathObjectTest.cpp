/*
 * Exercises files and directories through their public objects on a small mounted volume: relative
 * paths, open modes, seeking, creating, listing and swapping. Each test starts from the same tree,
 * `dir` with the directory `sub` and the ten-byte file `file`, and many expected positions and
 * sizes come from those ten bytes. Tests that need a failure make the flash fail at a chosen
 * transfer, then heal it and compare what the object reports with what is stored. Temporary
 * objects close at the end of their statement, and several checks depend on that to release a
 * lock.
 */
#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

class PathObject : public testing::Test {
protected:
    void SetUp() override
    {
        // The parent has to come first, since a directory is created only inside an existing one.
        for (const char* directory : {"EA:dir", "EA:dir/sub"})
            ASSERT_EQ(MakeDirectory(directory), Status::Ok);
        ASSERT_EQ(WriteFile("EA:dir/file", "0123456789"), Status::Ok);
    }

    TestVolume volume{{.pages = 300}};
    CKDOS& registry = CKDOS::Instance();
};

TEST_F(PathObject, ARelativePathStartsAtTheCurrentDirectory)
{
    // Right after mounting, the root of EA is the current directory.
    EXPECT_EQ(CKFile("x").GetFullPath(), "EA:x");
    ASSERT_EQ(CKDirectory::ChangeDirectory("dir/sub"), Status::Ok);
    EXPECT_EQ(CKDirectory(".").GetFullPath(), "EA:dir/sub");
    // `a` does not exist. The path is resolved as text, without looking at the disk. One step too
    // many towards the root, as in the next line, simply stays there.
    EXPECT_EQ(CKFile("a/../bc").GetFullPath(), "EA:dir/sub/bc");
    EXPECT_EQ(CKFile("../../../x").GetFullPath(), "EA:x");
    EXPECT_EQ(*ReadFile("../file"), "0123456789");
}

TEST_F(PathObject, ThePathFromTheCurrentDirectoryCountsWholeNames)
{
    ASSERT_EQ(registry.ChangeDirectory("EA:dir/sub"), Status::Ok);
    // `sub2` begins with `sub` but is another directory, so the comparison must not stop in the
    // middle of a name. A path on another partition or disk cannot be reached by steps upwards and
    // is given in full.
    const struct {
        const char* full;
        const char* directory;
        const char* path;
    } cases[] = {
        {"EA:dir/sub/x", ".", "x"},
        {"EA:dir/sub/a/b/x", "a/b", "a/b/x"},
        {"EA:dir/sub", "..", "."},
        {"EA:x", "../..", "../../x"},
        {"EA:dir/sub2/x", "../sub2", "../sub2/x"},
        {"EB:dir/sub/x", "EB:dir/sub", "EB:dir/sub/x"},
        {"FA:x", "FA:", "FA:x"},
    };
    for (const auto& each : cases) {
        CKFile file(each.full);
        EXPECT_EQ(file.GetRelativeDirectory(), each.directory) << each.full;
        EXPECT_EQ(file.GetRelativePath(), each.path) << each.full;
    }
    ASSERT_EQ(registry.CloseCurrentDirectory(), Status::Ok);
    EXPECT_EQ(CKFile("EA:x").GetRelativePath(), std::nullopt);
}

TEST_F(PathObject, ARefusedChangeOfDirectoryKeepsTheCurrentOne)
{
    ASSERT_EQ(registry.ChangeDirectory("EA:dir"), Status::Ok);
    EXPECT_EQ(registry.ChangeDirectory(nullptr), Status::BadArgument);
    // A file, a missing entry, a path below a file and unknown partitions or disks all give the
    // same status.
    for (const char* path : {"file", "missing", "file/below", "EB:", "FA:"})
        EXPECT_EQ(registry.ChangeDirectory(path), Status::NotADirectory) << path;
    EXPECT_EQ(CKDirectory::GetCurrentDirectory(), "EA:dir");

    EXPECT_EQ(registry.CloseCurrentDirectory(), Status::Ok);
    EXPECT_EQ(registry.CloseCurrentDirectory(), Status::NotFound);
    EXPECT_EQ(registry.CurrentDirectoryName(), std::nullopt);
    // The one opening left does not belong to the current directory. A refused change that forgot
    // to close what it had opened would raise this number.
    EXPECT_EQ(volume.Partition().Root()->openCount, 1);
}

TEST_F(PathObject, AnUnreadableEntryIsNotReportedAsMissing)
{
    EXPECT_EQ(Remove("EA:dir/missing"), Status::NotFound);
    // The order matters: the flush brings the tree to the flash, and dropping the cached sectors
    // makes the next access read the flash again. Otherwise the changed bits would not be seen.
    ASSERT_EQ(volume.Disk().Flush(), Status::Ok);
    volume.Disk().DropCachedSectors();
    // One bit is flipped in each sector, so whichever sector the search reads first is damaged.
    for (unsigned sector = 0; sector < volume.Partition().SectorCount(); ++sector)
        volume.RawBytes(sector)[100] ^= 1;

    EXPECT_PRED1(IsDamage, Remove("EA:dir/file"));
    EXPECT_PRED1(IsDamage, registry.ChangeDirectory("EA:dir"));
}

TEST_F(PathObject, TheOpenModeDecidesPositionLockAndCreation)
{
    // The bit of value 2 decides about writing, and with it about the lock and about creating a
    // missing file. The bit of value 4 moves the position to the end only together with it: mode 4
    // starts at 0, mode 6 at 10.
    const struct {
        uint8_t mode;
        uint32_t position;
        bool writes;
    } cases[] = {{0, 0, false}, {1, 0, false}, {2, 0, true}, {3, 0, true}, {4, 0, false}, {6, 10, true}};
    for (const auto& each : cases) {
        SCOPED_TRACE(int{each.mode});
        CKFile file("EA:dir/file");
        ASSERT_EQ(file.Open(each.mode), Status::Ok);
        EXPECT_EQ(file.Open(each.mode), Status::Exists);
        EXPECT_EQ(file.GetPosition(), each.position);

        CKFile other("EA:dir/file");
        // The size can be asked for even while a writer holds the file, but Exists then answers
        // false, without leaving an error. False therefore does not prove that the file is
        // missing.
        EXPECT_EQ(other.GetSize(), 10U);
        EXPECT_EQ(other.Exists(), !each.writes);
        EXPECT_EQ(other.GetLastError(), Status::Ok);
        EXPECT_EQ(other.Open(CKFile::kRead), each.writes ? Status::Busy : Status::Ok);
        EXPECT_EQ(file.Remove(), Status::Busy);

        // The temporary object closes at once, so the removal below finds the new file free.
        EXPECT_EQ(CKFile("EA:new").Open(each.mode), each.writes ? Status::Ok : Status::NotFound);
        EXPECT_EQ(Remove("EA:new"), each.writes ? Status::Ok : Status::NotFound);
    }
}

TEST_F(PathObject, OpeningToAppendEndsAtTheEndOrFails)
{
    constexpr uint32_t kSize = 26000; // Its index takes a second sector, which only the seek reads.
    ASSERT_EQ(WriteFile("EA:log", Pattern(kSize)), Status::Ok);
    bool struck = true;
    // Fails the first transfer of the opening, then the second, and so on, until an opening
    // finishes before the chosen transfer is reached. In this way each transfer it makes has
    // failed once.
    for (unsigned transfer = 1; struck; ++transfer) {
        volume.Flash().Heal();
        ASSERT_EQ(volume.Remount(), Status::Ok);
        // With sectors still in the cache the opening would make fewer transfers, and some of its
        // reads would go untested.
        volume.Disk().DropCachedSectors();
        volume.Flash().FailTransfer(transfer, RecordingFlash::Failure::ForGood);
        CKFile file("EA:log");
        const Status status = file.Open(CKFile::kWrite | CKFile::kAppend);
        struck = volume.Flash().HasFailed();
        EXPECT_EQ(status, struck ? Status::DeviceLost : Status::Ok) << transfer;
        EXPECT_EQ(file.GetPosition() == kSize, !struck) << transfer;
    }
}

TEST_F(PathObject, ARefusedSeekLeavesThePosition)
{
    CKFile file("EA:dir/file");
    ASSERT_EQ(file.Open(CKFile::kRead), Status::Ok);
    EXPECT_EQ(file.Seek(3, SeekOrigin::End), Status::Ok);
    EXPECT_EQ(file.Seek(11, SeekOrigin::End), Status::BeyondEnd);
    // The position is 7 after the first seek, and 7 - 8 would lie before the start. Reading "789"
    // afterwards proves that neither refusal moved it.
    EXPECT_EQ(file.Seek(-8, SeekOrigin::Current), Status::BadArgument);
    EXPECT_FALSE(file.IsEndOfFile());
    EXPECT_EQ(*Read(file, 3), "789");
    EXPECT_TRUE(file.IsEndOfFile());
}

// A change that fails after its commit was requested has happened all the same.
TEST_F(PathObject, PositionAndEndFollowWhatAFailedChangeLeft)
{
    ASSERT_EQ(volume.Remount(), Status::Ok);
    // Taken after the remount, so that each round begins with the same stored tree.
    const FlashBytes start = volume.Flash().Bytes();
    for (const bool grows : {true, false}) {
        unsigned happenedAllTheSame = 0;
        for (unsigned n = 0; !HasFailure(); ++n) {
            SCOPED_TRACE(testing::Message() << (grows ? "append, " : "truncation, ") << n);
            ASSERT_EQ(volume.Restore(start), Status::Ok);
            CKFile file("EA:dir/file");
            ASSERT_EQ(file.Open(CKFile::kWrite | CKFile::kAppend), Status::Ok);
            // Three rounds share one failing transfer: n = 0, 1 and 2 fail the first, n = 3, 4 and
            // 5 the second. The loop ends once the change succeeds because the fault comes too
            // late to touch it.
            volume.Flash().FailTransfer(n / 3 + 1);
            const Status status = grows ? Write(file, "more") : file.Truncate(4);
            // Healed before the questions, since answering them may need the flash.
            volume.Flash().Heal();
            if (status == Status::Ok)
                break;

            // Each of the three takes its turn at being asked first.
            if (n % 3 == 0) {
                EXPECT_EQ(file.Seek(0, SeekOrigin::Current), Status::Ok);
            }
            // Must run before GetPosition. In the second round of three, IsEndOfFile is the first
            // call after the failure and cannot profit from what another call has put right.
            const std::optional<bool> atEnd = n % 3 == 1 ? std::optional(file.IsEndOfFile()) : std::nullopt;
            const uint32_t position = file.GetPosition();
            const uint32_t size = file.GetSize();
            // A failed append leaves 10 or 14 bytes and the position at 10, which is the end only
            // if the size is 10. A failed truncation leaves 10 or 4 bytes, with the position at
            // the end either way.
            EXPECT_EQ(position, std::min(size, 10U));
            EXPECT_EQ(atEnd.value_or(file.IsEndOfFile()), size <= 10);
            happenedAllTheSame += size != 10 ? 1 : 0;
        }
        // Without a single failure after the commit, the loop would have tested only changes that
        // left no trace.
        EXPECT_GT(happenedAllTheSame, 0U);
    }
}

TEST_F(PathObject, AFileThatOutlivesItsDiskCountsAsClosed)
{
    CKFile file("EA:dir/file");
    ASSERT_EQ(file.Open(CKFile::kWrite), Status::Ok);
    // Connecting again while the file is open takes the old disk away from under it.
    ASSERT_EQ(volume.Connect(), Status::Ok);
    ASSERT_EQ(volume.Mount(), Status::Ok);

    // The list is evaluated from left to right, so Close comes last and finds nothing left to
    // close. The same object can then be opened anew.
    for (const Status status :
         {Read(file, 1).Error(), Write(file, "x"), file.Seek(0, SeekOrigin::Start), file.Truncate(0), file.Close()})
        EXPECT_EQ(status, Status::NotFound);
    EXPECT_EQ(file.Open(CKFile::kWrite), Status::Ok);
}

TEST_F(PathObject, CreatingLeavesTheNewEntryOpenAndNeverReplacesOne)
{
    EXPECT_EQ(CKFile("EA:dir/file").Create(), Status::Exists);
    EXPECT_EQ(MakeDirectory("EA:dir/file"), Status::Exists);
    EXPECT_EQ(MakeDirectory("EB:dir"), Status::NotFound);

    CKFile file("EA:new");
    ASSERT_EQ(file.Create(), Status::Ok);
    EXPECT_EQ(Write(file, "fresh"), Status::Ok);
    EXPECT_NE(CKFile("EA:new").Create(), Status::Ok); // Held, so it cannot be probed.
    EXPECT_EQ(file.Close(), Status::Ok);

    CKDirectory directory("EA:made");
    ASSERT_EQ(directory.Create(), Status::Ok);
    EXPECT_EQ(directory.Close(), Status::Ok);
    // A second Close of a directory is refused, unlike that of a bare descriptor, which succeeds.
    EXPECT_EQ(directory.Close(), Status::Busy);
    const FileTree expected{
        {"EA:dir/", ""}, {"EA:dir/sub/", ""}, {"EA:dir/file", "0123456789"}, {"EA:new", "fresh"}, {"EA:made/", ""}};
    EXPECT_EQ(Tree(), expected);
}

TEST_F(PathObject, AListingStartsAgainAfterItsEndAndRefusesAFile)
{
    EntryInfo first;
    EntryInfo next;
    CKDirectory directory("EA:dir");
    ASSERT_EQ(directory.ReadFirstEntry(first), Status::Ok);
    EXPECT_EQ(directory.ReadNextEntry(next), Status::Ok);
    // `dir` has two entries, so the third read reports the end. The read after that begins again
    // with the first entry.
    EXPECT_EQ(directory.ReadNextEntry(next), Status::NotFound);
    EXPECT_EQ(directory.ReadNextEntry(next), Status::Ok);
    EXPECT_EQ(next.Name(), first.Name());

    ASSERT_EQ(directory.SetPath("EA:dir/file"), Status::Ok);
    EXPECT_EQ(directory.ReadFirstEntry(first), Status::NotADirectory);
    // The refused listing has left the object open on the file, so a second attempt finds it open
    // already, and it still has to be closed.
    EXPECT_EQ(directory.ReadFirstEntry(first), Status::Exists);
    EXPECT_EQ(directory.Close(), Status::Ok);
}

TEST_F(PathObject, AnEmptyNameDoesNotSwapTheDirectoryItself)
{
    const FileTree before = Tree();
    // An empty name could resolve to `dir` itself, and `../dir` names it as well; accepting the
    // pair would mean swapping the directory with itself.
    EXPECT_EQ(CKDirectory("EA:dir").SwapEntries("", "../dir"), Status::BadArgument);
    EXPECT_EQ(CKDirectory("EA:dir").SwapEntries("file", nullptr), Status::BadArgument);
    EXPECT_EQ(Tree(), before);
}

} // namespace
} // namespace KOS::Testing
