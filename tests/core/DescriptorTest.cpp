/*
 * Checks the bookkeeping behind an open file without any disk: the lock and open count of a
 * descriptor, and the arithmetic that turns a seek into a position. The tables set the state
 * directly, make one call and compare the result with the state left behind.
 */
#include "filesystem/core/CKFile.h"
#include "filesystem/core/ObjectDescriptor.h"

#include <gtest/gtest.h>

namespace KOS {
namespace {

TEST(Descriptor, AWriterExcludesEveryoneButALookUp)
{
    using enum LockMode;
    const struct {
        LockMode held;
        LockMode wanted;
        bool lookUp;
        Status status;
        LockMode after;
    } cases[] = {
        {None, Exclusive, false, Status::Ok, Exclusive},     {None, Shared, true, Status::Ok, None},
        {None, None, false, Status::BadArgument, None},      {Shared, Shared, false, Status::Ok, Shared},
        {Shared, Exclusive, false, Status::Busy, Shared},    {Shared, Exclusive, true, Status::Busy, Shared},
        {Exclusive, Shared, false, Status::Busy, Exclusive}, {Exclusive, Exclusive, false, Status::Busy, Exclusive},
        {Exclusive, Shared, true, Status::Ok, Exclusive},
    };
    // A look-up that succeeds is counted like any opening but leaves the lock as it was, and it
    // gets past a writer. A refusal changes neither lock nor count.
    for (const auto& each : cases) {
        SCOPED_TRACE(&each - cases);
        ObjectDescriptor descriptor;
        descriptor.openCount = 1;
        descriptor.lock = each.held;
        EXPECT_EQ(descriptor.Open(each.wanted, each.lookUp), each.status);
        EXPECT_EQ(descriptor.lock, each.after);
        EXPECT_EQ(descriptor.openCount, each.status == Status::Ok ? 2 : 1);
    }
}

TEST(Descriptor, TheCountWrapsAtNeitherEndAndTheLastCloseUnlocks)
{
    ObjectDescriptor descriptor;
    // 255 is the highest count; one more opening is refused instead of wrapping to 0, which would
    // look like a closed object.
    for (int opening = 0; opening < 255; ++opening)
        ASSERT_EQ(descriptor.Open(LockMode::Shared, false), Status::Ok);
    EXPECT_EQ(descriptor.Open(LockMode::Shared, false), Status::OutOfRange);

    for (int opening = 0; opening < 255; ++opening) {
        ASSERT_EQ(descriptor.lock, LockMode::Shared);
        EXPECT_EQ(descriptor.Close(), Status::Ok);
    }
    // Closing what is already closed succeeds and leaves the count at 0.
    EXPECT_EQ(descriptor.Close(), Status::Ok);
    EXPECT_EQ(descriptor.openCount, 0);
    EXPECT_EQ(descriptor.lock, LockMode::None);
}

TEST(Cursor, ASeekTargetStaysWithinThirtyTwoBits)
{
    using enum SeekOrigin;
    // The size is 100 throughout. Offsets from the end count backwards, so 7 gives 93, and 101
    // gives 0xFFFFFFFF, which lies beyond the end and is left for the caller to refuse. An empty
    // target means that the request has no position at all.
    const struct {
        uint32_t position;
        int32_t offset;
        SeekOrigin origin;
        std::optional<uint32_t> target;
    } cases[] = {
        {40, 7, Start, 7},
        {40, -1, Start, {}},
        {40, 7, End, 93},
        {40, 101, End, 0xFFFFFFFF},
        {40, -1, End, {}},
        {40, -40, Current, 0},
        {40, -41, Current, {}},
        {0x80000000, INT32_MIN, Current, 0},
        {0xFFFFFFFE, 1, Current, 0xFFFFFFFF},
        {0xFFFFFFFE, 2, Current, {}},
        {40, 0, SeekOrigin{3}, {}},
    };
    for (const auto& each : cases) {
        CKFile file;
        file.Cursor().position = each.position;
        EXPECT_EQ(file.ComputeSeekTarget(each.offset, each.origin, 100), each.target) << &each - cases;
    }
}

} // namespace
} // namespace KOS
