// What every file-system version promises to the path objects.
#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

using Names = std::vector<std::string>;
using enum Status;

// Each test runs once per version on a new volume that starts empty and mounted as EA:, and IsV1
// and IsV3 pick the expected status where the versions differ. Tests reach the driver through path
// objects, or directly where the path objects would hide the status. After the body, TearDown
// holds the tree seen through the running driver against the one that a new mount finds on the
// flash, unless DamageEntry has altered the flash on purpose.
class Contract : public testing::TestWithParam<Version> {
protected:
    bool IsV1() const { return GetParam() == Version::V1; }
    bool IsV3() const { return GetParam() == Version::V3; }

    // Each path that does not end with '/' becomes a file that holds its own path.
    static void Make(const Names& paths)
    {
        // Paths are made in the order given, so a directory has to stand before what lies in it. A
        // failed assertion leaves only this helper, not the test that called it.
        for (const std::string& path : paths)
            ASSERT_EQ(path.ends_with('/') ? MakeDirectory(path) : WriteFile(path, path), Ok) << path;
    }

    static void MakeNumbered(const std::string& prefix, int count)
    {
        for (int i = 0; i < count; ++i)
            Make({prefix + std::to_string(i)});
    }

    // Whatever a test did, the flash alone must give the same sound tree.
    void TearDown() override
    {
        // A tree with forged links cannot be expected to pass the walk and the audit below.
        if (damaged)
            return;
        // Taken before the remount, so that a change which the driver knows of but never brought
        // to the flash shows up as a difference.
        const FileTree tree = Tree();
        ASSERT_EQ(volume.Remount(), Ok);
        EXPECT_TRUE(Tree() == tree);
        EXPECT_TRUE(volume.Audit());
    }

    // Changes a slot in every physical copy of the root's sector, and mounts again.
    template <class Edit>
    void DamageEntry(unsigned slot, Edit edit)
    {
        // Set before the first assertion, so that TearDown also keeps away when this helper gives
        // up halfway.
        damaged = true;
        // A copy by value, taken while the volume is still mounted. It stays as it was while the
        // loop edits, so later physical copies still match it.
        const Sector root = *volume.LogicalSector(0);
        ASSERT_EQ(volume.Unmount(), Ok);
        // Where the copies lie is not known here, so each raw sector is compared by content.
        // Editing just one could leave the next mount an undamaged copy to choose.
        for (unsigned sector = 0; sector < volume.Partition().SectorCount(); ++sector) {
            if (volume.RawSector(sector) == root)
                volume.EditSector(sector, [&](Sector& data) { edit(DirectoryEntry(SlotArray::Slot(data, slot))); });
        }
        ASSERT_EQ(volume.Remount(), Ok);
    }

    // The small clusters put many boundaries into short files: 768 bytes already fill 24 of them.
    TestVolume volume{{.version = GetParam(), .clusterSize = 32}};
    bool damaged = false;
};

TEST_P(Contract, OpensAndCreatesFiles)
{
    CKFile file("EA:a");
    EXPECT_EQ(file.Open(CKFile::kRead), NotFound);
    EXPECT_EQ(CKFile().Open(CKFile::kRead), NotSupported);
    EXPECT_EQ(CKFile("EB:a").Open(CKFile::kWrite), NotFound);
    EXPECT_EQ(WriteFile("EA:missing/a", "x"), NotFound);
    // None of the failed calls above may have left an entry behind.
    EXPECT_EQ(*List("EA:"), Names{});

    ASSERT_EQ(file.Open(CKFile::kWrite), Ok);
    // The object itself is already open, and a second Open neither reopens it nor changes its
    // mode.
    EXPECT_EQ(file.Open(CKFile::kRead), Exists);
    EXPECT_EQ(Write(file, "measured"), Ok);
    EXPECT_EQ(file.Close(), Ok);
    EXPECT_EQ(file.Create(), Exists);
    EXPECT_EQ(MakeDirectory("EA:a"), Exists);
    EXPECT_EQ(WriteFile("EA:a/b", "x"), NotADirectory);

    ASSERT_EQ(file.Open(CKFile::kWrite | CKFile::kAppend), Ok);
    EXPECT_EQ(Write(file, " twice"), Ok);
    EXPECT_EQ(file.Close(), Ok);
    // Without kWrite the position starts at 0, not at the end: the read gets all 14 bytes, the 8
    // of the first write and the 6 appended.
    ASSERT_EQ(file.Open(CKFile::kAppend), Ok);
    EXPECT_EQ(*Read(file, 14), "measured twice");
    EXPECT_TRUE(file.IsEndOfFile());
    EXPECT_EQ(file.Close(), Ok);

    // The braced list runs all five calls from left to right before the loop compares their
    // results.
    for (const Status closed :
         {Read(file, 1).Error(), Write(file, "x"), file.Seek(0, SeekOrigin::Start), file.Truncate(0), file.Close()})
        EXPECT_EQ(closed, NotFound);
}

