// The cable is pulled after each single write of a change.
#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

using enum Status;

// The payload of eight sectors more than the cache list has room for, so such a change cannot be
// held there as a whole.
constexpr size_t kLargerThanTheCache = (SectorCacheList::kCapacity + 8) * kPayloadSize;

// Rows are filled by position and leave out trailing defaults, so a new member belongs at the end.
// "nullptr, false, true" sets onlyV3, for example.
struct Change {
    const char* name;
    Status (*run)();
    // Run by SetUp, thus before the recording starts; null when the common tree is enough.
    Status (*prepare)() = nullptr;
    bool needsLargePartition = false;
    bool onlyV3 = false;
    bool mayShortenOnV2 = false; // It empties "EA:dir/b" in several transactions.
};

Status WriteLargeFile()
{
    // Begins at offset 0, over what SetUp wrote, and goes on in steps of 2048, so the last piece
    // may reach past kLargerThanTheCache. Each piece takes its offset as seed.
    for (uint32_t done = 0; done < kLargerThanTheCache; done += 2048)
        KOS_TRY(WriteFile("EA:dir/b", Pattern(2048, done), done));
    return Ok;
}

// Leaves nearly all unused sectors of a V3 partition obsolete, so that a large write has to reclaim them.
Status FillAndRemove()
{
    Status status = Ok;
    // Only a status other than Ok ends the loop. NoSpace is the aim here; any other one is a real
    // failure and is handed on, so that SetUp stops.
    for (uint32_t size = 0; status == Ok; size += 256)
        status = WriteFile("EA:filler", Pattern(256), size);
    return status == NoSpace ? Remove("EA:filler") : status;
}

const Change kChanges[] = {
    {"CreateFile", [] { return CKFile("EA:dir/new").Create(); }},
    {"CreateDirectory", [] { return MakeDirectory("EA:new"); }},
    {"FirstWrite", [] { return WriteFile("EA:empty", Pattern(700, 5)); }},
    {"Append", [] { return WriteFile("EA:a", Pattern(2500, 6), 1000); }},
    {"Overwrite", [] { return WriteFile("EA:dir/b", Pattern(1500, 7), 100); }},
    {"Truncate", [] { return TruncateFile("EA:dir/b", 500); }},
    {"RemoveFile", [] { return Remove("EA:dir/b"); }, nullptr, false, false, true},
    {"RemoveDirectory", [] { return Remove("EA:dir/sub"); }},
    {"Rename", [] { return CKFile("EA:a").Rename("renamed"); }, nullptr, false, true},
    {"Swap", [] { return CKDirectory("EA:").SwapEntries("a", "empty"); }, nullptr, false, true},
    {"WriteLarge", [] { return WriteFile("EA:dir/b", Pattern(kLargerThanTheCache, 8)); }, nullptr, true},
    {"RemoveLarge", [] { return Remove("EA:dir/b"); }, WriteLargeFile, false, false, true},
    {"WriteAfterFilling", [] { return WriteFile("EA:a", Pattern(6000, 9), 900); }, FillAndRemove},
};

// SetUp leaves the directory sectors full, so the entry needs another sector, which its removal
// empties again. The tree ends as it began.
Status AddAndRemoveEntry()
{
    KOS_TRY(MakeDirectory("EA:new"));
    return Remove("EA:new");
}

// With more than 2560 free sectors V3 leaves an emptied one in its list, and takes it into use again from there.
const Change kChangesWithPlentyFree[] = {
    {"Truncate", [] { return TruncateFile("EA:dir/b", 2500); }},
    {"AppendAfterTruncation", [] { return WriteFile("EA:dir/b", Pattern(300, 6), 2560); },
     [] { return TruncateFile("EA:dir/b", 2560); }},
    {"RemoveLastOfSector", [] { return Remove("EA:new"); }, [] { return MakeDirectory("EA:new"); }},
    {"CreateInEmptiedSector", [] { return MakeDirectory("EA:again"); }, AddAndRemoveEntry},
};

// V3 refuses the sizes whose map would reach into the backup page.
constexpr unsigned SmallPartitionPages(unsigned sectorsPerPage)
{
    // The result is in pages: 200 sectors make 200 pages of one or 100 of two, while pages of four
    // get 72, which is 288 sectors.
    return sectorsPerPage == 4 ? 72 : 200 / sectorsPerPage;
}

struct Case {
    Version version;
    unsigned sectorsPerPage;
    unsigned clusterSize;
    unsigned pages;
    // Points into one of the static tables above, which outlive the tests.
    const Change* change;
};

class PowerCut : public testing::TestWithParam<Case> {
protected:
    // Two directory sectors, both full, and files whose clusters alternate.
    void SetUp() override
    {
        ASSERT_EQ(MakeDirectory("EA:dir"), Ok);
        ASSERT_EQ(MakeDirectory("EA:dir/sub"), Ok);
        // Gives "a" 4 x 250 = 1000 bytes and "b" 4 x 850 = 3400. The offsets in the tables rely on
        // this: Append writes at 1000, the end of "a".
        for (uint32_t part = 0; part < 4; ++part) {
            ASSERT_EQ(WriteFile("EA:a", Pattern(250, part), part * 250), Ok);
            ASSERT_EQ(WriteFile("EA:dir/b", Pattern(850, 10 + part), part * 850), Ok);
        }
        for (char name = 'c'; name < 'c' + 10; ++name)
            ASSERT_EQ(WriteFile(std::string("EA:dir/") + name, ""), Ok);
        ASSERT_EQ(WriteFile("EA:empty", ""), Ok);
        ASSERT_EQ(change.prepare != nullptr ? change.prepare() : Ok, Ok);
        // Preparation and remount are over before the test starts to record, so the recorded
        // writes belong to the change alone.
        ASSERT_EQ(volume.Remount(), Ok);
    }

