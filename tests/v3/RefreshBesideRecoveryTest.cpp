// Wear work beside a mount that rolls a change back.

#include "tests/v3/Interruption.h"

namespace KOS::Testing {
namespace {

// The roll-back makes the free list anew with every treatment held back, and lets all that is due run once it is
// done: an area that the rebuild never writes is treated too, and the switch stays as it was.
TEST(V3RefreshBesideRecovery, ARollBackEndsWithEveryDueAreaTreated)
{
    // The partition fills area 1; area 2 lies behind it.
    TestVolume volume({.sectorsPerPage = 2, .pages = 248});
    ASSERT_EQ(WriteFile("EA:kept", Pattern(4096, 7)), Status::Ok);
    const Interruption write(volume, [] { return WriteFile("EA:log", Pattern(900, 2)); });

    CKDOS::Instance().SetMaintenance(true, false);
    volume.CutPower();
    volume.Flash().Bytes() = write.WithCurrentState(kOpen);
    ASSERT_EQ(volume.Connect(), Status::Ok);
    auto& disk = dynamic_cast<IKDOSDiskFlashAT45XXXV3&>(volume.Disk());
    constexpr uint8_t kBehind = 2;
    ASSERT_NE(volume.Flash().GetAreaFirstPage(kBehind), IKDataStorage::kNoPage);
    while (disk.Wear().Counters()[kBehind] < disk.DueCount(kBehind))
        disk.Wear().Increment(kBehind);
    ASSERT_TRUE(disk.IsAreaDue(kBehind));

    ASSERT_EQ(volume.Mount(), Status::Ok);
    EXPECT_FALSE(disk.IsAreaDue(kBehind));
    EXPECT_TRUE(CKDOS::Instance().IsMaintenanceEnabled());
    EXPECT_TRUE(Tree() == write.before);
    EXPECT_TRUE(volume.Audit());
}

} // namespace
} // namespace KOS::Testing
