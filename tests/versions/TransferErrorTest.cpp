/*
 * Makes the first, second, third and further flash transfers of one sequence of changes fail in
 * turn, once for a passing fault and once for a lasting one. Each pass starts from the same image,
 * and none may cost the partition its consistent flag.
 */
#include "tests/versions/Damage.h"

namespace KOS::Testing {
namespace {

Status MountAndChange(TestVolume& volume)
{
    KOS_TRY(volume.Mount());
    KOS_TRY(ReadFile("EA:f9"));
    KOS_TRY(WriteFile("EA:new", Pattern(300)));
    KOS_TRY(Remove("EA:f0"));
    // The flush belongs to the sequence, so that writes still in the cache can fail too.
    return volume.Disk().Flush();
}

class TransferError : public testing::TestWithParam<Version> {};

// Without the flag a partition cannot be written again until it is formatted.
TEST_P(TransferError, NeverClearsTheConsistentFlag)
{
    TestVolume volume({.version = GetParam(), .pages = 80});
    Populate();
    ASSERT_EQ(volume.Remount(), Status::Ok);
    const FlashBytes before = volume.Flash().Bytes();

    for (const auto failure : {RecordingFlash::Failure::Once, RecordingFlash::Failure::ForGood}) {
        for (unsigned transfer = 1;; ++transfer) {
            // A lasting fault from the previous pass would also break Connect, so the chip is
            // healed first. The new fault is set after Connect, which keeps it out of that call.
            volume.Flash().Heal();
            volume.Flash().Bytes() = before;
            ASSERT_EQ(volume.Connect(), Status::Ok);
            volume.Flash().FailTransfer(transfer, failure);

            const Status status = MountAndChange(volume);

            // The sequence ended before reaching the chosen transfer, so every earlier one has
            // been tried.
            if (!volume.Flash().HasFailed()) {
                EXPECT_EQ(status, Status::Ok);
                break;
            }
            ASSERT_NE(status, Status::Inconsistent) << "transfer " << transfer;
            ASSERT_TRUE(IsFlaggedConsistent(volume)) << "transfer " << transfer;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, TransferError, testing::Values(Version::V1, Version::V2, Version::V3),
                         [](const auto& test) { return NameOf(test.param); });

} // namespace
} // namespace KOS::Testing
