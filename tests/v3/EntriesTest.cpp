/*
 * Tests changes to directory entries, such as renaming, swapping and removal, and the partition
 * checker. The fixture builds a small tree and keeps a snapshot of it; its tests of refused
 * changes end by comparing a fresh Tree() with that snapshot. Where even a write without visible
 * effect would be wrong, the flash is recorded and the recording must be empty. The checker tests
 * make their own volume.
 */
#include "filesystem/drivers/v3/CKPartitionCheckerV3.h"
#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

class V3Entries : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(MakeDirectory("EA:dir"), Status::Ok);
        ASSERT_EQ(WriteFile("EA:dir/a", "first"), Status::Ok);
        ASSERT_EQ(WriteFile("EA:dir/b", "second"), Status::Ok);
        // Has the name of EA:dir/b but lies in the root, which SetUp makes the current directory.
        // An operation that looked up a bare name there instead of in EA:dir would hit this file
        // and show in the tree.
        ASSERT_EQ(WriteFile("EA:b", "bystander"), Status::Ok);
        tree_ = Tree();
        ASSERT_EQ(CKDirectory::ChangeDirectory("EA:"), Status::Ok);
    }

    TestVolume volume_;
    FileTree tree_;
};

TEST_F(V3Entries, RenamedAndSwappedObjectsStayInTheirDirectory)
{
    CKFile a("EA:dir/a");
    CKFile b("EA:dir/b");
    ASSERT_EQ(volume_.Driver().SwapEntries(volume_.Partition(), a, b), Status::Ok);
    // The names change places and each object follows its content: "first" is now called b, so a
    // reports EA:dir/b.
    EXPECT_EQ(a.GetFullPath(), "EA:dir/b");
    EXPECT_EQ(b.GetFullPath(), "EA:dir/a");
    EXPECT_EQ(*List("EA:dir"), (std::vector<std::string>{"b", "a"}));

    ASSERT_EQ(CKDirectory::ChangeDirectory("EA:"), Status::Ok);
    // Exactly 16 characters, which must still be accepted; the next test has 17 refused.
    ASSERT_EQ(b.Rename("sixteen-letters!"), Status::Ok);
    EXPECT_EQ(b.GetFullPath(), "EA:dir/sixteen-letters!");
    EXPECT_EQ(
        Tree(),
        (FileTree{
            {"EA:b", "bystander"}, {"EA:dir/", ""}, {"EA:dir/b", "first"}, {"EA:dir/sixteen-letters!", "second"}}));
}

TEST_F(V3Entries, NamesThatCouldNotBeFoundAgainAreRefused)
{
    for (const std::string name : {"seventeen-letters", ".", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CKFile("EA:dir/a").Rename(name.c_str()), Status::BadArgument);
        EXPECT_EQ(volume_.Driver().CreateDirectory(volume_.Partition(), "EA:dir/" + name), nullptr);
        EXPECT_EQ(volume_.Driver().GetLastError(), Status::BadArgument);
    }
    // Not in the loop, because in the path given to CreateDirectory the slash would separate two
    // levels instead of being part of the name.
    EXPECT_EQ(CKFile("EA:dir/a").Rename("x/y"), Status::BadArgument);
    EXPECT_EQ(CKFile("EA:dir/a").Rename("b"), Status::Exists);
    // The name is looked at before the entry.
    EXPECT_EQ(CKFile("EA:dir/missing").Rename("b"), Status::Exists);
    EXPECT_EQ(CKFile("EA:dir/missing").Rename("c"), Status::NotFound);
    EXPECT_EQ(Tree(), tree_);
}

TEST_F(V3Entries, SwapNeedsTwoEntriesOfOneDirectory)
{
    EXPECT_EQ(CKDirectory("EA:dir").SwapEntries("a", "a"), Status::AccessDenied);
    // This b exists, as the bystander in the root, so the refusal is about the other directory and
    // not about a missing entry.
    EXPECT_EQ(CKDirectory("EA:dir").SwapEntries("a", "../b"), Status::AccessDenied);
    EXPECT_EQ(CKDirectory("EA:dir").SwapEntries("a", "missing"), Status::NotFound);
    EXPECT_EQ(Tree(), tree_);
}

