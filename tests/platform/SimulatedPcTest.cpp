// Other tests prove nothing if the simulated PC lets pass what Windows refuses, or if its faults do not strike.

#include "platform/simulated/Pc.h"
#include "tests/fixtures/ScratchFile.h"

#include <gmock/gmock.h>

namespace {

using namespace Platform;
using namespace Simulated;

// The drive comes before the volume because members are initialised in order and the device opens
// what was just plugged in. The buffer is aligned and zero, so a write shows against the drive's
// 0xFF.
struct SimulatedPc : testing::Test {
    Drive& drive = ResetPc().PlugMeter('E', 4);
    Device volume{VolumePath('E'), Access::Transfer};
    alignas(kDiskSectorSize) uint8_t memory[3 * kDiskSectorSize] = {};
};

TEST_F(SimulatedPc, RefusesTransfersThatAreUnalignedOutsideTheVolumeOrWithoutRights)
{
    // One thing is wrong at a time: the buffer's address, the length, the position, the access
    // right, and last a range of 1536 + 1024 bytes that runs past the end.
    EXPECT_EQ(Write(volume.Get(), memory + 8, 512), 0u);
    EXPECT_EQ(Write(volume.Get(), memory, 264), 0u);
    EXPECT_FALSE(Seek(volume.Get(), 264));
    EXPECT_EQ(Write(Device(VolumePath('E'), Access::QueryVolume).Get(), memory, 512), 0u);
    ASSERT_TRUE(Seek(volume.Get(), 1536));
    EXPECT_EQ(Write(volume.Get(), memory, 1024), 0u);
    EXPECT_THAT(drive.Snapshot(), testing::Each(0xFF));
}

TEST_F(SimulatedPc, AFaultStrikesOnceAndTheObserverSeesWhatReachedTheVolume)
{
    std::vector<std::pair<size_t, size_t>> seen;
    drive.ObserveWrites(
        [&](size_t offset, std::span<const uint8_t> bytes) { seen.emplace_back(offset, bytes.size()); });
    // Counts writes only: the read between them moves the position to 1024 but leaves the second
    // write as the one cut to 512 bytes.
    drive.InjectFault(Fault::Short, 2, Transfers::Writes);

    EXPECT_EQ(Write(volume.Get(), memory, 512), 512u);
    EXPECT_EQ(Read(volume.Get(), memory + 1024, 512), 512u);
    EXPECT_EQ(Write(volume.Get(), memory, 1024), 512u);
    EXPECT_EQ(drive.Bytes()[1535], 0);
    EXPECT_EQ(drive.Bytes()[1536], 0xFF);
    EXPECT_EQ(Write(volume.Get(), memory, 512), 512u);
    EXPECT_EQ(seen, (decltype(seen){{0, 512}, {1024, 512}, {1536, 512}}));
}

TEST_F(SimulatedPc, ALockKeepsOthersOutUntilTheCableIsPulled)
{
    ASSERT_TRUE(LockVolume(volume.Get()));
    EXPECT_FALSE(Device(VolumePath('E'), Access::Transfer));

    drive.Unplug();
    EXPECT_FALSE(Device(VolumePath('E'), Access::QueryVolume));
    drive.Replug();
    EXPECT_TRUE(Device(VolumePath('E'), Access::Transfer));
    // The old handle stays dead after the replug, though new ones open. It is still the one handle
    // counted below.
    EXPECT_FALSE(IsMediumPresent(volume.Get()));
    EXPECT_EQ(drive.OpenHandles(), 1u);
}

TEST_F(SimulatedPc, WritesToAVolumeInAFileReachTheFile)
{
    const ScratchFile file(std::vector<uint8_t>(512, 0x55));
    ThePc().PlugMeterFile('F', file.Path());
    // The temporary device closes at the end of this statement, before the file is read.
    EXPECT_EQ(Write(Device(VolumePath('F'), Access::Transfer).Get(), memory, 512), 512u);
    EXPECT_EQ(file.Read(), std::vector<uint8_t>(512, 0));
}

} // namespace