TEST_P(Contract, TellsWhatExistsWithoutHoldingIt)
{
    Make({"EA:dir/", "EA:dir/a"});
    // A writer keeps others from opening the file, yet the queries below must still find it.
    CKFile writer("EA:dir/a");
    ASSERT_EQ(writer.Open(CKFile::kWrite), Ok);
    const std::pair<const char*, Status> cases[] = {
        {"EA:", Ok},
        {"EA:dir/a", Ok},
        {"EA:dir/b", NotFound},
        {"EA:missing/a", NotFound},
        {"EA:dir/a/b", NotADirectory},
        {"EA/dir", BadArgument},
    };
    for (const auto& [path, status] : cases) {
        EXPECT_EQ(volume.Driver().Exists(volume.Partition(), path), status == Ok) << path;
        // Success has to set the last error as well, to Ok, or a caller could read the reason of
        // an older failure.
        EXPECT_EQ(volume.Driver().GetLastError(), status) << path;
    }
    EXPECT_EQ(writer.Close(), Ok);
    // Would be Busy if one of the queries had kept a hold on the file.
    EXPECT_EQ(Remove("EA:dir/a"), Ok);
}

TEST_P(Contract, AnswersWithAStatusBeforeTheFirstMount)
{
    // The file does lie on the flash, so NotFound below comes from the missing mount and not from
    // a missing entry.
    Make({"EA:a"});
    ASSERT_EQ(volume.Unmount(), Ok);
    ASSERT_EQ(volume.Connect(), Ok);
    IKFileSystem& driver = volume.Driver();
    CKPartition& partition = volume.Partition();
    CKFile file("EA:a");
    CKFile other("EA:b");
    uint8_t byte = 0;
    const WriteRequest pieces[] = {{&byte, 0, 1}};
    EntryInfo info;
    // The argument, and with it the driver call, is evaluated before the body runs, so the error
    // read here belongs to that call.
    const auto reason = [&](bool succeeded) { return succeeded ? Ok : driver.GetLastError(); };

    EXPECT_EQ(driver.Read(partition, file, &byte, 1), IsV1() ? BadArgument : NotOpen);
    EXPECT_EQ(driver.Write(partition, file, &byte, 1), IsV1() ? BadArgument : NotOpen);
    EXPECT_EQ(driver.WriteBuffers(partition, file, pieces), IsV3() ? NotOpen : DeviceLost);
    EXPECT_EQ(driver.Truncate(partition, file, 0), NotOpen);
    EXPECT_EQ(driver.Rewind(partition, file), NotOpen);
    EXPECT_EQ(reason(driver.Seek(partition, file, 0)), NotOpen);
    EXPECT_EQ(driver.ReadNextEntry(info, partition, file), NotFound);
    EXPECT_EQ(reason(driver.Exists(partition, "EA:a")), NotFound);
    EXPECT_EQ(reason(driver.SetAttributes(partition, file, kAttributeRead)), NotFound);
    EXPECT_EQ(reason(driver.CreateFile(partition, "EA:b") != nullptr), IsV1() ? BadArgument : NotFound);
    EXPECT_EQ(driver.Remove(partition, "EA:a"), IsV1() ? BadArgument : NotFound);
    EXPECT_EQ(driver.Rename(partition, file, "b"), IsV3() ? NotFound : NotSupported);
    EXPECT_EQ(driver.SwapEntries(partition, file, other), IsV3() ? NotFound : NotSupported);
    // TearDown walks the tree before it remounts, so the volume has to be mounted again by then.
    ASSERT_EQ(volume.Mount(), Ok);
}

