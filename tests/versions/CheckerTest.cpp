/*
 * Damages a sound flash image in one way at a time and expects the partition checker to answer
 * with the matching numeric code. The cases are a table of functions that run against a mounted
 * TestVolume, and the image is restored before each one, so no case meets the damage of another.
 * Two further tests cast to the V1 and V2 checkers to call what those classes offer beyond the
 * common check: comparing list ends, copying a partition and checking the lists alone.
 */
#include "filesystem/drivers/v1/CKPartitionCheckerV1.h"
#include "filesystem/drivers/v2/CKPartitionCheckerV2.h"
#include "tests/versions/Damage.h"

namespace KOS::Testing {
namespace {

using enum SectorType;

Damage SetNextLink(SectorType list, SlotAddress ListEnds::*end, SlotAddress link)
{
    return Edit(EndOf(list, end), [=](Sector& sector) { sector.header.SetNextLink(link); });
}

// The forward links stay whole, so a walk from the head still reaches the tail. Just a comparison
// of the back links can notice this damage.
Damage SetTailsPreviousLink(SectorType list, SlotAddress link)
{
    return Edit(EndOf(list, &ListEnds::tail), [=](Sector& sector) { sector.header.SetPrevLink(link); });
}

// The type is written straight into header byte 1, which leaves the links of the sector as they
// were.
Damage SetHeadsType(SectorType list, SectorType type)
{
    return Edit(EndOf(list, &ListEnds::head),
                [=](Sector& sector) { sector.header.bytes[1] = static_cast<uint8_t>(type); });
}

// The head is looked up when the damage runs, as its address differs between volumes. Its next
// link then names the head itself, so on a list of several sectors a walk never arrives at the
// tail.
Damage LoopAtHead(SectorType list)
{
    return [=](TestVolume& volume) {
        SetNextLink(list, &ListEnds::head, GetListEnds(volume.Partition().Descriptor(), list).head)(volume);
    };
}

Damage SetControlWord(unsigned word, unsigned value)
{
    return Edit(CurrentControl, [=](Sector& control) { PayloadWords::Set(control, word, value); });
}

Damage AddToControlWord(unsigned word, unsigned amount)
{
    return Edit(CurrentControl,
                [=](Sector& control) { PayloadWords::Set(control, word, PayloadWords::Get(control, word) + amount); });
}

// Payload word 0 names the first map sector, and word 1 gets the same number. A control sector
// that lists maps 132 and 130 would then list 132 and 132.
void ListFirstMapTwice(TestVolume& volume)
{
    SetControlWord(1, FirstMapOf(CurrentControl)(volume))(volume);
}

// The word receives a sector number, not a slot address. The sector stays on the free list, so it
// is reached from two places.
Damage StartChainAtFreeSector(unsigned word)
{
    return [=](TestVolume& volume) {
        SetControlWord(word, volume.Partition().Descriptor().freeList.head.Sector())(volume);
    };
}

struct DamagedPartition {
    // The numeric value of the CheckCode that Check must return.
    int code;
    // Names separated by spaces. The test searches this text for the name of its version and skips
    // the case if it is not there.
    std::string_view versions;
    const char* what;
    Damage damage;
};

// Most damage breaks one thing, but pairs of broken lists also fix the order of the checks. With
// both the directory and the free list looping the code is 4 and not 6, and with both the index
// and the data list looping it is 7 and not 5.
std::vector<DamagedPartition> DamagedPartitions()
{
    // With eight slots to a sector this is slot 0 of sector 8191, far beyond a partition of 100
    // pages.
    constexpr SlotAddress kOutside{0xFFF8};
    return {
        {1, "V3", "no control sector", Both(BreakChecksum(CurrentControl), BreakChecksum(OtherControl))},
        {4, "V1 V2 V3", "free list ends early", SetNextLink(Free, &ListEnds::head, kNoLink)},
        {4, "V1 V2 V3", "free sector unreadable", BreakChecksum(EndOf(Free, &ListEnds::tail))},
        {4, "V1 V2 V3", "the free list comes first", Both(LoopAtHead(Directory), LoopAtHead(Free))},
        {5, "V1 V2 V3", "index list goes on behind its tail", SetNextLink(Index, &ListEnds::tail, SlotAddress(8))},
        {5, "V1 V2 V3", "data sector on the index list", SetHeadsType(Index, Data)},
        {6, "V1 V2 V3", "directory list loops", LoopAtHead(Directory)},
        {6, "V1 V2 V3", "directory list links back wrongly", SetTailsPreviousLink(Directory, kOutside)},
        {7, "V1 V2 V3", "data list leaves the partition", SetNextLink(Data, &ListEnds::head, kOutside)},
        {7, "V1 V2 V3", "the data list comes before the index list", Both(LoopAtHead(Index), LoopAtHead(Data))},
        {8, "V2 V3", "an unused control word is set", SetControlWord(100, 1)},
        {8, "V2", "map sector unreadable", BreakChecksum(FirstMapOf(CurrentControl))},
        {8, "V2", "map sector listed twice", ListFirstMapTwice},
        {9, "V1 V2 V3", "sectors on no list", [](TestVolume& volume) { CutFreeList(volume, 3); }},
        {11, "V2 V3", "update open", SetState(CurrentControl, 1)},
        {12, "V2 V3", "commit unfinished", SetState(CurrentControl, 2)},
        {13, "V2 V3", "other control sector open", SetState(OtherControl, 1)},
        {13, "V2 V3", "other control sector unreadable", BreakChecksum(OtherControl)},
        {14, "V1 V2 V3", "another type id", [](TestVolume& volume) { ++volume.Partition().Descriptor().typeId; }},
        {15, "V2 V3", "control sector of the wrong role", SetWrongRole(CurrentControl)},
        {15, "V2", "map sector of the wrong role", SetWrongRole(FirstMapOf(CurrentControl))},
        {16, "V2", "control sector unreadable", BreakChecksum(CurrentControl)},
        // V3 takes the generation from the stamps that it can read.
        {16, "V3", "stamp names the unreadable one", Both(BreakChecksum(CurrentControl), FlipParity(OtherControl))},
        {17, "V2 V3", "stamps of the wrong parity", Both(FlipParity(CurrentControl), FlipParity(OtherControl))},
        {18, "V3", "free sector on the obsolete index chain", StartChainAtFreeSector(126)},
        {19, "V3", "free sector on the obsolete directory chain", StartChainAtFreeSector(125)},
        {20, "V3", "free sector on the obsolete data chain", StartChainAtFreeSector(127)},
        {21, "V3", "free count", AddToControlWord(124, 1)},
        {22, "V3", "removal pending", SetControlWord(123, 8)},
        {23, "V3", "used count", AddToControlWord(1, 8)},
    };
}

class Checker : public testing::TestWithParam<Version> {};

TEST_P(Checker, NamesEachKindOfDamageAndWritesNothing)
{
    TestVolume volume({.version = GetParam(), .pages = 100});
    Populate();
    ASSERT_EQ(volume.Remount(), Status::Ok);
    const FlashBytes sound = volume.Flash().Bytes();

    for (const auto& [code, versions, what, damage] : DamagedPartitions()) {
        if (versions.find(NameOf(GetParam())) == std::string_view::npos)
            continue;
        SCOPED_TRACE(what);
        ASSERT_EQ(volume.Restore(sound), Status::Ok);
        // The restored image has to pass first, so that the code below can come from the damage
        // alone.
        ASSERT_TRUE(volume.Checker().IsValid(volume.Partition()));
        damage(volume);
        // Recording starts after the damage, whose own writes must not count against the checker.
        volume.Flash().StartRecording();

        EXPECT_EQ(static_cast<int>(volume.Check()), code);
        EXPECT_FALSE(volume.Checker().IsValid(volume.Partition()));

        // A sector that the checker changed in the cache would reach the chip only now, so the
        // flush has to come before the recording is examined.
        EXPECT_EQ(volume.Disk().Flush(), Status::Ok);
        EXPECT_TRUE(volume.Flash().StopRecording().empty());
    }
    EXPECT_EQ(volume.Checker().Check(nullptr), CheckCode::NoPartition);
}

INSTANTIATE_TEST_SUITE_P(, Checker, testing::Values(Version::V1, Version::V2, Version::V3),
                         [](const auto& test) { return NameOf(test.param); });

TEST(V1Checker, ComparesListEndsAndCopiesAPartition)
{
    TestVolume volume({.version = Version::V1, .pages = 8});
    CKPartition& source = volume.Partition();
    auto& checker = static_cast<CKPartitionCheckerV1&>(volume.Checker());
    checker.SaveListEnds(source.Descriptor());
    EXPECT_TRUE(checker.MatchesSavedListEnds(source.Descriptor()));
    // The 600 bytes take three clusters from the free list, which moves its head away from the
    // saved one.
    ASSERT_EQ(WriteFile("EA:file", Pattern(600)), Status::Ok);
    EXPECT_FALSE(checker.MatchesSavedListEnds(source.Descriptor()));

    // The source covers pages 8 to 15, so this partition follows it directly. Its sector 0 is raw
    // sector 8 as counted from the start of the source.
    PartitionDescriptor behind{.firstPage = 16, .lastPage = 23};
    CKPartition target(volume.Disk(), nullptr, behind, 16);
    EXPECT_TRUE(checker.HaveSameListEnds(source, source));
    EXPECT_FALSE(checker.HaveSameListEnds(source, target));

    ASSERT_EQ(checker.CopyPartition(source, target), Status::Ok);
    ASSERT_EQ(volume.Disk().Flush(), Status::Ok);
    EXPECT_EQ(behind.flags, source.Descriptor().flags);
    for (unsigned sector = 0; sector < 8; ++sector)
        EXPECT_EQ(volume.RawSector(8 + sector), volume.RawSector(sector)) << sector;
    // The damaged sector belongs to the source, so the copy has to report it instead of passing it
    // on.
    BreakChecksum(EndOf(Data, &ListEnds::head))(volume);
    EXPECT_EQ(checker.CopyPartition(source, target), Status::ChecksumMismatch);
}

// In a full check the cut free list alone gives code 9 and the open update alone gives 11. The
// check of the lists has to accept both and still find the loop that is added last.
TEST(V2Checker, CheckOfTheListsAloneSeesOnlyTheLists)
{
    TestVolume volume({.version = Version::V2, .pages = 20});
    auto& checker = static_cast<CKPartitionCheckerV2&>(volume.Checker());
    CutFreeList(volume, 3);
    SetState(CurrentControl, 1)(volume);
    EXPECT_EQ(checker.CheckListsOnly(&volume.Partition()), CheckCode::Consistent);
    LoopAtHead(Free)(volume);
    EXPECT_EQ(checker.CheckListsOnly(&volume.Partition()), CheckCode::FreeListBroken);
}

} // namespace
} // namespace KOS::Testing
