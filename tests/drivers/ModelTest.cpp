// Seeded random operations, each compared with a map from paths to contents.
#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"
#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

using enum Status;

struct Geometry {
    unsigned clusterSize;
    unsigned sectorsPerPage;
    unsigned pages = 248; // Whole erase areas, since one that has erased pages is not rotated.
    bool getsFull = true;
};
using Case = std::tuple<Version, Geometry>;

class RandomOperations : public testing::TestWithParam<Case> {
protected:
    unsigned Below(size_t bound) { return static_cast<unsigned>(random() % bound); }
    std::string AnyName() { return {'n', static_cast<char>('a' + Below(12))}; }

    // Often at the end of a cluster or of an index entry, where cursors go wrong.
    unsigned AnyOffset(size_t limit)
    {
        const unsigned units[] = {1, 1, shape.clusterSize, shape.clusterSize * kClustersPerIndexEntry};
        const unsigned offset = Below(limit + 1);
        return offset - offset % units[Below(std::size(units))];
    }

    // Empty when there is none.
    std::string AnyPath(bool directory)
    {
        std::vector<std::string> paths(directory ? 1 : 0, "EA:");
        for (const auto& [path, contents] : model) {
            if (path.ends_with('/') == directory)
                paths.push_back(path);
        }
        return paths.empty() ? "" : paths[Below(paths.size())];
    }

    bool IsTaken(const std::string& path) const { return model.contains(path) || model.contains(path + "/"); }

    // A refusal for lack of space is believed only when little is left. A copying version needs room for the copies,
    // and keeps half the size of its map in hand.
    bool Succeeded(Status status, size_t bytes = 0)
    {
        if (status != NoSpace) {
            EXPECT_EQ(status, Ok);
            return status == Ok;
        }
        ++refusals;
        const ListEnds& freeList = volume.Partition().Descriptor().freeList;
        const unsigned reserved =
            CKFileSystemDataFlashV3::ReservedSectors(volume.Partition().SectorCount(), volume.Disk().SectorsPerPage());
        if (shape.version == Version::V1)
            EXPECT_EQ(freeList.head.Sector(), freeList.tail.Sector());
        else
            EXPECT_LE(volume.Partition().FreeSectors(), std::max(32U, 20 + reserved / 2) + 2 * bytes / kPayloadSize);
        return false;
    }

    void Create(bool directory)
    {
        const std::string path = AnyPath(true) + AnyName();
        const Status status = directory ? MakeDirectory(path) : CKFile(path.c_str()).Create();
        if (IsTaken(path))
            EXPECT_EQ(status, Exists);
        else if (Succeeded(status))
            model[directory ? path + "/" : path];
    }

    void WriteTo(const std::string& path)
    {
        std::string& contents = model[path];
        const auto position = static_cast<uint32_t>(Below(2) == 0 ? contents.size() : AnyOffset(contents.size()));
        std::string bytes =
            Pattern(std::max(1U, AnyOffset(Below(3) == 0 ? 6000 * shape.sectorsPerPage : 300)), Below(1000000));
        if (!Succeeded(WriteFile(path, bytes, position), bytes.size())) {
            if (shape.version != Version::V1)
                return;
            // Without transactions, what fitted stays.
            bytes.resize(CKFile(path.c_str()).GetSize() - position);
        }
        contents.replace(position, bytes.size(), bytes);
    }

    void Truncate(const std::string& path)
    {
        std::string& contents = model[path];
        const unsigned size = AnyOffset(contents.size());
        const size_t clusters = (contents.size() - size) / shape.clusterSize;
        if (Succeeded(TruncateFile(path, size), clusters * kPayloadSize))
            contents.resize(size);
    }

    // Never refused for lack of space: a full partition must not be a trap.
    void RemovePath(const std::string& path)
    {
        const auto next = model.upper_bound(path);
        const bool hasChildren = path.ends_with('/') && next != model.end() && next->first.starts_with(path);
        EXPECT_EQ(Remove(path), hasChildren ? NotEmpty : Ok) << path;
        if (!hasChildren)
            model.erase(path);
    }