TEST_P(Contract, TellsNamesApartUpToSixteenCharacters)
{
    // The first name has 16 characters, the second is the same less its last one, and the third
    // differs only in case. All three must live side by side.
    Make({"EA:0123456789abcdef", "EA:0123456789abcde", "EA:0123456789ABCDEF/", "EA:0123456789ABCDEF/x"});
    EXPECT_EQ(CKFile().SetPath("EA:0123456789abcdefg"), BadArgument);
    EXPECT_EQ(*ReadFile("EA:0123456789abcdef"), "EA:0123456789abcdef");
    EXPECT_EQ(*ReadFile("EA:0123456789abcde"), "EA:0123456789abcde");
    EXPECT_EQ(*List("EA:"), (Names{"0123456789abcdef", "0123456789abcde", "0123456789ABCDEF/"}));
}

TEST_P(Contract, SeeksAndReadsWithinTheFileOnly)
{
    const std::string bytes = Pattern(768);
    ASSERT_EQ(WriteFile("EA:a", bytes), Ok);
    CKFile file("EA:a");
    ASSERT_EQ(file.Open(CKFile::kRead), Ok);
    // Both ways across the ends of clusters and of index entries.
    for (const int position : {767, 0, 384, 383, 31, 700, 32, 385}) {
        ASSERT_EQ(file.Seek(position, SeekOrigin::Start), Ok);
        EXPECT_EQ(*Read(file, 768 - position), bytes.substr(position)) << position;
    }

    // Offsets from the end count backwards, so this stands at 763 with five bytes left. Asking for
    // six fails as a whole instead of giving five.
    ASSERT_EQ(file.Seek(5, SeekOrigin::End), Ok);
    EXPECT_EQ(Read(file, 6).Error(), IsV1() ? BadArgument : BeyondEnd);
    EXPECT_EQ(file.Seek(769, SeekOrigin::Start), BeyondEnd);
    EXPECT_EQ(file.Seek(769, SeekOrigin::End), BeyondEnd);
    EXPECT_EQ(file.Seek(-1, SeekOrigin::Start), BadArgument);
    // One more than the position of 763, so the target would be -1.
    EXPECT_EQ(file.Seek(-764, SeekOrigin::Current), BadArgument);
    EXPECT_EQ(file.GetPosition(), 763U);
    // From 763 back to 363. The read of 40 then crosses the boundary at 384 and ends at 403.
    EXPECT_EQ(file.Seek(-400, SeekOrigin::Current), Ok);
    EXPECT_EQ(*Read(file, 40), bytes.substr(363, 40));
    EXPECT_EQ(volume.Driver().Tell(volume.Partition(), file), 403U);
}

TEST_P(Contract, TruncatesOnlyDownwardsAndWritesOnFromThere)
{
    std::string bytes = Pattern(800);
    CKFile file("EA:a");
    ASSERT_EQ(file.Open(CKFile::kWrite), Ok);
    ASSERT_EQ(Write(file, bytes), Ok);
    // A size above the present one succeeds but does not make the file grow.
    EXPECT_EQ(file.Truncate(900), Ok);
    EXPECT_EQ(file.GetSize(), 800U);
    // One byte past a boundary, right on it, on the one before, one byte into the second cluster,
    // and empty.
    for (const uint32_t size : {769, 768, 384, 33, 0}) {
        ASSERT_EQ(file.Truncate(size), Ok);
        // Nothing seeks here: Truncate must have drawn a position behind the new end back to it.
        // In the first round it goes from 800 to 769, and the file is 773 bytes long afterwards.
        ASSERT_EQ(Write(file, "tail"), Ok);
        bytes = bytes.substr(0, size) + "tail";
        ASSERT_EQ(file.Seek(0, SeekOrigin::Start), Ok);
        EXPECT_EQ(*Read(file, file.GetSize()), bytes) << size;
    }
}

