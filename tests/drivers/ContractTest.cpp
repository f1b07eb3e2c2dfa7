#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

TEST(V3Contract, KeepsAFileOverARemount)
{
    TestVolume volume;
    ASSERT_EQ(MakeDirectory("EA:dir"), Status::Ok);
    ASSERT_EQ(WriteFile("EA:dir/a", Pattern(4000)), Status::Ok);
    ASSERT_EQ(volume.Remount(), Status::Ok);
    EXPECT_EQ(Tree(), (FileTree{{"EA:dir/", ""}, {"EA:dir/a", Pattern(4000)}}));
    EXPECT_TRUE(volume.Audit());
}

} // namespace
} // namespace KOS::Testing