    void RenameOrSwap(const std::string& path)
    {
        const std::string directory = path.substr(0, path.size() - 2);
        const std::string name = AnyName();
        const std::string other = directory + name;
        if (other == path || model.contains(other + "/")) {
            EXPECT_EQ(CKFile(path.c_str()).Rename(name.c_str()), Exists);
        } else if (model.contains(other)) {
            if (Succeeded(CKDirectory(directory.c_str()).SwapEntries(name.c_str(), &path[directory.size()])))
                model[path].swap(model[other]);
        } else if (Succeeded(CKFile(path.c_str()).Rename(name.c_str()))) {
            model[other] = model[path];
            model.erase(path);
        }
    }

    void Step(bool filling)
    {
        const std::string file = AnyPath(false);
        const unsigned choice = Below(100);
        if (choice < 2) {
            EXPECT_EQ(volume.Remount(), Ok);
        } else if (choice < 16 || file.empty()) {
            Create(choice < 5);
        } else if (choice < 19) {
            if (const std::string directory = AnyPath(true); directory != "EA:")
                RemovePath(directory);
        } else if (choice < (filling ? 21 : 42)) {
            RemovePath(file);
        } else if (choice < (filling ? 26 : 60)) {
            Truncate(file);
        } else if (choice >= 92 && shape.version == Version::V3) {
            RenameOrSwap(file);
        } else {
            WriteTo(file);
        }
    }

    void Compare()
    {
        ASSERT_TRUE(Tree() == model);
        ASSERT_TRUE(volume.Audit(model));
    }

    const Geometry geometry = std::get<Geometry>(GetParam());
    const VolumeShape shape{.version = std::get<0>(GetParam()),
                            .sectorsPerPage = geometry.sectorsPerPage,
                            .pages = geometry.pages,
                            .clusterSize = geometry.clusterSize};
    TestVolume volume{shape};
    std::mt19937 random{shape.clusterSize + shape.sectorsPerPage};
    FileTree model;
    unsigned refusals = 0;
};

TEST_P(RandomOperations, AgreeWithTheModel)
{
    const uint16_t freeWhenFresh = volume.Partition().FreeSectors();
    for (int step = 0; step < 2000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        Step(step % 400 < 300);
        if (step % 20 == 0)
            Compare();
        if (HasFailure())
            return;
    }
    Compare();
    EXPECT_EQ(refusals > 0, geometry.getsFull) << "whether the partition was ever full";
    if (shape.version == Version::V3) {
        // The area of the control sectors wears first. The other writes spread over all areas of the partition.
        const CKPartition& partition = volume.Partition();
        const auto control = static_cast<uint16_t>(partition.FirstSector() + partition.Descriptor().upperControlSector);
        EXPECT_NE(volume.Disk().AreaRotation(control), 0);
    }

    while (!model.empty() && !HasFailure())
        RemovePath(std::string(model.rbegin()->first));
    ASSERT_EQ(volume.Remount(), Ok);
    Compare();
    EXPECT_EQ(volume.Partition().FreeSectors(), freeWhenFresh);
}

std::string CaseName(const testing::TestParamInfo<Case>& test)
{
    const auto [version, geometry] = test.param;
    return NameOf(version) + "_Cluster" + std::to_string(geometry.clusterSize) + "_PageOf" +
           std::to_string(geometry.sectorsPerPage);
}

constexpr Geometry kGeometries[] = {{32, 1}, {64, 2}, {128, 1}, {256, 1}, {256, 4}};

INSTANTIATE_TEST_SUITE_P(Driver, RandomOperations,
                         testing::Combine(testing::Values(Version::V1, Version::V2, Version::V3),
                                          testing::ValuesIn(kGeometries)),
                         CaseName);

// With more than 2560 free sectors V3 leaves an emptied one in its list. The first partition starts above that and
// fills up; the second is above it for most of the run, and crosses it in both directions.
constexpr Geometry kRoomyGeometries[] = {{256, 4, 760}, {32, 4, 2040, false}};

INSTANTIATE_TEST_SUITE_P(Roomy, RandomOperations,
                         testing::Combine(testing::Values(Version::V3), testing::ValuesIn(kRoomyGeometries)), CaseName);

} // namespace
} // namespace KOS::Testing
