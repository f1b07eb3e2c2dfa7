/*
 * Runs a CdmDataFlash through whole open and close cycles on a simulated PC, against a plugged
 * drive and against an image file. Prepare writes a partition table and a directory, and
 * ExpectPrepared opens the same path afresh to find them again. Both reach the disk through the
 * CKDOS singleton, so what one meter leaves there would still be present for the next.
 */
#include "commons/sources/hardware/dataflash/CdmDataFlash.h"
#include "commons/sources/hardware/dataflash/ChdDOSDiskVirtualDataFlash.h"
#include "platform/simulated/Pc.h"
#include "tests/disk/Bench.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace DiskTests {
namespace {

using DataFlash::CdmDataFlash;

IKDOSDisk& TheDisk()
{
    // The result is dereferenced unchecked, so a meter must be open under the letter E.
    return *CKDOS::Instance().FindDisk('E');
}

void ExpectNothingHeld()
{
    EXPECT_EQ(CKDOS::Instance().DiskCount(), 0U);
    EXPECT_EQ(CKDOS::Instance().Cache().Count(), 0);
    EXPECT_EQ(Simulated::ThePc().OpenHandles(), 0U);
}

// Partition A is not formatted; B lies at the chip's end and holds a directory.
void Prepare(const std::wstring& path)
{
    CdmDataFlash meter(path, 'E');
    // A failed ASSERT returns from this helper only; the calling test or constructor runs on.
    ASSERT_TRUE(meter.Open());
    // With 2048 pages, last is 2047 and B covers pages 1792 to 2047, 256 in all. A starts at page
    // 8, behind the 8 pages of area 0.
    const auto last = static_cast<uint16_t>(TheDisk().PageCount() - 1);
    const PartitionTable table = TableOf({Partition('A', 8, 99, 2), Partition('B', last - 255, last, 2)});
    ASSERT_EQ(TheDisk().SetPartitionTable(table), Status::Ok);
    CKPartition& partition = *TheDisk().FindPartition('B');
    ASSERT_EQ(partition.Format(), Status::Ok);
    ASSERT_EQ(TheDisk().OpenPartition('B', IKDOSDisk::kOpenWritable), Status::Ok);
    // The new directory's entry goes straight to Close, so none is open when the meter closes.
    ASSERT_TRUE(partition.Driver()->Close(partition, partition.Driver()->CreateDirectory(partition, "EB:kept")));
    meter.Close();
}

void ExpectPrepared(const std::wstring& path)
{
    CdmDataFlash meter(path, 'E');
    ASSERT_TRUE(meter.Open());
    EXPECT_EQ(CKDOS::Instance().Cache().Count(), 128);
    EXPECT_FALSE(TheDisk().FindPartition('A')->IsMounted());
    CKPartition& partition = *TheDisk().FindPartition('B');
    ASSERT_TRUE(partition.IsWritable());
    EXPECT_TRUE(partition.Driver()->Exists(partition, "EB:kept"));
    meter.Close();
    // Read after Close, so that a failure while closing shows too.
    EXPECT_EQ(meter.GetStatus(), Status::Ok);
    ExpectNothingHeld();
}

class EveryChip : public testing::TestWithParam<uint32_t> {};

TEST_P(EveryChip, EndsUpWithTheSameBytesOnAVolumeAndInAnImage)
{
    const Simulated::Drive& drive = Simulated::ResetPc().PlugMeter('E', GetParam());
    const std::filesystem::path image = testing::TempDir() + "meter-object-" + std::to_string(getpid()) + ".img";
    // The image must exist at the flash's full size before the meter opens it; 0xFF is what erased
    // flash reads as. The temporary stream closes at the end of this statement, which flushes the
    // bytes.
    std::ofstream(image, std::ios::binary) << std::string(drive.Flash().size(), '\xFF');

    // Both passes use the letter E, so the first has to let go of it before the second opens.
    for (const std::wstring& path : {std::wstring(L"E"), image.wstring()}) {
        Prepare(path);
        ExpectPrepared(path);
    }
    Bytes stored(std::filesystem::file_size(image));
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(stored.data()), std::ssize(stored));
    std::filesystem::remove(image);
    EXPECT_TRUE(stored == drive.Flash());
}

