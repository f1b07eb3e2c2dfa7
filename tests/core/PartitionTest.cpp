/*
 * Checks how disks and partitions are registered, mounted, formatted and closed, on a simulated
 * flash that can be told to fail. A TestVolume connects its disk to the process-wide registry and,
 * unless it starts unformatted, has a mounted partition EA. The order matters throughout: files
 * close before their partition, and partitions before their disk. Several tests leave out a step
 * or break the flash in the middle to see which status and flags remain.
 */
#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

// Both flags are needed before a partition can be mounted for writing, so tests compare with the
// whole mask or with 0.
constexpr uint16_t kUsable = PartitionDescriptor::kFormatted | PartitionDescriptor::kConsistent;

TEST(Registry, ADiskLeavesOnlyOnceItsPartitionsAreClosed)
{
    CKDOS& registry = CKDOS::Instance();
    // The registry outlives each test, so this also shows that no earlier test has left a disk E
    // behind.
    EXPECT_EQ(registry.RemoveDisk('E'), Status::NotFound);
    EXPECT_EQ(registry.AddDisk(nullptr), Status::BadArgument);

    TestVolume volume;
    EXPECT_EQ(registry.DiskAt(0), &volume.Disk());
    EXPECT_EQ(registry.DiskAt(1), nullptr);
    EXPECT_EQ(registry.FindDisk('e'), nullptr);
    // A partition is identified by two letters, the disk's in the high byte and the partition's in
    // the low one.
    EXPECT_EQ(registry.ClosePartition('F' << 8 | 'A'), Status::NotFound);
    EXPECT_EQ(registry.RemoveDisk('E'), Status::Busy);
    {
        CKFile file("EA:file");
        ASSERT_EQ(file.Open(CKFile::kWrite), Status::Ok);
        EXPECT_EQ(volume.Unmount(), Status::Busy);
        // The refused unmount has changed nothing: the open file can still be written. It closes
        // at the end of this block, which is what lets the next unmount succeed.
        EXPECT_EQ(Write(file, "kept"), Status::Ok);
    }
    EXPECT_EQ(volume.Unmount(), Status::Ok);
    EXPECT_EQ(registry.RemoveDisk('E'), Status::Ok);
    EXPECT_EQ(registry.DiskCount(), 0U);
    EXPECT_EQ(volume.Disk().Cache(), nullptr);

    ASSERT_EQ(volume.Connect(), Status::Ok);
    ASSERT_EQ(volume.Mount(), Status::Ok);
    EXPECT_EQ(*ReadFile("EA:file"), "kept");
}

TEST(Registry, ADiskThatCannotBeReadIsNotRegistered)
{
    TestVolume volume;
    // The very first transfer of the new connection fails. The volume was registered before, and
    // that registration must be gone as well.
    volume.Flash().FailTransfer(1, RecordingFlash::Failure::ForGood);
    EXPECT_EQ(volume.Connect(), Status::DeviceLost);
    EXPECT_EQ(CKDOS::Instance().DiskCount(), 0U);
}

TEST(Partition, SizesFollowThePagesAndTheClusters)
{
    // 1016 pages of 4 sectors make 4064 sectors, and at 264 bytes each 1,072,896 bytes.
    TestVolume volume({.sectorsPerPage = 4, .pages = 1016, .clusterSize = 64}, TestVolume::Start::Unformatted);
    EXPECT_EQ(volume.Partition().FirstSector(), 32U);
    EXPECT_EQ(volume.Partition().SectorCount(), 4064);
    EXPECT_EQ(volume.Partition().ByteSize(), 1072896U);
    volume.Partition().Descriptor().usedSlots = 19;
    EXPECT_EQ(volume.Partition().UsedBytes(), 2U * 264 + 3 * 64);
}

TEST(Partition, AnUnmountedOrReadOnlyOneRefusesWhatItCannotDo)
{
    TestVolume volume;
    ASSERT_EQ(WriteFile("EA:file", "kept"), Status::Ok);
    ASSERT_EQ(volume.Unmount(), Status::Ok);
    EntryInfo info;
    EXPECT_EQ(CKFile("EA:file").GetInfo(info), Status::NotFound);
    EXPECT_EQ(ReadFile("EA:file").Error(), Status::NotFound);

    // A read-only mount refuses new files and directories alike, and the file stored before keeps
    // its content.
    ASSERT_EQ(volume.Mount(IKDOSDisk::kOpenReadOnly), Status::Ok);
    EXPECT_EQ(WriteFile("EA:file", "lost"), Status::ReadOnly);
    EXPECT_EQ(MakeDirectory("EA:dir"), Status::ReadOnly);
    EXPECT_EQ(*ReadFile("EA:file"), "kept");
}