TEST_F(V3Entries, RootIsNeitherRenamedNorRemoved)
{
    EXPECT_EQ(CKDirectory("EA:").Rename("top"), Status::BadArgument);
    EXPECT_EQ(Remove("EA:"), Status::NotEmpty);
    EXPECT_EQ(Tree(), tree_);
}

// The root is nobody's child, so a removal could only fail half way, inside its transaction.
TEST(V3Root, AnEmptyRootIsNotFoundForRemovalAndNothingIsWritten)
{
    TestVolume volume;
    volume.Flash().StartRecording();
    EXPECT_EQ(Remove("EA:"), Status::NotFound);
    EXPECT_TRUE(volume.Flash().StopRecording().empty());
    EXPECT_EQ(volume.Check(), CheckCode::Consistent);
    EXPECT_EQ(Tree(), FileTree{});
}

TEST_F(V3Entries, MissingPathHasNoAttributes)
{
    CKFile missing("EA:dir/missing");
    EXPECT_EQ(volume_.Driver().GetAttributes(volume_.Partition(), missing), 0);
    EXPECT_EQ(volume_.Driver().GetLastError(), Status::NotFound);
    EXPECT_EQ(CKFile("EA:dir/a").GetAttributes(), 3);
}

TEST_F(V3Entries, ReadOnlyMountRefusesEveryChangeOfAnEntry)
{
    ASSERT_EQ(volume_.Remount(IKDOSDisk::kOpenReadOnly), Status::Ok);
    // Started after the remount, so the recording covers just the three refused calls.
    volume_.Flash().StartRecording();
    EXPECT_EQ(CKFile("EA:dir/a").Rename("c"), Status::ReadOnly);
    EXPECT_EQ(CKDirectory("EA:dir").SwapEntries("a", "b"), Status::ReadOnly);
    EXPECT_EQ(CKFile("EA:dir/a").SetAttributes(1), Status::ReadOnly);
    EXPECT_TRUE(volume_.Flash().StopRecording().empty());
    EXPECT_EQ(Tree(), tree_);
}

TEST(V3Checker, AcceptsTheRootsSectorAnywhereInTheDirectoryList)
{
    TestVolume volume;
    for (unsigned entry = 0; entry < 40; ++entry) {
        // The files are empty, so what grows is the root's list of entries, and the check after
        // each one sees every length up to 40.
        ASSERT_EQ(WriteFile("EA:" + std::to_string(entry), ""), Status::Ok);
        ASSERT_EQ(volume.Check(), CheckCode::Consistent) << "entry " << entry;
    }
}

TEST(V3Checker, FindsAnUnreadableSectorAtTheEndOfTheDataArea)
{
    // The walk of the lists would meet the sector too.
    struct : CKPartitionCheckerV3 {
        // With the walk replaced by a fixed answer, a false from IsValid has to come from its own
        // reading of the sectors.
        CheckCode Check(CKPartition*) override { return CheckCode::Consistent; }
    } onlyReading;
    TestVolume volume;
    ASSERT_TRUE(volume.Checker().IsValid(volume.Partition()));
    ASSERT_TRUE(onlyReading.IsValid(volume.Partition()));
    // A cached copy would hide the change to the raw bytes. Both checkers accepted the volume
    // before, so the one flipped bit is what they refuse.
    volume.Disk().DropCachedSectors();
    volume.RawBytes(192)[100] ^= 1;
    EXPECT_FALSE(volume.Checker().IsValid(volume.Partition()));
    EXPECT_FALSE(onlyReading.IsValid(volume.Partition()));
}

TEST(V3Checker, EachSectorTypeHasItsLetter)
{
    const std::pair<uint8_t, char> letters[] = {{0, 'P'}, {1, 'L'}, {2, 'I'}, {3, 'F'}, {4, 'D'}, {5, 'A'}, {6, 'R'}};
    for (const auto& [type, letter] : letters) {
        EXPECT_EQ(IKPartitionChecker::TypeToLetter(SectorType{type}), letter);
        EXPECT_EQ(IKPartitionChecker::LetterToType(letter), SectorType{type});
    }
    EXPECT_EQ(IKPartitionChecker::TypeToLetter(SectorType::Erased), 'U');
}

} // namespace
} // namespace KOS::Testing
