/*
 * Tests the store that works on a meter mounted as a drive, against a simulated PC that counts
 * handles, seeks and flushes and can refuse calls or fail transfers. The fixture resets that PC
 * and plugs in a meter of 528-byte pages; a test then builds its store, whose constructor already
 * opens and locks the volume. Results are checked on the disk's raw bytes, the counters, the
 * simulated clock and the captured output and log.
 */
#include "commons/sources/hardware/dataflash/ChdMSDDataFlash.h"
#include "platform/simulated/Pc.h"
#include "support/DebugLine.h"
#include "tests/fixtures/Noise.h"

#include <gmock/gmock.h>

namespace {

using namespace Simulated;
using Bytes = std::vector<uint8_t>;
using KME::ChdMSDDataFlash;
using KOS::Status;
using testing::EndsWith;
using testing::HasSubstr;

struct VolumeStore : testing::Test {
    VolumeStore()
    {
        // Set before any store exists, because its constructor already writes to the log.
        pc.captureText = true;
        DebugLine::OpenLogFile("trace.log");
    }

    Bytes DiskSector(size_t number, size_t length = 512) const
    {
        const auto bytes = meter.Bytes().subspan(number * 512, length);
        return {bytes.begin(), bytes.end()};
    }

    Pc& pc = ResetPc();
    Drive& meter = pc.PlugMeter('E', kChip528x4096);
    Bytes data = Noise(1024);
};

TEST_F(VolumeStore, HoldsTheLockForAsLongAsItIsOpen)
{
    {
        ChdMSDDataFlash store("e:/image.bin");
        EXPECT_TRUE(meter.IsLocked());
        EXPECT_TRUE(store.Close());
        EXPECT_FALSE(meter.IsLocked());
        EXPECT_TRUE(store.Open());
        // A second Open succeeds with a new handle in place of the old one, so just one stays
        // open.
        EXPECT_TRUE(store.Open());
        EXPECT_TRUE(meter.IsLocked());
        EXPECT_EQ(meter.OpenHandles(), 1u);
    }
    EXPECT_EQ(meter.OpenHandles(), 0u);
    EXPECT_EQ(pc.output, "");
}

TEST_F(VolumeStore, AFlashSectorIsPaddedToItsDiskSectorBehindTheRamDisk)
{
    Drive& large = pc.PlugMeter('F', kChip1056x8192WithRamDisk);
    Bytes expected = large.Snapshot();
    ChdMSDDataFlash store("F");
    EXPECT_EQ(store.GetRamDiskSectors(), 8u);
    EXPECT_EQ(store.GetPageCount(), 8192);

    // Page 3 at 4 sectors a page begins at sector 12, offset 600 falls in its sector 2, and the
    // RAM disk adds 8: disk sector 22. Each 264 bytes are followed by 248 bytes of 0xCD.
    ASSERT_TRUE(store.WritePage(3, 600, data.data(), 528));
    std::fill_n(&expected[22 * 512], 1024, 0xCD);
    std::copy_n(&data[0], 264, &expected[22 * 512]);
    std::copy_n(&data[264], 264, &expected[23 * 512]);
    EXPECT_TRUE(large.Snapshot() == expected);
    EXPECT_EQ(large.counters.flushes, 1u);
}

TEST_F(VolumeStore, MovesWholeDiskSectorsToo)
{
    ChdMSDDataFlash store("E");
    ASSERT_TRUE(store.WritePage(5, 0, data.data(), 1024));
    EXPECT_EQ(DiskSector(10, 1024), data);
    Bytes read(512);
    ASSERT_TRUE(store.ReadPage(5, 512, read.data(), 512));
    EXPECT_EQ(read, DiskSector(11));

    // Nothing, no whole number of sectors, and more than the page's two disk sectors.
    for (const int length : {0, 100, 1536}) {
        Bytes buffer(1536);
        EXPECT_FALSE(store.WritePage(5, 0, buffer.data(), static_cast<uint16_t>(length))) << length;
        EXPECT_EQ(store.GetLastError(), Status::OutOfRange);
    }
}

TEST_F(VolumeStore, LeavesAVolumeOfAnyOtherSizeAlone)
{
    // The last two are a meter's size in 32 bits: of the volume's bytes, and of the flash's.
    for (const uint64_t size :
         {1000ull * 512, 2048ull * 512 + 1, (1ull << 32) + 2048 * 512, (1ull << 38) + 2048 * 512}) {
        // In the last size, 2^38 bytes of volume are 2^29 disk sectors, and 2^29 * 264 is a
        // multiple of 2^32, so in 32 bits only the 540672 bytes of the other 2048 sectors remain.
        meter.reportedSize = size;
        ChdMSDDataFlash store("E");
        EXPECT_FALSE(store.Open()) << size;
        EXPECT_EQ(meter.OpenHandles(), 0u);
        EXPECT_FALSE(store.LoadPageToBuffer(0));
        EXPECT_EQ(store.GetLastError(), Status::DeviceLost);
    }
}

TEST_F(VolumeStore, SeeksOnlyWhenItHasTo)
{
    ChdMSDDataFlash store("E");
    // Disk sectors 14, 15 and 16 to 17 follow one another, so each transfer starts where the last
    // one ended and only the first needs a seek.
    ASSERT_TRUE(store.ReadPage(7, 0, data.data(), 264));
    ASSERT_TRUE(store.WritePage(7, 264, data.data(), 264));
    ASSERT_TRUE(store.ReadPage(8, 0, data.data(), 528));
    EXPECT_EQ(meter.counters.seeks, 1u);

    // A new handle begins at 0, wherever the old one stood.
    ASSERT_TRUE(store.Open());
    // A refused seek is reported as OutOfRange; the next write seeks again and lands in disk
    // sector 18.
    meter.Refuse(Call::Seek);
    EXPECT_FALSE(store.WritePage(9, 0, data.data(), 512));
    EXPECT_EQ(store.GetLastError(), Status::OutOfRange);
    ASSERT_TRUE(store.WritePage(9, 0, data.data(), 1024));
    EXPECT_EQ(DiskSector(18, 1024), data);
}

TEST_F(VolumeStore, AFailedOrShortTransferIsIncompleteAndItsRepetitionLandsInTheSamePlace)
{
    ChdMSDDataFlash store("E");
    for (const Fault fault : {Fault::Short, Fault::Error}) {
        // New data for each fault, so that a repetition that wrote nothing would show.
        data = Noise(1024, static_cast<uint32_t>(fault) + 5);
        meter.InjectFault(fault);
        EXPECT_FALSE(store.WritePage(4, 0, data.data(), 1024));
        EXPECT_EQ(store.GetLastError(), Status::TransferIncomplete);
        EXPECT_TRUE(store.WritePage(4, 0, data.data(), 1024));
        EXPECT_EQ(DiskSector(8, 1024), data);

        Bytes read(1024);
        meter.InjectFault(fault);
        EXPECT_FALSE(store.ReadPage(4, 0, read.data(), 1024));
        EXPECT_EQ(store.GetLastError(), Status::TransferIncomplete);
        EXPECT_TRUE(store.ReadPage(4, 0, read.data(), 1024));
        EXPECT_EQ(read, data);
    }
}

TEST_F(VolumeStore, APulledCableClosesTheHandleAndOnlyOpenBringsTheMeterBack)
{
    ChdMSDDataFlash store("E");
    meter.Unplug();
    EXPECT_FALSE(store.RewritePage(0));
    EXPECT_EQ(store.GetLastError(), Status::DeviceLost);
    EXPECT_EQ(meter.OpenHandles(), 0u);
    EXPECT_TRUE(store.Close());

    EXPECT_FALSE(store.Open());
    // A missing drive is not waited for, unlike one that another program holds.
    EXPECT_EQ(pc.clockMilliseconds, 0u);
    EXPECT_EQ(pc.output, "INVALID_HANDLE_VALUE 2\n");

    meter.Replug();
    EXPECT_FALSE(store.RewritePage(0));
    EXPECT_TRUE(store.Open());
    EXPECT_TRUE(store.RewritePage(0));
}

TEST_F(VolumeStore, WaitsSixteenTimesForAnotherProgram)
{
    ChdMSDDataFlash store("E");
    // The sixteenth attempt succeeds after 15 waits of 500 ms, 7500 in all. Sixteen refusals cost
    // 16 waits, so the last attempt too is followed by one.
    meter.Refuse(Call::Open, 15);
    EXPECT_TRUE(store.Open());
    EXPECT_EQ(pc.clockMilliseconds, 7500u);

    meter.Refuse(Call::Open, 16);
    EXPECT_FALSE(store.Open());
    EXPECT_EQ(pc.clockMilliseconds, 7500u + 8000);
    EXPECT_THAT(pc.log, EndsWith("ChdMSDDataFlash.cpp :     163 : [D] INVALID_HANDLE_VALUE 32 \n"));
}

TEST_F(VolumeStore, SaysWhatWentWrongWithTheVolume)
{
    ChdMSDDataFlash store("E");
    meter.Refuse(Call::Close);
    EXPECT_FALSE(store.Open());
    // A refused size query gives 0, a volume that cannot be opened 0xFFFFFFFF.
    meter.Refuse(Call::Size);
    EXPECT_EQ(store.GetTotalSize(), 0u);
    meter.Unplug();
    EXPECT_TRUE(store.Close());
    EXPECT_EQ(store.GetTotalSize(), 0xFFFFFFFF);

    EXPECT_EQ(pc.output, "Already opened\n"
                         "IOCTL_DISK_GET_DRIVE_GEOMETRY_EX GetLastError 1117\n"
                         "CreateFile INVALID_HANDLE_VALUE 2\n");
    EXPECT_EQ(pc.log,
              "sources/win32/CweOSVersion.cpp :     45 : [D] OS version 10 0 1 \n"
              "commons/sources/hardware/dataflash/ChdMSDDataFlash.cpp :     72 : [D] OS MS Windows \n"
              "commons/sources/hardware/dataflash/ChdMSDDataFlash.cpp :     137 : [D] Already opened \n"
              "commons/sources/hardware/dataflash/ChdMSDDataFlash.cpp :     256 : [D] INVALID_HANDLE_VALUE 2 \n");
}

TEST_F(VolumeStore, CallsOnlyTheWorkstationOfVersionSixVista)
{
    const std::pair<Platform::SystemVersion, const char*> cases[] = {
        {{6, 0, 1}, "MS Vista"}, {{6, 0, 3}, "MS Windows"}, {{6, 1, 1}, "MS Windows"}};
    for (const auto& [version, name] : cases) {
        pc.version = version;
        // The second and third cases expect the same name, so a line left over from the second
        // would satisfy the third.
        pc.log.clear();
        const ChdMSDDataFlash store("E");
        EXPECT_THAT(pc.log, HasSubstr(name));
    }
}

} // namespace