TEST_P(Contract, WritesSeveralPiecesOnlyFromV3On)
{
    ASSERT_EQ(WriteFile("EA:a", "......"), Ok);
    CKFile file("EA:a");
    ASSERT_EQ(file.Open(CKFile::kWrite), Ok);
    const uint8_t text[] = "xyz";
    // Each piece is data, offset and size, and the offsets need not ascend. The first puts xyz at
    // 5 to 7 and so extends the six bytes to eight, the second puts xy at 1 and 2.
    const WriteRequest pieces[] = {{text, 5, 3}, {text, 1, 2}};
    EXPECT_EQ(file.WriteBuffers(pieces), IsV3() ? Ok : DeviceLost);
    EXPECT_EQ(file.Close(), Ok);
    EXPECT_EQ(*ReadFile("EA:a"), IsV3() ? ".xy..xyz" : "......");
}

TEST_P(Contract, SharesReadersAndKeepsAWriterAlone)
{
    Make({"EA:dir/", "EA:dir/a", "EA:dir/b"});
    CKFile file("EA:dir/a");
    ASSERT_EQ(file.Open(CKFile::kRead), Ok);
    EXPECT_EQ(*ReadFile("EA:dir/a"), "EA:dir/a");
    EXPECT_EQ(Remove("EA:dir/a"), Busy);
    // The object's own open handle counts as a hold too.
    EXPECT_EQ(file.Remove(), Busy);
    EXPECT_EQ(file.Close(), Ok);

    ASSERT_EQ(file.Open(CKFile::kWrite), Ok);
    EXPECT_EQ(ReadFile("EA:dir/a").Error(), Busy);
    EXPECT_EQ(WriteFile("EA:dir/a", "x"), Busy);
    EXPECT_EQ(Remove("EA:dir/a"), Busy);
    // Asking for the size needs no hold, so it works beside the writer. The eight bytes are the
    // path that Make wrote.
    EXPECT_EQ(CKFile("EA:dir/a").GetSize(), 8U);
    EXPECT_EQ(WriteFile("EA:dir/b", "x"), Ok);
    // The refused unmount must leave the writer usable, as its Close shows.
    EXPECT_EQ(volume.Unmount(), Busy);
    EXPECT_EQ(file.Close(), Ok);
    EXPECT_EQ(Remove("EA:dir/a"), Ok);
}

TEST_P(Contract, StoresAndEnforcesAttributes)
{
    Make({"EA:dir/", "EA:dir/a"});
    CKFile missing("EA:missing");
    EXPECT_EQ(missing.GetAttributes(), 0);
    // The value 0 alone does not tell a failure from an entry without rights, so the reason has to
    // be asked for.
    EXPECT_EQ(missing.GetLastError(), NotFound);

    CKFile file("EA:dir/a");
    EXPECT_EQ(file.GetAttributes(), kAttributeReadWrite);
    ASSERT_EQ(file.Open(CKFile::kWrite), Ok);
    // The bits of 0xFC are not kept: after the remount only kAttributeRead comes back. The change
    // binds the file that is already open as well.
    ASSERT_EQ(file.SetAttributes(0xFC | kAttributeRead), Ok);
    EXPECT_EQ(Write(file, "x"), AccessDenied);
    EXPECT_EQ(file.Truncate(0), AccessDenied);
    EXPECT_EQ(file.Close(), Ok);

    ASSERT_EQ(volume.Remount(), Ok);
    EXPECT_EQ(file.GetAttributes(), kAttributeRead);
    EXPECT_EQ(file.Open(CKFile::kWrite), AccessDenied);
    EXPECT_EQ(file.Remove(), AccessDenied);

    // Held open, since nothing can look an unreadable directory up again.
    CKDirectory hidden("EA:hidden");
    ASSERT_EQ(hidden.Create(), Ok);
    Make({"EA:hidden/b"});
    ASSERT_EQ(hidden.SetAttributes(kAttributeWrite), Ok);
    EXPECT_EQ(ReadFile("EA:hidden/b").Error(), AccessDenied);
    // Done through the object still held, and needed so that TearDown can walk into the directory.
    EXPECT_EQ(hidden.SetAttributes(kAttributeReadWrite), Ok);
    EXPECT_EQ(*ReadFile("EA:dir/a"), "EA:dir/a");
}

