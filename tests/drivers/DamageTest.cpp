// Every change, with each sector of the partition damaged in turn. Whatever the change answers, the flash agrees: 0
// means that it was made, and only 1 and 14 leave that open.

#include "tests/fixtures/TestVolume.h"

#include <functional>
#include <optional>

namespace KOS::Testing {
namespace {

// Both have the same length, so after a swap only the bytes of "EA:dir/a" tell which state is on
// the flash.
const std::string kA = Pattern(1000, 1);
const std::string kB = Pattern(1000, 2);
const std::string kPiece = Pattern(500, 3);

// Ok, or why the path names nothing that can be looked at.
Status LookUp(const char* path)
{
    // What is filled in here is dropped; the callers need only the status.
    EntryInfo info;
    return CKDirectory().GetInfoOf(path, info);
}

// Whether the flash shows the change; none when the damage hides it.
using Probe = std::function<std::optional<bool>()>;

// Any third status, such as a read error, proves neither state and gives none. For Remove the
// roles turn round: NotFound means made, Ok means not made.
std::optional<bool> Either(Status made, Status notMade, Status found)
{
    if (found == made || found == notMade)
        return found == made;
    return std::nullopt;
}

// A failed read, or contents that match neither state, gives none and not false, so a file spoilt
// by the damage is not taken for an unmade change.
std::optional<bool> ContentsAre(const std::string& made, const std::string& notMade)
{
    const Result<std::string> contents = ReadFile("EA:dir/a");
    if (!contents || (*contents != made && *contents != notMade))
        return std::nullopt;
    return *contents == made;
}

// Each row runs on the same image, where "a" holds kA and "b" holds kB. The probe must give false
// on that image and true after an undamaged run; the test asserts both before it relies on the
// probe.
const struct Change {
    const char* name;
    Status (*run)();
    Probe made;
} kChanges[] = {
    {"Create", [] { return MakeDirectory("EA:dir/new"); },
     [] { return Either(Status::Ok, Status::NotFound, LookUp("EA:dir/new")); }},
    {"Append", [] { return WriteFile("EA:dir/a", kPiece, 1000); }, [] { return ContentsAre(kA + kPiece, kA); }},
    {"Overwrite", [] { return WriteFile("EA:dir/a", kPiece, 100); },
     [] { return ContentsAre(kA.substr(0, 100) + kPiece + kA.substr(600), kA); }},
    {"Truncate", [] { return TruncateFile("EA:dir/a", 130); }, [] { return ContentsAre(kA.substr(0, 130), kA); }},
    {"Rename", [] { return CKFile("EA:dir/a").Rename("c"); },
     [] { return Either(Status::Ok, Status::NotFound, LookUp("EA:dir/c")); }},
    {"Swap", [] { return CKDirectory("EA:dir").SwapEntries("a", "b"); }, [] { return ContentsAre(kB, kA); }},
    {"Remove", [] { return Remove("EA:dir/a"); },
     [] { return Either(Status::NotFound, Status::Ok, LookUp("EA:dir/a")); }},
};

class DamagedSector : public testing::TestWithParam<VolumeShape> {};

// Each change runs once on the intact image, to prove the probe, and then once for each sector
// with that sector damaged.
TEST_P(DamagedSector, LeavesNoAnswerThatTheFlashBelies)
{
    TestVolume volume(GetParam());
    ASSERT_EQ(MakeDirectory("EA:dir"), Status::Ok);
    ASSERT_EQ(WriteFile("EA:dir/a", kA), Status::Ok);
    ASSERT_EQ(WriteFile("EA:dir/b", kB), Status::Ok);
    ASSERT_EQ(volume.Remount(), Status::Ok);
    // A copy, since the flash changes with every run and each round has to start from these bytes.
    const FlashBytes start = volume.Flash().Bytes();
    const unsigned sectors = volume.Partition().SectorCount();

    unsigned changes = 0;
    unsigned decided = 0;
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.name);
        ASSERT_EQ(volume.Restore(start), Status::Ok);
        // An empty optional equals neither false nor true, so this check and the one after the run
        // also fail when the probe cannot decide.
        ASSERT_EQ(change.made(), false);
        const Status undamaged = change.run();
        // A version without this change skips it before it is counted, so the bound at the end
        // does not rise for it.
        if (undamaged == Status::NotSupported)
            continue;
        ASSERT_EQ(undamaged, Status::Ok);
        ASSERT_EQ(change.made(), true);
        ++changes;
        for (unsigned sector = 0; sector < sectors; ++sector) {
            SCOPED_TRACE(testing::Message() << "sector " << sector);
            ASSERT_EQ(volume.Restore(start), Status::Ok);
            volume.EditSector(sector, [](Sector&) {});
            // The bit is flipped last and directly in the raw bytes, so no later edit touches the
            // sector before the change runs.
            volume.RawBytes(sector).back() ^= 1;
            const Status answer = change.run();
            // The flash is given a copy of its own present bytes before the probe looks. If that
            // is refused, the image shows nothing about the change, and the sector is passed over.
            if (volume.Restore(FlashBytes(volume.Flash().Bytes())) != Status::Ok)
                continue;
            const std::optional<bool> made = change.made();
            if (!made)
                continue;
            ++decided;
            const bool undecided = answer == Status::Busy || answer == Status::DeviceLost;
            // A decided round passes with Ok and the change found, or with another status and the
            // change absent. NoSpace with the change on the flash fails.
            EXPECT_TRUE(undecided || *made == (answer == Status::Ok)) << "answered status " << static_cast<int>(answer);
        }
        ASSERT_FALSE(HasFailure());
    }
    // Keeps the test from passing on skipped rounds alone: 50 sectors and 7 changes need more than
    // 175 decided ones. If no change were supported, 0 > 0 would fail as well.
    EXPECT_GT(decided, sectors * changes / 2);
}

INSTANTIATE_TEST_SUITE_P(, DamagedSector,
                         testing::Values(VolumeShape{.version = Version::V2, .pages = 60},
                                         VolumeShape{.version = Version::V3, .pages = 60},
                                         VolumeShape{.version = Version::V3, .sectorsPerPage = 2, .pages = 70}),
                         [](const auto& test) {
                             // Two of the shapes share a version, so the sectors of a page are
                             // needed to keep the names distinct.
                             return NameOf(test.param.version) + "With" + std::to_string(test.param.sectorsPerPage) +
                                    "SectorsAPage";
                         });

} // namespace
} // namespace KOS::Testing
