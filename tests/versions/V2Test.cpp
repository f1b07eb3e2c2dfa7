/*
 * Fills, starves or damages V2 partitions on a test flash and checks that the driver either
 * completes a change or leaves no trace of it. A test builds a TestVolume, keeps a FileTree as the
 * model of what should be stored, and changes both side by side. Faults come from Damage
 * functions, a shortened free list or a failing transfer. Remount and Restore mount the flash
 * again, so that a later comparison depends on what was stored. The V2 tests mainly provoke
 * trouble after a mount, the V2Mount tests before one.
 */
#include "filesystem/drivers/v2/CKPartitionCheckerV2.h"
#include "tests/versions/Damage.h"

namespace KOS::Testing {
namespace {

// Appends to the files in turn, so that they share sectors. Ends after so many appends or when the partition is full.
FileTree AppendInTurn(unsigned files, unsigned bytes, unsigned appends)
{
    FileTree tree;
    for (unsigned append = 0; append < appends; ++append) {
        const std::string path = "EA:" + std::to_string(append % files);
        const std::string piece = Pattern(bytes, append);
        std::string& contents = tree[path];
        // The model's length is the offset of the write, so the piece lands right behind what the
        // file already holds.
        if (const Status status = WriteFile(path, piece, static_cast<uint32_t>(contents.size()));
            status != Status::Ok) {
            EXPECT_EQ(status, Status::NoSpace);
            break;
        }
        // The model grows after a successful write only. A piece refused for lack of space must
        // therefore be absent from the partition too.
        contents += piece;
    }
    return tree;
}

void ExpectSoundTree(TestVolume& volume, const FileTree& expected)
{
    // Both are EXPECT, so a tree that differs does not keep the audit from reporting as well.
    EXPECT_TRUE(Tree() == expected);
    EXPECT_TRUE(volume.Audit(expected));
}

TEST(V2, LogSectorStartedWhileAMapSectorMovesHarmsNoOtherFile)
{
    TestVolume volume({.version = Version::V2, .pages = 240, .clusterSize = 32});
    // 117 appends over three files give each 39 pieces, 9984 bytes. The truncation below keeps the
    // first piece of EA:0 and gives up 9728 bytes lying between those of the other two files.
    FileTree tree = AppendInTurn(3, 256, 117);

    ASSERT_EQ(TruncateFile("EA:0", 256), Status::Ok);

    tree["EA:0"].resize(256);
    ASSERT_EQ(volume.Remount(), Status::Ok);
    ExpectSoundTree(volume, tree);
}

TEST(V2, ChangesAfterARefusedCreateAreCommitted)
{
    TestVolume volume({.version = Version::V2});
    ASSERT_EQ(WriteFile("EA:file", "measured"), Status::Ok);

    // The parent directory does not exist, so the create is refused. The two changes after it must
    // not be caught up in whatever the refused one had begun.
    EXPECT_EQ(MakeDirectory("EA:missing/directory"), Status::NotFound);
    EXPECT_EQ(TruncateFile("EA:file", 7), Status::Ok);
    EXPECT_EQ(WriteFile("EA:next", "more"), Status::Ok);

    // Mounts from the bytes as they are on the flash now. A change that was reported as Ok but not
    // committed would be missing from the tree.
    ASSERT_EQ(volume.Restore(FlashBytes(volume.Flash().Bytes())), Status::Ok);
    ExpectSoundTree(volume, {{"EA:file", "measure"}, {"EA:next", "more"}});
}

TEST(V2, WriteThatFailsHalfWayIsRolledBackAtOnce)
{
    TestVolume volume({.version = Version::V2});
    FileTree tree = Populate();
    CutFreeList(volume, 10);

    // Ten sectors of 264 bytes hold at most 2640 bytes, so a write of 5000 must run out of space.
    EXPECT_EQ(WriteFile("EA:f0", Pattern(5000, 99)), Status::NoSpace);

    // Looked at before any remount, because the failed write itself has to roll back. After a
    // mount, idle states could be the work of the mount's recovery.
    EXPECT_EQ(volume.RawSector(CurrentControl(volume)).header.State(), kControlIdle);
    EXPECT_EQ(volume.RawSector(OtherControl(volume)).header.State(), kControlIdle);
    ExpectSoundTree(volume, tree);
    // The assignment puts the new file into the model and passes the same text to the write. It
    // shows that the partition still takes changes after the roll-back.
    EXPECT_EQ(WriteFile("EA:next", tree["EA:next"] = "more"), Status::Ok);
    ASSERT_EQ(volume.Remount(), Status::Ok);
    ExpectSoundTree(volume, tree);
}

// The overwrite borrows five sectors: for the data, the entry, the log, the control sector and the map.
TEST(V2, TransactionNeverTakesTheLastFreeSector)
{
    // With five free sectors the transaction would use up the last one and is refused. With six,
    // one remains and it succeeds.
    for (const auto& [freeSectors, status] : {std::pair{5U, Status::NoSpace}, {6U, Status::Ok}}) {
        SCOPED_TRACE(freeSectors);
        TestVolume volume({.version = Version::V2, .pages = 100});
        FileTree tree = Populate();
        CutFreeList(volume, freeSectors);

        EXPECT_EQ(WriteFile("EA:f0", "new"), status);

        // The write starts at offset 0 and does not shorten the file: three bytes change and the
        // rest stays. After a refusal the model is left as it was.
        if (status == Status::Ok)
            tree["EA:f0"].replace(0, 3, "new");
        EXPECT_TRUE(Tree() == tree);
        // The cast relies on the volume having been created with Version::V2.
        EXPECT_EQ(static_cast<CKPartitionCheckerV2&>(volume.Checker()).CheckListsOnly(&volume.Partition()),
                  CheckCode::Consistent);
    }
}

// Each cluster freed costs a copy of a sector that other files still use.
TEST(V2, FullFragmentedPartitionCanBeEmptied)
{
    // Files times cluster size is 256 in each case (8 * 32, 4 * 64, 2 * 128), so one round of
    // appends writes 256 bytes, a cluster for each file.
    for (const auto& [clusterSize, files] : {std::pair{32U, 8U}, {64U, 4U}, {128U, 2U}}) {
        SCOPED_TRACE(clusterSize);
        TestVolume volume({.version = Version::V2, .pages = 70, .clusterSize = clusterSize});
        // The count is an upper bound: even at 32 bytes, 560 appends ask for 17920 bytes, which is
        // 256 for every one of the 70 pages. The space ends first.
        FileTree tree = AppendInTurn(files, clusterSize, 70 * 8);
        // Proves that the partition is full for the driver: not even one byte can be overwritten.
        // The removals below must succeed from this state.
        ASSERT_EQ(WriteFile("EA:0", "x"), Status::NoSpace);

        while (!tree.empty()) {
            ASSERT_EQ(Remove(tree.begin()->first), Status::Ok) << tree.begin()->first;
            tree.erase(tree.begin());
            ExpectSoundTree(volume, tree);
        }
    }
}

TEST(V2, EachSectorThatGoesBadAfterTheMountHasItsStatus)
{
    using Operation = std::function<Status(CKFile&)>;
    const Operation read = [](CKFile& file) { return Read(file, 4).Error(); };
    const Operation protect = [](CKFile& file) { return file.SetAttributes(kAttributeRead); };
    // The operation is chosen by the sector it has to touch. Reading shows damage to the cluster,
    // the map and the current control sector; damage to the other control sector or the entry is
    // provoked by a change of attributes.
    const struct {
        const char* what;
        Place place;
        Operation operation;
        Status status;
    } cases[] = {
        {"cluster", EndOf(SectorType::Data, &ListEnds::head), read, Status::ChecksumMismatch},
        {"map", FirstMapOf(CurrentControl), read, Status::Inconsistent},
        {"current control sector", CurrentControl, read, Status::Inconsistent},
        {"other control sector", OtherControl, protect, Status::Inconsistent},
        {"entry", EndOf(SectorType::Directory, &ListEnds::head), protect, Status::DeviceLost},
    };
    for (const auto& [what, place, operation, status] : cases) {
        TestVolume volume({.version = Version::V2, .pages = 40});
        ASSERT_EQ(WriteFile("EA:file", "measured"), Status::Ok);
        ASSERT_EQ(volume.Remount(), Status::Ok);
        // Opened before the damage, so the status comes from the operation and not from the mount
        // or the open. Being declared after the volume, the file is also destroyed before it.
        CKFile file("EA:file");
        ASSERT_EQ(file.Open(CKFile::kRead), Status::Ok);
        BreakChecksum(place)(volume);
        EXPECT_EQ(operation(file), status) << what;
    }
}

// The begin finds the sector that it would write damaged. Nothing was written, so there is nothing to recover.
TEST(V2, ChangeRefusedByADamagedControlSectorLeavesReadingAlone)
{
    TestVolume volume({.version = Version::V2, .pages = 40});
    ASSERT_EQ(WriteFile("EA:file", "measured"), Status::Ok);
    ASSERT_EQ(volume.Remount(), Status::Ok);
    BreakChecksum(OtherControl)(volume);

    // Starts after the damage was done, so that the recording holds nothing but what the driver
    // writes.
    volume.Flash().StartRecording();
    EXPECT_EQ(MakeDirectory("EA:dir"), Status::Inconsistent);
    // Reads twice and then tries the change again, since a refusal must neither turn reading off
    // nor alter the answer to the next attempt.
    for (unsigned pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(ReadFile("EA:file").Error(), Status::Ok);
        EXPECT_EQ(List("EA:").Error(), Status::Ok);
    }
    EXPECT_EQ(MakeDirectory("EA:dir"), Status::Inconsistent);
    EXPECT_TRUE(volume.Flash().StopRecording().empty());
    EXPECT_TRUE((Tree() == FileTree{{"EA:file", "measured"}}));
}

TEST(V2Mount, RollBackThatCannotWriteAnswersDeviceLost)
{
    TestVolume volume({.version = Version::V2, .pages = 40});
    // An open control sector makes the next mount roll back, which is what brings on the write
    // that fails.
    SetState(OtherControl, kControlOpen)(volume);
    ASSERT_EQ(volume.Connect(), Status::Ok);
    // The two control sectors and the map are read; the copy of the map is the first write.
    volume.Flash().FailTransfer(4, RecordingFlash::Failure::ForGood, Status::TransferIncomplete);

    EXPECT_EQ(volume.Mount(), Status::DeviceLost);

    // The failed roll-back must leave the flash in a state from which a later mount can still
    // finish it.
    volume.Flash().Heal();
    ASSERT_EQ(volume.Restore(FlashBytes(volume.Flash().Bytes())), Status::Ok);
    ExpectSoundTree(volume, {});
}

TEST(V2Mount, RecoversOrRefusesByTheControlSectors)
{
    // What an interrupted transaction leaves behind: a stale other map and a broken free list.
    const Damage leftovers =
        Both(Edit(FirstMapOf(OtherControl), [](Sector& map) { map.payload.fill(0); }),
             Edit(EndOf(SectorType::Free, &ListEnds::head), [](Sector& head) { head.header.SetNextLink(kNoLink); }));
    // Unlike the free list, a broken data list is not repaired by the roll-back, so the last case
    // is refused.
    const Damage brokenDataList =
        Edit(EndOf(SectorType::Data, &ListEnds::head), [](Sector& head) { head.header.SetNextLink(kNoLink); });
    // The first four cases carry the leftovers and must come out repaired. The others hold control
    // sectors that contradict each other or cannot be read, or a list beyond repair, and must be
    // refused.
    const struct {
        const char* what;
        Damage damage;
        Status status;
    } cases[] = {
        {"other open", Both(leftovers, SetState(OtherControl, 1)), Status::Ok},
        {"current open", Both(leftovers, SetState(CurrentControl, 1)), Status::Ok},
        {"current committing", Both(leftovers, SetState(CurrentControl, 2)), Status::Ok},
        {"current in an unknown state", Both(leftovers, SetState(CurrentControl, 200)), Status::Ok},
        {"current unreadable", BreakChecksum(CurrentControl), Status::ChecksumMismatch},
        {"current no control sector", SetWrongRole(CurrentControl), Status::Inconsistent},
        {"current of the wrong parity", FlipParity(CurrentControl), Status::Inconsistent},
        {"other committing", SetState(OtherControl, 2), Status::Inconsistent},
        {"other unreadable", BreakChecksum(OtherControl), Status::Inconsistent},
        {"other no control sector", SetWrongRole(OtherControl), Status::Inconsistent},
        {"other of the same parity", FlipParity(OtherControl), Status::Inconsistent},
        {"roll-back over a broken list", Both(brokenDataList, SetState(OtherControl, 1)), Status::Inconsistent},
    };

    TestVolume volume({.version = Version::V2, .pages = 100});
    const FileTree tree = Populate();
    const FlashBytes idle = volume.Flash().Bytes();
    for (const auto& [what, damage, status] : cases) {
        SCOPED_TRACE(what);
        // Every case starts again from the idle image, so damage does not add up from one to the
        // next.
        ASSERT_EQ(volume.Restore(idle), Status::Ok);
        ASSERT_TRUE(volume.Flash().Bytes() == idle) << "the mount of an idle partition writes nothing";
        damage(volume);

        EXPECT_EQ(volume.Restore(FlashBytes(volume.Flash().Bytes())), status);

        // Inconsistent is the one status that also clears the flag. An unreadable current control
        // sector gives ChecksumMismatch and leaves the partition flagged as consistent.
        EXPECT_EQ(IsFlaggedConsistent(volume), status != Status::Inconsistent);
        if (status != Status::Ok)
            continue;
        // The checker also asks that both control sectors are idle.
        ExpectSoundTree(volume, tree);
        // The leftovers filled the other map with zeros, so equal payloads show that the roll-back
        // copied the current map over it.
        EXPECT_EQ(volume.RawSector(FirstMapOf(OtherControl)(volume)).payload,
                  volume.RawSector(FirstMapOf(CurrentControl)(volume)).payload);
    }
}

} // namespace
} // namespace KOS::Testing