TEST_P(Contract, ChangesNothingOnAReadOnlyMount)
{
    Make({"EA:a"});
    ASSERT_EQ(volume.Remount(IKDOSDisk::kOpenReadOnly), Ok);
    // Recorded from after the mount on, so the count at the end covers the refused calls, the read
    // and the flush.
    volume.Flash().StartRecording();
    CKFile file("EA:a");
    EXPECT_EQ(file.Open(CKFile::kWrite), ReadOnly);
    EXPECT_EQ(MakeDirectory("EA:dir"), ReadOnly);
    EXPECT_EQ(file.SetAttributes(kAttributeRead), ReadOnly);
    EXPECT_EQ(file.Rename("b"), IsV3() ? ReadOnly : NotSupported);
    EXPECT_EQ(file.Remove(), IsV1() ? BadArgument : ReadOnly);
    ASSERT_EQ(file.Open(CKFile::kRead), Ok);
    EXPECT_EQ(Write(file, "x"), ReadOnly);
    EXPECT_EQ(file.Truncate(0), ReadOnly);
    EXPECT_EQ(*Read(file, 4), "EA:a");
    EXPECT_EQ(volume.Disk().Flush(), Ok);
    EXPECT_EQ(volume.Flash().StopRecording().size(), 0U);
}

TEST_P(Contract, ListsInOrderOfCreationAndThenStartsAgain)
{
    Make({"EA:dir/", "EA:dir/z", "EA:dir/sub/", "EA:dir/a"});
    CKDirectory directory("EA:dir");
    // Three entries at 32 bytes each; what they hold does not count.
    EXPECT_EQ(directory.GetSize(), 96U);
    EntryInfo info;
    // The empty name stands for the end of the list, which answers NotFound and clears the entry.
    // The call after it begins again at z.
    for (const char* name : {"z", "sub", "a", "", "z"}) {
        EXPECT_EQ(directory.ReadNextEntry(info), *name != '\0' ? Ok : NotFound);
        EXPECT_EQ(info.Name(), name);
    }
    EXPECT_EQ(info.Size(), 8U);
    EXPECT_EQ(CKDirectory("EA:dir/sub").ReadFirstEntry(info), NotFound);

    CKDirectory file("EA:dir/a");
    EXPECT_EQ(file.ReadFirstEntry(info), NotADirectory);
    // The failed call above has left the object open, so it still needs its Close. A further Close
    // gives Busy, where a CKFile gives NotFound.
    EXPECT_EQ(file.ReadFirstEntry(info), Exists);
    EXPECT_EQ(file.Close(), Ok);
    EXPECT_EQ(file.Close(), Busy);
}

TEST_P(Contract, RemovesOnlyWhatIsEmptyAndNotHeld)
{
    Make({"EA:dir/", "EA:dir/a"});
    EXPECT_EQ(Remove("EA:dir"), NotEmpty);
    EXPECT_EQ(Remove("EA:dir/b"), NotFound);
    EXPECT_EQ(Remove("EA:dir/a"), Ok);

    CKDirectory held("EA:dir/held");
    // Create leaves the object open, and that hold alone makes the removal below Busy.
    ASSERT_EQ(held.Create(), Ok);
    EXPECT_EQ(Remove("EA:dir/held"), Busy);
    EXPECT_EQ(held.Close(), Ok);
    EXPECT_EQ(Remove("EA:dir/held"), Ok);
    EXPECT_EQ(Remove("EA:dir"), Ok);
    EXPECT_EQ(Remove("EA:"), IsV1() ? Busy : NotFound);
}