INSTANTIATE_TEST_SUITE_P(MeterObject, EveryChip,
                         testing::Values(Simulated::kChip264x2048, Simulated::kChip264x4096, Simulated::kChip528x4096,
                                         Simulated::kChip528x8192, Simulated::kChip1056x8192,
                                         Simulated::kChip1056x8192WithRamDisk));

class MeterObject : public testing::Test {
protected:
    // The body runs after the member initialisers, so the drive is plugged by now and the member
    // meter exists but is not open.
    MeterObject() { Prepare(L"E"); }

    Simulated::Drive& drive = Simulated::ResetPc().PlugMeter('E');
    // Dropping the high byte of 0x0145 leaves 0x45, the code of E.
    CdmDataFlash meter{L"\u0145", 'E'}; // Narrowed to "E".
};

TEST_F(MeterObject, AFailedOpenHoldsNothing)
{
    drive.Unplug();
    EXPECT_FALSE(meter.Open());
    ExpectNothingHeld();
    EXPECT_TRUE(meter.Close());
    // The close succeeds, yet the status of the failed open stays readable.
    EXPECT_EQ(meter.GetStatus(), Status::Busy);
}

TEST_F(MeterObject, ASecondOneIsRefusedAndLeavesTheFirstAlone)
{
    ASSERT_TRUE(meter.Open());
    CdmDataFlash second(L"E", 'E');
    EXPECT_FALSE(second.Open());
    EXPECT_EQ(second.GetStatus(), Status::NoMemory);
    // Closing the refused meter must not release the lock, cache or partition that the first still
    // uses.
    second.Close();
    EXPECT_TRUE(TheDisk().HasOpenPartition());
    EXPECT_TRUE(drive.IsLocked());
    EXPECT_EQ(CKDOS::Instance().Cache().Count(), 128);
}

TEST_F(MeterObject, LookingWritesNothingAndAnUnplugShowsAtTheClose)
{
    // Clears the writes that Prepare made in the constructor.
    drive.counters = {};
    ExpectPrepared(L"E");
    EXPECT_EQ(drive.counters.writes, 0U);

    ASSERT_TRUE(meter.Open());
    drive.Unplug();
    meter.Close();
    // A repeated close must keep DeviceLost and not replace it with Ok.
    meter.Close();
    EXPECT_EQ(meter.GetStatus(), Status::DeviceLost);
    ExpectNothingHeld();
}

TEST_F(MeterObject, ClosesEvenWithAnEntryOpen)
{
    ASSERT_TRUE(meter.Open());
    CKPartition& partition = *TheDisk().FindPartition('B');
    ASSERT_NE(partition.Driver()->CreateFile(partition, "EB:open"), nullptr);
    meter.Close();
    ExpectNothingHeld();
    ExpectPrepared(L"E");
}

TEST_F(MeterObject, ProbesTellTheRingLayoutsApart)
{
    const auto probeV1 = [] { return KME::ChdDOSDiskVirtualDataFlash('E', "E").ProbeHeader(); };
    const auto probeV3 = [] {
        KME::ChdDOSDiskVirtualDataFlashV3 disk('E', "E");
        disk.SelectStore(1);
        return ProbeV3Disk(disk);
    };
    EXPECT_FALSE(probeV1());
    EXPECT_TRUE(probeV3());

    // Wipes the ring that the fixture wrote, so the probes below judge only the table written
    // next.
    std::ranges::fill(drive.Bytes(), 0xFF);
    {
        KME::ChdDOSDiskVirtualDataFlash disk('E', "E");
        ASSERT_EQ(disk.Open(), Status::Ok);
        ASSERT_EQ(disk.SetPartitionTable(TableOf({Partition('A', 8, 99)})), Status::Ok);
    }
    EXPECT_TRUE(probeV1());
    EXPECT_FALSE(probeV3());
}

} // namespace
} // namespace DiskTests