    // Takes the old tree by value and cuts its "b" to the length found. With 1024 bytes left of
    // 3400, these must be the first 1024, and every other path must be unchanged. A missing "b" is
    // not a shortened one; the caller has compared with the new tree before.
    bool IsShortened(const FileTree& tree, FileTree before) const
    {
        const auto file = tree.find("EA:dir/b");
        if (GetParam().version != Version::V2 || !change.mayShortenOnV2 || file == tree.end())
            return false;
        before[file->first] = before[file->first].substr(0, file->second.size());
        return tree == before;
    }

    const Change& change = *GetParam().change;
    TestVolume volume{{.version = GetParam().version,
                       .sectorsPerPage = GetParam().sectorsPerPage,
                       .pages = GetParam().pages,
                       .clusterSize = GetParam().clusterSize}};
};

TEST_P(PowerCut, LeavesTheOldTreeOrTheNew)
{
    const FileTree before = Tree();
    // The image before the change. The recorded writes are applied to it one by one, so it must be
    // taken before the change runs.
    FlashBytes flash = volume.Flash().Bytes();
    volume.Flash().StartRecording();
    ASSERT_EQ(change.run(), Ok);
    const std::vector<DeviceWrite> writes = volume.Flash().StopRecording();
    const FileTree after = Tree();
    // If both trees were equal, every cut would count as committed and the test would prove
    // nothing.
    ASSERT_TRUE(before != after);

    bool committed = false;
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE("cut after write " + std::to_string(i + 1) + " of " + std::to_string(writes.size()));
        // The writes add up: in round i the image holds the first i + 1 of them. What recovery and
        // the extra file write goes to the volume and not to this image, so it does not reach the
        // next round.
        writes[i].ApplyTo(flash);
        ASSERT_EQ(volume.Restore(flash), Ok);
        const FileTree tree = Tree();
        // Once the new tree has appeared it must stay. If it first shows after write 6 of 9, the
        // cuts after 7, 8 and 9 must show it too; going back to the old tree fails.
        ASSERT_TRUE(tree == after || (!committed && (tree == before || IsShortened(tree, before))));
        committed = tree == after;
        ASSERT_TRUE(volume.Audit(tree));

        // What the recovery left must also carry the next change.
        ASSERT_EQ(WriteFile("EA:next", "measurement"), Ok);
        FileTree next = tree;
        next["EA:next"] = "measurement";
        ASSERT_TRUE(Tree() == next);
        ASSERT_TRUE(volume.Audit(next));
    }
    // Holds the result of the last cut, where all writes are applied. Without any recorded write
    // it is still false, and this fails.
    EXPECT_TRUE(committed) << "the change was reported before it was on the flash";
}

// Three page sizes, each paired with one cluster size. The 13 changes give 39 cases for V3, and
// the 11 that V2 also takes give 33 more, 72 in all.
std::vector<Case> Cases()
{
    constexpr std::pair<unsigned, unsigned> kPagesAndClusters[] = {{1, 32}, {2, 128}, {4, 256}};
    std::vector<Case> cases;
    for (const Change& change : kChanges) {
        for (const auto& [sectorsPerPage, clusterSize] : kPagesAndClusters) {
            const unsigned pages =
                change.needsLargePartition ? 440 / sectorsPerPage : SmallPartitionPages(sectorsPerPage);
            // The loop variable has to be a reference: the address of a copy would dangle after
            // its round.
            cases.push_back({Version::V3, sectorsPerPage, clusterSize, pages, &change});
            if (!change.onlyV3)
                cases.push_back({Version::V2, sectorsPerPage, clusterSize, pages, &change});
        }
    }
    return cases;
}

std::vector<Case> RoomyCases()
{
    std::vector<Case> cases;
    // 760 pages of 4 sectors make 3040, which leaves room for more than 2560 free ones beside the
    // small tree.
    for (const Change& change : kChangesWithPlentyFree)
        cases.push_back({Version::V3, 4, 256, 760, &change});
    return cases;
}

// The cluster size is left out, as each page size has just one. "Truncate" is in both tables and
// would give the same name twice, but the prefixes Driver and Roomy keep the two apart.
std::string CaseName(const testing::TestParamInfo<Case>& test)
{
    const Case& own = test.param;
    return NameOf(own.version) + "_" + own.change->name + "_PageOf" + std::to_string(own.sectorsPerPage);
}

INSTANTIATE_TEST_SUITE_P(Driver, PowerCut, testing::ValuesIn(Cases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Roomy, PowerCut, testing::ValuesIn(RoomyCases()), CaseName);

} // namespace
} // namespace KOS::Testing