TEST_P(Contract, LeavesARemovedCurrentDirectoryForItsParent)
{
    Make({"EA:dir/", "EA:dir/sub/"});
    ASSERT_EQ(CKDirectory::ChangeDirectory("EA:dir/sub"), Ok);
    ASSERT_EQ(Remove("EA:dir/sub"), Ok);
    EXPECT_EQ(CKDirectory::GetCurrentDirectory(), "EA:dir");
    EXPECT_EQ(WriteFile("EA:dir/sub/lost", "x"), NotFound);
    // A relative path now starts from the parent, and the name of the removed directory is free
    // for a file.
    EXPECT_EQ(WriteFile("sub", "again"), Ok);
    EXPECT_EQ(Tree(), (FileTree{{"EA:dir/", ""}, {"EA:dir/sub", "again"}}));
}

TEST_P(Contract, ListsOnAfterTheListedEntryIsRemoved)
{
    Make({"EA:dir/", "EA:other/"});
    MakeNumbered("EA:dir/", 20);
    // First every second entry, then the rest. A new entry elsewhere takes each freed slot.
    for (const int stride : {2, 1}) {
        const Names expected = *List("EA:dir");
        Names listed;
        CKDirectory directory("EA:dir");
        EntryInfo info;
        // The bound lets one name too many through, so a walk that repeats entries ends and then
        // fails the comparison.
        while (listed.size() <= expected.size() && directory.ReadNextEntry(info) == Ok) {
            listed.emplace_back(info.Name());
            // With stride 2 the second, fourth and so on up to the twentieth go, which leaves ten
            // for the round with stride 1.
            if (listed.size() % stride == 0) {
                ASSERT_EQ(Remove("EA:dir/" + listed.back()), Ok);
                // Reuses the slot that the open listing stands on. A walk that trusted the link
                // now in that slot would cross over into EA:other.
                Make({"EA:other/" + listed.back()});
            }
        }
        EXPECT_EQ(listed, expected);
    }
    EXPECT_EQ(*List("EA:dir"), Names{});
}

TEST_P(Contract, RenamesAndSwapsWithinTheDirectoryOnlyFromV3On)
{
    Make({"EA:dir/", "EA:dir/a", "EA:dir/b", "EA:c"});
    CKFile file("EA:dir/a");
    CKDirectory directory("EA:dir");
    EXPECT_EQ(directory.SwapEntries("a", "b"), IsV3() ? Ok : NotSupported);
    // After the swap a holds the text of b, and the rename carries that text on to c.
    EXPECT_EQ(file.Rename("c"), IsV3() ? Ok : NotSupported);
    if (!IsV3())
        return;

    EXPECT_EQ(file.GetFullPath(), "EA:dir/c");
    for (const char* name : {"", ".", "..", "x/y", "x:y", "0123456789abcdefg"})
        EXPECT_EQ(file.Rename(name), BadArgument) << name;
    EXPECT_EQ(file.Rename("b"), Exists);
    EXPECT_EQ(directory.SwapEntries("b", "b"), AccessDenied);
    EXPECT_EQ(directory.SwapEntries("b", "../c"), AccessDenied);
    EXPECT_EQ(directory.SwapEntries("b", "missing"), NotFound);
    // The refused calls in between must not have changed either name or content.
    EXPECT_EQ(Tree("EA:dir/"), (FileTree{{"EA:dir/b", "EA:dir/a"}, {"EA:dir/c", "EA:dir/b"}}));
}

// From the second full sector on, the root's sector lies in the middle of the directory list.
TEST_P(Contract, StaysSoundWhileTheDirectoryListGrowsAndShrinks)
{
    for (int i = 0; i < 40; ++i) {
        Make({"EA:" + std::to_string(i) + "/"});
        ASSERT_TRUE(volume.Audit()) << i;
    }
    for (int i = 0; i < 40; ++i) {
        // 7 and 40 share no factor, so each number comes up once, in the scattered order 0, 7, 14,
        // 21, 28, 35, 2 and so on.
        ASSERT_EQ(Remove("EA:" + std::to_string(i * 7 % 40)), Ok);
        ASSERT_TRUE(volume.Audit()) << i;
    }
    EXPECT_TRUE(volume.Checker().IsValid(volume.Partition()));
}