TEST(Partition, AnInconsistentOneCanOnlyBeReadUntilItIsFormatted)
{
    // Not every recorded error blocks writing: after DeviceLost a file can still be written, after
    // Inconsistent it cannot.
    TestVolume volume;
    (void)volume.Partition().SetLastError(Status::DeviceLost);
    ASSERT_EQ(WriteFile("EA:file", "kept"), Status::Ok);
    (void)volume.Partition().SetLastError(Status::Inconsistent);
    EXPECT_EQ(WriteFile("EA:file", "lost"), Status::Inconsistent);

    // The inconsistency outlasts the unmount, so mounting for writing fails, while a read-only
    // mount still gives access to the files. Formatting is refused as long as that mount lasts.
    EXPECT_EQ(volume.Remount(), Status::Inconsistent);
    ASSERT_EQ(volume.Mount(IKDOSDisk::kOpenReadOnly), Status::Ok);
    EXPECT_EQ(volume.Partition().Format(), Status::Busy);
    EXPECT_EQ(*ReadFile("EA:file"), "kept");

    ASSERT_EQ(volume.Unmount(), Status::Ok);
    EXPECT_EQ(volume.Partition().Format(), Status::Ok);
    // No orderly close: the format itself must have stored the flags.
    ASSERT_EQ(volume.Connect(), Status::Ok);
    EXPECT_EQ(volume.Partition().Descriptor().flags & kUsable, kUsable);
    ASSERT_EQ(volume.Mount(), Status::Ok);
    EXPECT_EQ(Tree(), FileTree());
}

TEST(Partition, AFormatThatLosesTheDeviceSaysSo)
{
    TestVolume volume;
    ASSERT_EQ(volume.Unmount(), Status::Ok);
    volume.Flash().FailTransfer(20, RecordingFlash::Failure::ForGood);
    EXPECT_EQ(volume.Partition().Format(), Status::DeviceLost);
    // Neither flag may survive, or a half-formatted partition could be mounted as a good one.
    EXPECT_EQ(volume.Partition().Descriptor().flags & kUsable, 0);
}

TEST(Partition, WithoutADriverNothingReachesIt)
{
    TestVolume volume({}, TestVolume::Start::Unformatted);
    volume.Partition().SetDriver(nullptr);
    EXPECT_EQ(volume.Partition().Format(), Status::NotFound);
    EXPECT_EQ(volume.Partition().Mount(), Status::NotSupported);
    EXPECT_EQ(CKDiskObject::ResolvePath("EA:").Error(), Status::NotFound);
}

TEST(Partition, AChainOfDescriptorsOpensWholeOrNotAtAll)
{
    TestVolume volume({}, TestVolume::Start::Unformatted);
    CKPartition& partition = volume.Partition();
    // The returned reference stays valid after `child` goes out of scope because the partition
    // keeps a share of the descriptor.
    const auto add = [&](ObjectDescriptor& parent, std::string_view name) -> ObjectDescriptor& {
        const auto child = std::make_shared<ObjectDescriptor>();
        child->SetEntry({}, name, EntryKind::Directory, kAttributeReadWrite);
        EXPECT_TRUE(partition.AppendDescriptor(&parent, child));
        return *child;
    };
    ObjectDescriptor root;
    // DATA2 is linked before DATA, so a search that compared only the first four characters would
    // find the wrong one. The leaf's name has the full 16 characters.
    ObjectDescriptor& sibling = add(root, "DATA2");
    ObjectDescriptor& middle = add(root, "DATA");
    ObjectDescriptor& leaf = add(middle, "0123456789abcdef");
    EXPECT_EQ(CKPartition::FindCachedChild(root, "DATA"), &middle);
    EXPECT_EQ(CKPartition::FindCachedChild(middle, "0123456789abcdef"), &leaf);

    ASSERT_TRUE(partition.OpenDescriptorChain(middle, LockMode::Shared, false));
    // The leaf itself is free, but its parent is held for sharing and refuses the exclusive lock.
    // The leaf's count is then 0, and the other two keep only the opening made before.
    EXPECT_FALSE(partition.OpenDescriptorChain(leaf, LockMode::Exclusive, false));
    EXPECT_EQ(partition.GetLastError(), Status::Busy);
    EXPECT_EQ(std::tuple(leaf.openCount, middle.openCount, root.openCount), std::tuple(0, 1, 1));
    partition.CloseDescriptorChain(middle);
    EXPECT_EQ(root.openCount, 0);

    EXPECT_TRUE(partition.UnlinkDescriptor(&sibling));
    EXPECT_EQ(CKPartition::FindCachedChild(root, "DATA2"), nullptr);
    EXPECT_EQ(CKPartition::FindCachedChild(root, "DATA"), &middle);
}

} // namespace
} // namespace KOS::Testing
