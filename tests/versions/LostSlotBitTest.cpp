// A flipped bit in a slot bitmap can call a slot free that is in use. Freed slots are cleared, so what one holds shows
// it.

#include "tests/versions/Damage.h"

namespace KOS::Testing {
namespace {

struct Case {
    Version version;
    SectorType lost;
};

class LostSlotBit : public testing::TestWithParam<Case> {};

// Where the entry of a file lies, or its first index entry.
SlotAddress SlotOf(TestVolume& volume, const char* path, SectorType type)
{
    CKFile file(path);
    EXPECT_EQ(file.Open(CKFile::kRead), Status::Ok);
    const SlotAddress entry = file.Descriptor()->address;
    return type == SectorType::Directory ? entry : volume.LogicalSector(entry.Sector()).Entry(entry.Slot()).ChildLink();
}

TEST_P(LostSlotBit, ASlotThatHoldsARecordIsPassedOver)
{
    TestVolume volume({.version = GetParam().version});
    ASSERT_EQ(WriteFile("EA:a", "alpha"), Status::Ok);
    ASSERT_EQ(WriteFile("EA:b", "bravo"), Status::Ok);
    FileTree expected = Tree();

    const SlotAddress lost = SlotOf(volume, "EA:a", GetParam().lost);
    volume.EditSector(PhysicalPlace(volume, lost),
                      [&](Sector& sector) { sector.header.SetBitmap(sector.header.Bitmap() & ~(1U << lost.Slot())); });
    ASSERT_EQ(WriteFile("EA:c", "charlie"), Status::Ok);
    expected["EA:c"] = "charlie";
    EXPECT_EQ(Tree(), expected);
}

// A freed index entry of the first version keeps its bytes, so there nothing shows a lost bit.
INSTANTIATE_TEST_SUITE_P(Versions, LostSlotBit,
                         testing::Values(Case{Version::V1, SectorType::Directory},
                                         Case{Version::V2, SectorType::Directory}, Case{Version::V2, SectorType::Index},
                                         Case{Version::V3, SectorType::Directory},
                                         Case{Version::V3, SectorType::Index}),
                         [](const auto& tested) {
                             return NameOf(tested.param.version) +
                                    (tested.param.lost == SectorType::Directory ? "Entry" : "Index");
                         });

} // namespace
} // namespace KOS::Testing