TEST_P(Contract, EndsTheWalkOfASiblingLoop)
{
    Make({"EA:a", "EA:b", "EA:c"});
    // The files a, b and c lie in slots 1 to 3, so the last one now leads back to the first.
    DamageEntry(3, [](DirectoryEntry c) { c.SetSiblingLink(MakeSlotAddress(0, 1)); });
    // Only a name that is not there makes the lookup follow the siblings all the way round.
    EXPECT_EQ(ReadFile("EA:missing").Error(), Inconsistent);

    CKDirectory root("EA:");
    EntryInfo info;
    // The limit of 100 ends the test even if the driver would walk for ever. The last error then
    // tells a detected loop from a plain end of the list.
    for (int calls = 0; calls < 100 && root.ReadNextEntry(info) == Ok; ++calls) {
    }
    EXPECT_EQ(root.GetLastError(), Inconsistent);
}

TEST_P(Contract, RefusesLinksThatLeaveThePartition)
{
    Make({"EA:a"});
    // Reading a needs its child link, while looking for another name or listing needs its sibling
    // link, so each of the two is met below.
    DamageEntry(1, [](DirectoryEntry a) {
        a.SetSiblingLink(MakeSlotAddress(8000));
        a.SetChildLink(MakeSlotAddress(200));
    });
    EXPECT_EQ(ReadFile("EA:a").Error(), Inconsistent);
    EXPECT_EQ(ReadFile("EA:missing").Error(), Inconsistent);
    EXPECT_EQ(List("EA:").Error(), Inconsistent);
}

TEST_P(Contract, RefusesASizeThatTheIndexChainDoesNotHold)
{
    Make({"EA:a"});
    // The file holds four bytes in one cluster, while 5000 bytes would take 157.
    DamageEntry(1, [](DirectoryEntry a) { a.SetSize(5000); });
    EXPECT_EQ(ReadFile("EA:a").Error(), Inconsistent);
    EXPECT_EQ(TruncateFile("EA:a", 0), Inconsistent);
}

TEST_P(Contract, TakesAFailedReadForNeitherDamageNorAbsence)
{
    Make({"EA:dir/"});
    MakeNumbered("EA:dir/", 9);
    ASSERT_EQ(WriteFile("EA:dir/a", Pattern(1000)), Ok);
    ASSERT_EQ(volume.Remount(), Ok);
    unsigned failing = 1;
    // Each round moves the failure one transfer further into the same read, until a round gets
    // through before its failure is due.
    for (;; ++failing) {
        // Sectors kept from the round before would spare transfers, and the failure would strike
        // elsewhere or not at all.
        volume.Disk().DropCachedSectors();
        volume.Flash().FailTransfer(failing);
        const Result<std::string> read = ReadFile("EA:dir/a");
        // Asked before Heal, which may clear it.
        const bool failed = volume.Flash().HasFailed();
        volume.Flash().Heal();
        // Either the full content arrives or the error is DeviceLost. Inconsistent or NotFound
        // would pass a lost transfer off as damage or absence.
        EXPECT_TRUE(read ? *read == Pattern(1000) : failed && read.Error() == DeviceLost) << failing;
        // One failed read must not make the partition refuse later writes.
        EXPECT_EQ(volume.Partition().CheckAccess(AccessMode::Write), Ok) << failing;
        if (!failed)
            break;
    }
    // At least the first five transfers were hit, so the loop did not end early on a read served
    // without the flash.
    EXPECT_GT(failing, 5U);
}

INSTANTIATE_TEST_SUITE_P(Driver, Contract, testing::Values(Version::V1, Version::V2, Version::V3),
                         [](const auto& test) { return NameOf(test.param); });

} // namespace
} // namespace KOS::Testing
