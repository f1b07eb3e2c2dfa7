// A control sector or a copy of a map sector gone bad by itself has a twin, and a cut in the change that follows must
// cost nothing: the next mount finds the old tree or the new one, whole, with no physical sector owned twice.

#include "filesystem/drivers/v3/Layout.h"
#include "tests/v3/Interruption.h"
#include "tests/versions/Damage.h"

#include <set>

namespace KOS::Testing {
namespace {

constexpr uint16_t kPhysicalMask = 0x7FFF;
constexpr uint8_t kDamageBit = 0x10;

// Every entry, read back through the library; nothing when anything does not read.
std::optional<FileTree> ReadTree(const std::string& directory = "EA:")
{
    FileTree tree;
    const Result<std::vector<std::string>> names = List(directory);
    if (!names)
        return std::nullopt;
    for (const std::string& name : *names) {
        const std::string path = directory + name;
        if (name.ends_with('/')) {
            std::optional<FileTree> below = ReadTree(path);
            if (!below)
                return std::nullopt;
            tree[path] = "";
            tree.merge(*below);
            continue;
        }
        const Result<std::string> contents = ReadFile(path);
        if (!contents)
            return std::nullopt;
        tree[path] = *contents;
    }
    return tree;
}

// The copies of the map that verify hold the same map, which gives each physical sector of the data area one owner.
// Once a change has run, both copies of every map sector verify.
testing::AssertionResult MapIsSound(TestVolume& volume, bool bothVerify, unsigned deadMapSector = ~0U)
{
    if (volume.Disk().Flush() != Status::Ok)
        return testing::AssertionFailure() << "the flush fails";
    volume.Disk().DropCachedSectors();
    const V3Layout layout(volume.Partition());
    std::vector<unsigned> owners(layout.DataSectors());
    for (unsigned mapIndex = 0; mapIndex < layout.MapSectors(); ++mapIndex) {
        std::vector<Sector> copies;
        for (const unsigned copy : {0U, 1U}) {
            const Sector map = volume.RawSector(layout.MapSectorLocation(mapIndex, copy));
            if (volume.Disk().VerifyChecksum(map) == Status::Ok)
                copies.push_back(map);
            else if (bothVerify && mapIndex != deadMapSector)
                return testing::AssertionFailure() << "a copy of map sector " << mapIndex << " does not verify";
        }
        if (copies.empty() && mapIndex == deadMapSector)
            continue;
        if (copies.empty())
            return testing::AssertionFailure() << "no copy of map sector " << mapIndex << " verifies";
        for (unsigned word = 0; word < PayloadWords::kCount; ++word) {
            const unsigned logical = mapIndex * PayloadWords::kCount + word;
            if (logical >= layout.DataSectors())
                break;
            const uint16_t physical = PayloadWords::Get(copies.front(), word) & kPhysicalMask;
            if (physical != (PayloadWords::Get(copies.back(), word) & kPhysicalMask))
                return testing::AssertionFailure() << "the copies differ for logical sector " << logical;
            if (physical >= owners.size() || ++owners[physical] > 1)
                return testing::AssertionFailure() << "physical sector " << physical << " has two owners";
        }
    }
    return testing::AssertionSuccess();
}

void Garble(FlashBytes& flash, size_t offset, size_t length)
{
    std::ranges::copy(Pattern(length, 99), Reach(flash, offset, length).begin());
}

// A few directories and files, some of them behind the first map sector.
FileTree LiveIn()
{
    FileTree tree;
    for (const std::string directory : {"EA:logs/", "EA:logs/old/", "EA:cal/"}) {
        EXPECT_EQ(MakeDirectory(directory), Status::Ok);
        tree[directory] = "";
    }
    for (unsigned file = 0; file < 12; ++file) {
        const std::string path = (file % 3 == 0   ? "EA:logs/m"
                                  : file % 3 == 1 ? "EA:logs/old/m"
                                                  : "EA:cal/m") +
                                 std::to_string(file);
        tree[path] = Pattern(file * 811 % 2900 + 100, file);
        EXPECT_EQ(WriteFile(path, tree[path]), Status::Ok);
    }
    EXPECT_EQ(Remove("EA:cal/m5"), Status::Ok);
    tree.erase("EA:cal/m5");
    return tree;
}

struct Change {
    const char* name;
    Status (*run)();
};

const Change kChanges[] = {
    {"directory", [] { return MakeDirectory("EA:cal/new/"); }},
    {"overwrite", [] { return WriteFile("EA:logs/m3", Pattern(1500, 51), 200); }},
    {"removal", [] { return Remove("EA:logs/old/m4"); }},
};

const VolumeShape kShapes[] = {
    {.sectorsPerPage = 1, .pages = 300, .clusterSize = 64},
    {.sectorsPerPage = 2, .pages = 120, .clusterSize = 64},
    {.sectorsPerPage = 4, .pages = 100, .clusterSize = 64},
};

// How a cut meets the write that it stops: before the write, garbling its page, or with the first half of its bytes
// programmed and the rest as it was.
enum class Tear { NotDone, Garbled, Half };

// The flash before a change and the pages that the change programs, in their order.
struct Recorded {
    FlashBytes start;
    std::vector<DeviceWrite> writes;
    FileTree before;
    FileTree after;
    size_t currentOffset = 0; // Of the control sector that the change makes current.
    size_t otherOffset = 0;
    size_t dataAreaStart = 0;
    size_t dataAreaEnd = 0;
    size_t controlPagesStart = 0;
    size_t mapAreaStart = 0;
    unsigned sectorsPerPage = 1;
    bool ofAChange = true; // Else of a recovery.
    bool completesARemoval = false;
    // A bit that flips by itself once so many writes are done, at this offset.
    std::optional<std::pair<size_t, size_t>> damage;

    // The data area, the backup page and the map. The control pages are left out: with several sectors a page, the
    // mount may put the backup over the page of a control sector that fails its checksum before it decides anything.
    std::span<const uint8_t> BelowControlPages(const FlashBytes& flash) const
    {
        return std::span(flash).subspan(dataAreaStart, controlPagesStart - dataAreaStart);
    }

    // Whether a mount that refused left all of that as it was before.
    bool KeptBelowControlPages(const FlashBytes& now, const FlashBytes& earlier) const
    {
        return std::ranges::equal(BelowControlPages(now), BelowControlPages(earlier));
    }

    // How many writes come before the current control sector holds the commit request; all of them when it never does.
    size_t WritesBeforeTheRequest() const
    {
        size_t done = 0;
        while (done < writes.size() && Cut(done + 1, false)[currentOffset] != kCommit)
            ++done;
        return done;
    }

    // A removal's commit releases the file's sectors in place. A recovery that completes a removal does the same to
    // the index and data sectors that it releases, and to the obsolete ones that it links anew.
    bool ReleasesInPlace(size_t done) const
    {
        const size_t offset = writes[done].offset;
        if (offset < dataAreaStart || offset >= dataAreaEnd)
            return false;
        if (ofAChange)
            return Cut(done, false)[currentOffset] == kCommit;
        Sector present;
        std::copy_n(start.begin() + static_cast<std::ptrdiff_t>(offset), kSectorSize, present.Bytes());
        const SectorType type = present.header.Type();
        return completesARemoval &&
               (type == SectorType::Index || type == SectorType::Data || type == SectorType::Obsolete);
    }

    // Whether a cut that garbles write `done` tears a sector that the new state still needs, judged from the format:
    // a release in place, with one sector a page so that no backup keeps the page, of a sector that still holds taken
    // slots once the change is done. What it holds is gone, and nothing else: the files with a slot in it answer with
    // the damage, every other one reads back whole. A sector that ends with none held only what the change gives up.
    bool TearsASectorInUse(size_t done) const
    {
        if (sectorsPerPage != 1 || !ReleasesInPlace(done))
            return false;
        const FlashBytes end = Cut(writes.size(), false);
        Sector released;
        std::copy_n(end.begin() + static_cast<std::ptrdiff_t>(writes[done].offset), kSectorSize, released.Bytes());
        const SectorType type = released.header.Type();
        const bool member = type == SectorType::Index || type == SectorType::Directory || type == SectorType::Data;
        return member && released.header.Bitmap() != 0;
    }

    // A cut before write `done`, or in it, which leaves its page garbled.
    FlashBytes Cut(size_t done, bool garbled) const { return Cut(done, garbled ? Tear::Garbled : Tear::NotDone); }

    FlashBytes Cut(size_t done, Tear tear) const
    {
        FlashBytes flash = start;
        for (size_t write = 0; write < done; ++write) {
            if (damage && damage->first == write)
                flash[damage->second] ^= kDamageBit;
            writes[write].ApplyTo(flash);
        }
        if (damage && damage->first == done)
            flash[damage->second] ^= kDamageBit;
        if (tear == Tear::Garbled) {
            writes[done].ApplyTo(flash);
            Garble(flash, writes[done].offset, writes[done].bytes.size());
        } else if (tear == Tear::Half) {
            const std::vector<uint8_t>& bytes = writes[done].bytes;
            std::copy_n(bytes.begin(), bytes.size() / 2, Reach(flash, writes[done].offset, bytes.size()).begin());
        }
        return flash;
    }
};

// `damage` strikes the mounted partition, and the change runs on without a remount.
Recorded Record(TestVolume& volume, const std::function<void(TestVolume&)>& damage, const Change& change)
{
    Recorded recorded;
    recorded.before = *ReadTree();
    const auto [current, other] = CKMappedFileSystem::GetControlSectors(volume.Partition());
    // A change makes the other control sector current.
    recorded.currentOffset = (volume.Partition().FirstSector() + other) * size_t{kSectorSize};
    recorded.otherOffset = (volume.Partition().FirstSector() + current) * size_t{kSectorSize};
    recorded.dataAreaStart = volume.Partition().FirstSector() * size_t{kSectorSize};
    recorded.dataAreaEnd = recorded.dataAreaStart + V3Layout(volume.Partition()).DataSectors() * size_t{kSectorSize};
    recorded.controlPagesStart =
        (volume.Partition().FirstSector() + V3Layout(volume.Partition()).LowerControlPageStart()) * size_t{kSectorSize};
    const V3Layout layout(volume.Partition());
    recorded.sectorsPerPage = layout.SectorsPerPage();
    recorded.mapAreaStart =
        (volume.Partition().FirstSector() + layout.DataSectors() + layout.SectorsPerPage()) * size_t{kSectorSize};
    damage(volume);
    recorded.start = volume.Flash().Bytes();
    volume.Flash().StartRecording();
    EXPECT_EQ(change.run(), Status::Ok);
    recorded.writes = volume.Flash().StopRecording();
    recorded.after = *ReadTree();
    return recorded;
}

// A control sector goes bad by itself once `done` writes of the change are on the flash, while the change runs on:
// the library may still hold the sector sound in its cache. `current` names the one that the change makes current.
Recorded RecordDamagedOnTheWay(TestVolume& volume, const Change& change, size_t done, bool current)
{
    size_t written = 0;
    size_t offset = 0;
    const auto damage = [&](TestVolume& damaged) {
        const auto [now, other] = CKMappedFileSystem::GetControlSectors(damaged.Partition());
        offset = (damaged.Partition().FirstSector() + (current ? other : now) + 1) * size_t{kSectorSize} - 1;
        damaged.Flash().afterWrite = [&damaged, &written, &offset, done] {
            if (++written == done)
                damaged.Flash().Bytes()[offset] ^= kDamageBit;
        };
    };
    Recorded recorded = Record(volume, damage, change);
    volume.Flash().afterWrite = nullptr;
    recorded.damage = std::pair(done, offset);
    return recorded;
}

// What a mount of the flash gives: 0 and the old or the new tree, whole, on a sound map, and a partition that takes
// the next change.
testing::AssertionResult ComesOutWhole(TestVolume& volume, const FlashBytes& flash, const Recorded& recorded)
{
    if (const Status mounted = volume.Restore(flash); mounted != Status::Ok)
        return testing::AssertionFailure() << "the mount answers " << static_cast<int>(mounted);
    const std::optional<FileTree> tree = ReadTree();
    if (!tree || (*tree != recorded.before && *tree != recorded.after))
        return testing::AssertionFailure() << "the tree is neither the old nor the new one";
    if (testing::AssertionResult audit = volume.Audit(*tree); !audit)
        return audit;
    if (testing::AssertionResult map = MapIsSound(volume, false); !map)
        return map;
    if (const Status next = WriteFile("EA:next", "measurement"); next != Status::Ok)
        return testing::AssertionFailure() << "the next change answers " << static_cast<int>(next);
    if (const Status again = volume.Remount(); again != Status::Ok)
        return testing::AssertionFailure() << "the remount answers " << static_cast<int>(again);
    FileTree expected = *tree;
    expected["EA:next"] = "measurement";
    if (ReadTree() != expected)
        return testing::AssertionFailure() << "the next change did not keep the tree";
    return MapIsSound(volume, true);
}

// What a mount gives after a cut tore write `done`, a release in place of a sector that the new tree still uses: 0,
// and the new tree, but for the files with a slot in the torn sector, which answer 9 or 10, and which can be removed.
// Those are the files that answer with the damage when that sector goes bad by itself once the change is done.
testing::AssertionResult TornCostsWhatItHolds(TestVolume& volume, const FlashBytes& flash, const Recorded& recorded,
                                              size_t done)
{
    FlashBytes bad = recorded.Cut(recorded.writes.size(), false);
    bad[recorded.writes[done].offset + kSectorSize - 1] ^= kDamageBit;
    std::set<std::string> inside;
    if (const Status mounted = volume.Restore(bad); mounted != Status::Ok)
        return testing::AssertionFailure()
               << "the sector gone bad by itself: the mount answers " << static_cast<int>(mounted);
    for (const auto& [path, contents] : recorded.after) {
        const Result<std::string> read = path.ends_with('/') ? Result<std::string>(contents) : ReadFile(path);
        if (!read || *read != contents)
            inside.insert(path);
    }
    if (inside.empty())
        return testing::AssertionFailure() << "no file has a slot in the torn sector";
    if (const Status mounted = volume.Restore(flash); mounted != Status::Ok)
        return testing::AssertionFailure() << "the mount answers " << static_cast<int>(mounted);
    FileTree kept;
    for (const auto& [path, contents] : recorded.after) {
        if (path.ends_with('/')) {
            kept[path] = contents;
            continue;
        }
        const Result<std::string> read = ReadFile(path);
        if (!inside.contains(path)) {
            if (!read || *read != contents)
                return testing::AssertionFailure() << path << " does not read back whole";
            kept[path] = contents;
        } else if (read && *read == contents) {
            // The cut left what the file has there as it was.
            kept[path] = contents;
        } else if (read || (read.Error() != Status::ChecksumMismatch && read.Error() != Status::Inconsistent)) {
            return testing::AssertionFailure()
                   << path << ", with a slot in the torn sector, answers "
                   << (read ? std::string("0 with wrong bytes") : std::to_string(static_cast<int>(read.Error())));
        } else if (const Status removed = Remove(path); removed != Status::Ok) {
            return testing::AssertionFailure() << "the removal of " << path << " answers " << static_cast<int>(removed);
        }
    }
    if (const Status next = WriteFile("EA:next", "measurement"); next != Status::Ok)
        return testing::AssertionFailure() << "the next change answers " << static_cast<int>(next);
    if (const Status again = volume.Remount(); again != Status::Ok)
        return testing::AssertionFailure() << "the remount answers " << static_cast<int>(again);
    kept["EA:next"] = "measurement";
    if (ReadTree() != kept)
        return testing::AssertionFailure() << "the tree is not the new one without the files in the torn sector";
    return MapIsSound(volume, true);
}

// Sweeps the cuts of a recorded change, and sums up what did not come out whole: the first case of each kind of
// failure, and how many cases there were.
class Failures {
public:
    // With `edges`, only so many writes at either end are cut, and every eleventh between them. With `halves`, each
    // cut also leaves its write half done.
    void Sweep(TestVolume& volume, const Recorded& recorded, const std::string& label, size_t edges = 0,
               bool halves = false)
    {
        Judge(ComesOutWhole(volume, recorded.Cut(recorded.writes.size(), false), recorded), label, "no cut");
        const size_t writes = recorded.writes.size();
        for (size_t done = 0; done < writes; ++done) {
            if (edges != 0 && done >= edges && done + edges < writes && done % 11 != 0)
                continue;
            for (const Tear tear : {Tear::NotDone, Tear::Garbled, Tear::Half}) {
                if (tear == Tear::Half && !halves)
                    continue;
                const char* const how[] = {"", ", garbled", ", half written"};
                const FlashBytes flash = recorded.Cut(done, tear);
                Judge(tear != Tear::NotDone && recorded.TearsASectorInUse(done)
                          ? TornCostsWhatItHolds(volume, flash, recorded, done)
                          : ComesOutWhole(volume, flash, recorded),
                      label, "a cut at write " + std::to_string(done) + how[static_cast<int>(tear)]);
            }
        }
    }

    void Judge(const testing::AssertionResult& result, const std::string& label, const std::string& when)
    {
        ++cases_;
        if (result)
            return;
        const std::string what = label + ": " + result.message();
        auto [found, added] = seen_.try_emplace(what, 0, when);
        ++found->second.first;
        if (added)
            ADD_FAILURE() << what << ": " << when;
    }

    testing::AssertionResult None() const
    {
        if (seen_.empty())
            return testing::AssertionSuccess() << cases_ << " cases";
        testing::AssertionResult failure = testing::AssertionFailure();
        for (const auto& [what, count] : seen_)
            failure << count.first << " of " << cases_ << " cases: " << what << "\n";
        return failure;
    }

private:
    unsigned cases_ = 0;
    std::map<std::string, std::pair<unsigned, std::string>> seen_;
};

// Runs `cases` on a lived-in volume of each shape, mounted, with the flash that it holds then.
void OnEachLivedInVolume(const std::function<void(const VolumeShape&, TestVolume&, const FlashBytes&)>& cases)
{
    for (const VolumeShape& shape : kShapes) {
        TestVolume volume(shape);
        LiveIn();
        ASSERT_EQ(volume.Remount(), Status::Ok);
        const FlashBytes image = volume.Flash().Bytes();
        cases(shape, volume, image);
    }
}

// One sector gone bad between two changes, the current control sector or a copy of a map sector or both, each with a
// sound twin; then a cut at every write of the next change, before the write or garbling its page.
TEST(V3Twins, BadSectorWithASoundTwinCostsNothingToACutOfTheNextChange)
{
    enum class Map { Sound, Committed, Working };
    const struct {
        bool control;
        Map map;
        const char* name;
    } kinds[] = {
        {false, Map::Sound, "nothing"},
        {true, Map::Sound, "current control"},
        {false, Map::Committed, "committed copy of map sector 1"},
        {false, Map::Working, "working copy of map sector 1"},
        {true, Map::Committed, "current control and committed copy of map sector 1"},
        {true, Map::Working, "current control and working copy of map sector 1"},
    };
    Failures failures;
    OnEachLivedInVolume([&](const VolumeShape& shape, TestVolume& volume, const FlashBytes& image) {
        for (const auto& kind : kinds) {
            for (const Change& change : kChanges) {
                const std::string label =
                    std::string(kind.name) + ", " + change.name + ", " + std::to_string(shape.sectorsPerPage);
                SCOPED_TRACE(label);
                ASSERT_EQ(volume.Restore(image), Status::Ok);
                const auto damage = [&](TestVolume& damaged) {
                    const unsigned working = damaged.Partition().Descriptor().generation & 1U;
                    const uint16_t map = V3Layout(damaged.Partition())
                                             .MapSectorLocation(1, kind.map == Map::Working ? working : 1 - working);
                    if (kind.control)
                        BreakChecksum(CurrentControl)(damaged);
                    if (kind.map != Map::Sound)
                        BreakChecksum([=](TestVolume&) { return map; })(damaged);
                };
                failures.Sweep(volume, Record(volume, damage, change), label);
            }
        }
    });
    EXPECT_TRUE(failures.None());
}

// The current control sector goes bad once it holds the commit request, and a cut follows at any write of the commit.
// While none of the commit is on the flash the old tree comes back. Once a map copy is, the old maps are going and
// the new snapshot is lost with the bad sector: the mount refuses, and writes nothing.
TEST(V3Twins, CommitRequestHiddenByABadSectorIsUndoneOnlyWhileTheOldMapsAreWhole)
{
    Failures failures;
    unsigned undone = 0;
    unsigned refused = 0;
    OnEachLivedInVolume([&](const VolumeShape& shape, TestVolume& volume, const FlashBytes& image) {
        for (const Change& change : kChanges) {
            const std::string label = std::string(change.name) + ", " + std::to_string(shape.sectorsPerPage);
            SCOPED_TRACE(label);
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            const Recorded recorded = Record(
                volume, [](TestVolume&) {}, change);
            const size_t requested = recorded.WritesBeforeTheRequest();
            ASSERT_LT(requested, recorded.writes.size());
            for (size_t done = requested + 1; done < recorded.writes.size(); ++done) {
                for (const bool garbled : {false, true}) {
                    FlashBytes flash = recorded.Cut(done, garbled);
                    if (flash[recorded.currentOffset] != kCommit || flash[recorded.otherOffset] != kIdle)
                        continue;
                    flash[recorded.currentOffset + kSectorSize - 1] ^= 1;
                    const std::string when = "a cut at write " + std::to_string(done) + (garbled ? ", garbled" : "");
                    const bool begun = done > requested + 1 || garbled;
                    if (begun && volume.Restore(flash) == Status::Inconsistent) {
                        // Nothing written, but for the page that the cut tore, which the backup may have put back.
                        ++refused;
                        const auto kept = [&](const FlashBytes& before) {
                            return recorded.KeptBelowControlPages(volume.Flash().Bytes(), before);
                        };
                        failures.Judge(kept(flash) || (garbled && kept(recorded.Cut(done, false)))
                                           ? testing::AssertionSuccess()
                                           : testing::AssertionFailure() << "the refusing mount wrote",
                                       label, when);
                        continue;
                    }
                    const testing::AssertionResult whole = ComesOutWhole(volume, flash, recorded);
                    undone += whole ? 1 : 0;
                    failures.Judge(whole, label, when);
                }
            }
        }
    });
    EXPECT_TRUE(failures.None());
    EXPECT_GT(undone, 0U);
    EXPECT_GT(refused, 0U);
}

// A copy of map sector 1 goes bad on the flash while the library holds it clean in its cache, after the mount and
// before the change: the working copy, which the change then reads, or the committed one, which a cut of the change
// falls back on. Either way its twin is sound when the change first writes the sector.
TEST(V3Twins, MapCopyGoneBadBehindTheCacheCostsNothingToACutOfTheChange)
{
    Failures failures;
    OnEachLivedInVolume([&](const VolumeShape& shape, TestVolume& volume, const FlashBytes& image) {
        for (const bool committed : {false, true}) {
            for (const Change& change : kChanges) {
                const std::string label = std::string(committed ? "committed" : "working") + ", " + change.name + ", " +
                                          std::to_string(shape.sectorsPerPage);
                SCOPED_TRACE(label);
                ASSERT_EQ(volume.Restore(image), Status::Ok);
                const auto damage = [&](TestVolume& damaged) {
                    ASSERT_TRUE(ReadTree()); // Every map sector is in the cache now.
                    // The change takes the other copy for its working one.
                    const unsigned current = damaged.Partition().Descriptor().generation & 1U;
                    const uint16_t map =
                        V3Layout(damaged.Partition()).MapSectorLocation(1, committed ? current : 1 - current);
                    damaged.RawBytes(map).back() ^= 1;
                };
                failures.Sweep(volume, Record(volume, damage, change), label);
            }
        }
    });
    EXPECT_TRUE(failures.None());
}

// A working copy of a map sector that the change wrote goes bad once the commit request is on the flash, and a cut
// follows at any write of the commit. The mount comes out whole or refuses and writes nothing; right after the request,
// while no committed copy carries the commit, the old maps are whole and the old tree comes back.
TEST(V3Twins, RequestedCommitWhoseWorkingMapCopyWentBadIsUndoneWhileTheOldMapsAreWhole)
{
    Failures failures;
    unsigned undone = 0;
    OnEachLivedInVolume([&](const VolumeShape& shape, TestVolume& volume, const FlashBytes& image) {
        for (const Change& change : kChanges) {
            const std::string label = std::string(change.name) + ", " + std::to_string(shape.sectorsPerPage);
            SCOPED_TRACE(label);
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            const Recorded recorded = Record(
                volume, [](TestVolume&) {}, change);
            const V3Layout layout(volume.Partition());
            const uint16_t generation = volume.Partition().Descriptor().generation;
            const size_t first = volume.Partition().FirstSector() * size_t{kSectorSize};
            const size_t requested = recorded.WritesBeforeTheRequest();
            ASSERT_LT(requested, recorded.writes.size());
            for (size_t done = requested + 1; done < recorded.writes.size(); ++done) {
                for (unsigned mapIndex = 0; mapIndex < layout.MapSectors(); ++mapIndex) {
                    FlashBytes flash = recorded.Cut(done, false);
                    if (flash[recorded.otherOffset] != kIdle)
                        break;
                    const size_t working =
                        first + layout.MapSectorLocation(mapIndex, generation & 1U) * size_t{kSectorSize};
                    Sector map;
                    std::copy_n(flash.begin() + static_cast<std::ptrdiff_t>(working), kSectorSize, map.Bytes());
                    if (map.header.Generation() != generation)
                        continue;
                    flash[working + kSectorSize - 1] ^= 1;
                    const std::string when =
                        "a cut at write " + std::to_string(done) + ", map sector " + std::to_string(mapIndex);
                    if (volume.Restore(flash) == Status::Inconsistent) {
                        failures.Judge(recorded.KeptBelowControlPages(volume.Flash().Bytes(), flash)
                                           ? testing::AssertionSuccess()
                                           : testing::AssertionFailure() << "the refusing mount wrote",
                                       label, when);
                        continue;
                    }
                    const testing::AssertionResult whole = ComesOutWhole(volume, flash, recorded);
                    undone += whole && done == requested + 1 ? 1 : 0;
                    failures.Judge(whole, label, when);
                }
            }
        }
    });
    EXPECT_TRUE(failures.None());
    EXPECT_GT(undone, 0U);
}

// A committed map copy goes bad once the change has written its twin, and a cut follows before the commit request.
// Neither copy holds the old map of that sector any more, nor does anything hold the new snapshot: the mount refuses,
// and writes nothing, so the flash stays as the cut left it.
TEST(V3Twins, CommittedMapCopyLostBesideItsChangedTwinIsRefusedWithNothingWritten)
{
    Failures failures;
    unsigned refused = 0;
    OnEachLivedInVolume([&](const VolumeShape& shape, TestVolume& volume, const FlashBytes& image) {
        for (const Change& change : kChanges) {
            const std::string label = std::string(change.name) + ", " + std::to_string(shape.sectorsPerPage);
            SCOPED_TRACE(label);
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            const Recorded recorded = Record(
                volume, [](TestVolume&) {}, change);
            const V3Layout layout(volume.Partition());
            const uint16_t generation = volume.Partition().Descriptor().generation;
            const size_t first = volume.Partition().FirstSector() * size_t{kSectorSize};
            for (size_t done = 1; done < recorded.writes.size(); ++done) {
                const FlashBytes cut = recorded.Cut(done, false);
                if (cut[recorded.currentOffset] != kOpen)
                    continue;
                for (unsigned mapIndex = 0; mapIndex < layout.MapSectors(); ++mapIndex) {
                    const auto offsetOf = [&](unsigned copy) {
                        return first + layout.MapSectorLocation(mapIndex, copy) * size_t{kSectorSize};
                    };
                    Sector working;
                    std::copy_n(cut.begin() + static_cast<std::ptrdiff_t>(offsetOf(generation & 1U)), kSectorSize,
                                working.Bytes());
                    if (working.header.Generation() != generation)
                        continue;
                    FlashBytes flash = cut;
                    flash[offsetOf(1U - (generation & 1U)) + kSectorSize - 1] ^= 1;
                    const Status mount = volume.Restore(flash);
                    refused += mount == Status::Inconsistent ? 1 : 0;
                    failures.Judge(
                        mount == Status::Inconsistent && volume.Flash().Bytes() == flash
                            ? testing::AssertionSuccess()
                            : testing::AssertionFailure() << "the mount answers " << static_cast<int>(mount)
                                                          << (volume.Flash().Bytes() == flash ? "" : " and writes"),
                        label, "a cut at write " + std::to_string(done) + ", map sector " + std::to_string(mapIndex));
                }
            }
        }
    });
    EXPECT_TRUE(failures.None());
    EXPECT_GT(refused, 0U);
}

// What reads, and nothing of what does not.
FileTree ReadableTree(const std::string& directory = "EA:")
{
    FileTree tree;
    const Result<std::vector<std::string>> names = List(directory);
    for (const std::string& name : names ? *names : std::vector<std::string>()) {
        const std::string path = directory + name;
        if (name.ends_with('/')) {
            tree[path] = "";
            tree.merge(ReadableTree(path));
        } else if (const Result<std::string> contents = ReadFile(path)) {
            tree[path] = *contents;
        }
    }
    return tree;
}

// Both copies of map sector 1 go bad between two changes, and a cut follows at any write of the next one. What that
// map sector maps is lost, and nothing else: the mount finds what read before the change or after it, no physical
// sector has two owners, and the next change and a remount keep all of it, so the free list holds nothing in use. Only
// once a committed map copy carries the commit may the mount refuse, and then it writes nothing.
TEST(V3Twins, MapSectorBadInBothCopiesCostsOnlyWhatItMaps)
{
    constexpr unsigned kDead = 1;
    Failures failures;
    unsigned mounted = 0;
    OnEachLivedInVolume([&](const VolumeShape& shape, TestVolume& volume, const FlashBytes& image) {
        for (const Change& change : kChanges) {
            const std::string label = std::string(change.name) + ", " + std::to_string(shape.sectorsPerPage);
            SCOPED_TRACE(label);
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            const FileTree whole = ReadableTree();
            for (const unsigned copy : {0U, 1U})
                BreakChecksum([&](TestVolume& v) { return V3Layout(v.Partition()).MapSectorLocation(kDead, copy); })(
                    volume);
            ASSERT_EQ(volume.Remount(), Status::Ok);
            const FileTree before = ReadableTree();
            const FlashBytes start = volume.Flash().Bytes();
            const CKPartition& partition = volume.Partition();
            // A change makes the other control sector current.
            const size_t current = (partition.FirstSector() + CKMappedFileSystem::GetControlSectors(partition).other) *
                                   size_t{kSectorSize};
            const size_t dataAreaStart = partition.FirstSector() * size_t{kSectorSize};
            const size_t dataAreaEnd = dataAreaStart + V3Layout(partition).DataSectors() * size_t{kSectorSize};
            volume.Flash().StartRecording();
            EXPECT_EQ(change.run(), Status::Ok); // What the dead map sector maps is not needed.
            const std::vector<DeviceWrite> writes = volume.Flash().StopRecording();
            const FileTree after = ReadableTree();
            ASSERT_LT(before.size(), whole.size()); // The dead map sector costs what it maps.

            FlashBytes end = start;
            for (const DeviceWrite& write : writes)
                write.ApplyTo(end);
            // Whether a page holds a sector that still has taken slots once the change is done.
            const auto holdsLiveSlots = [&](const DeviceWrite& write) {
                for (size_t at = write.offset; at < write.offset + write.bytes.size(); at += kSectorSize) {
                    const auto type = static_cast<SectorType>(end[at + 1] & 7);
                    const bool member =
                        type == SectorType::Index || type == SectorType::Directory || type == SectorType::Data;
                    if (member && end[at] != 0)
                        return true;
                }
                return false;
            };
            for (size_t done = 0; done <= writes.size(); ++done) {
                FlashBytes flash = start;
                for (const DeviceWrite& write : std::span(writes).first(done))
                    write.ApplyTo(flash);
                // A removal's commit releases the file's sectors in place. With one sector a page no backup keeps
                // them, and a cut that garbles one that still holds slots of other files once the removal is done
                // leaves neither state.
                const bool releasesInPlace = done < writes.size() && writes[done].offset >= dataAreaStart &&
                                             writes[done].offset < dataAreaEnd && flash[current] == kCommit &&
                                             holdsLiveSlots(writes[done]) && shape.sectorsPerPage == 1;
                for (const bool garbled : {false, true}) {
                    if (garbled && (done == writes.size() || releasesInPlace))
                        continue;
                    FlashBytes cut = flash;
                    if (garbled)
                        Garble(cut, writes[done].offset, writes[done].bytes.size());
                    const std::string when = "a cut at write " + std::to_string(done) + (garbled ? ", garbled" : "");
                    const Status mount = volume.Restore(cut);
                    failures.Judge(
                        [&]() -> testing::AssertionResult {
                            if (mount != Status::Ok)
                                return testing::AssertionFailure() << "the mount answers " << static_cast<int>(mount);
                            ++mounted;
                            const FileTree tree = ReadableTree();
                            if (tree != before && tree != after)
                                return testing::AssertionFailure() << "what reads is neither the old nor the new";
                            if (testing::AssertionResult map = MapIsSound(volume, false, kDead); !map)
                                return map;
                            (void)WriteFile("EA:next", Pattern(3000, 7));
                            if (const Status again = volume.Remount(); again != Status::Ok)
                                return testing::AssertionFailure() << "the remount answers " << static_cast<int>(again);
                            FileTree kept = ReadableTree();
                            kept.erase("EA:next");
                            if (kept != tree)
                                return testing::AssertionFailure() << "the next change took what reads";
                            return MapIsSound(volume, false, kDead);
                        }(),
                        label, when);
                }
            }
        }
    });
    EXPECT_TRUE(failures.None());
    EXPECT_GT(mounted, 0U);
}

// A control sector goes bad by itself after any write of a change, and a cut follows at any later write, before the
// write or garbling its page. While the change is open the other sector holds the committed state and the current one
// its snapshot, so either may go bad; once the current one holds the commit request, the other one may. The current
// one going bad after it took the request hides the new snapshot: the old tree comes back while no map copy of the
// commit is on the flash, and after that the mount refuses and writes nothing. A cut that garbles the twin's page
// while the sector is bad leaves no control sector, and is not judged.
class V3ControlGoingBad : public testing::TestWithParam<std::tuple<VolumeShape, Change>> {
protected:
    // Whether the mount refused as it must beside a hidden commit request: 10, and nothing written but for the page
    // that the cut tore, which the backup may have put back.
    testing::AssertionResult Refuses(TestVolume& volume, const Recorded& recorded, const FlashBytes& flash,
                                     const FlashBytes& unGarbled)
    {
        const Status mounted = volume.Restore(flash);
        const auto kept = [&](const FlashBytes& before) {
            return recorded.KeptBelowControlPages(volume.Flash().Bytes(), before);
        };
        if (mounted == Status::Inconsistent && (kept(flash) || kept(unGarbled)))
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "beside a hidden commit request the mount answers " << static_cast<int>(mounted) << " and writes "
               << (kept(flash) ? "nothing" : "something");
    }
};

TEST_P(V3ControlGoingBad, CostsNothingToALaterCut)
{
    const auto& [shape, change] = GetParam();
    TestVolume volume(shape);
    LiveIn();
    ASSERT_EQ(volume.Remount(), Status::Ok);
    const FlashBytes image = volume.Flash().Bytes();
    const size_t pageBytes = size_t{shape.sectorsPerPage} * kSectorSize;
    const size_t writes = Record(
                              volume, [](TestVolume&) {}, change)
                              .writes.size();
    Failures failures;
    unsigned refused = 0;
    for (const bool current : {true, false}) {
        const std::string label = std::string(current ? "current" : "other") + " control";
        for (size_t at = 1; at < writes; ++at) {
            SCOPED_TRACE(label + " bad after write " + std::to_string(at));
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            const Recorded recorded = RecordDamagedOnTheWay(volume, change, at, current);
            const size_t bad = recorded.damage->second / kSectorSize * kSectorSize;
            const size_t requested = recorded.WritesBeforeTheRequest();
            const auto mapArea = [&](const FlashBytes& flash) {
                return std::span(flash).subspan(recorded.mapAreaStart,
                                                recorded.controlPagesStart - recorded.mapAreaStart);
            };
            const FlashBytes atRequest = recorded.Cut(requested + 1, false);

            for (size_t done = at; done <= recorded.writes.size(); ++done) {
                const FlashBytes unGarbled = recorded.Cut(done, false);
                Sector damaged;
                std::ranges::copy(std::span(unGarbled).subspan(bad, kSectorSize), damaged.Bytes());
                const bool stillBad = volume.Disk().VerifyChecksum(damaged) != Status::Ok;
                for (const bool garbled : {false, true}) {
                    const size_t page = done < recorded.writes.size() ? recorded.writes[done].offset : 0;
                    if (garbled && (done == recorded.writes.size() || (stillBad && page >= recorded.controlPagesStart &&
                                                                       page / pageBytes != bad / pageBytes)))
                        continue;
                    const FlashBytes flash = recorded.Cut(done, garbled);
                    const std::string when = "bad after write " + std::to_string(at) + ", a cut at write " +
                                             std::to_string(done) + (garbled ? ", garbled" : "");
                    const bool hidden = current && stillBad && flash[recorded.currentOffset] == kCommit &&
                                        flash[recorded.otherOffset] == kIdle;
                    // A map page that the cut tore is put back from the backup page, which saved it just before;
                    // with one sector a page there is none, and the committed copy is gone.
                    const bool tornMap = garbled && shape.sectorsPerPage == 1 && page >= recorded.mapAreaStart &&
                                         page < recorded.controlPagesStart;
                    const bool begun = tornMap || !std::ranges::equal(mapArea(unGarbled), mapArea(atRequest));
                    if (hidden && begun) {
                        ++refused;
                        failures.Judge(Refuses(volume, recorded, flash, unGarbled), label, when);
                    } else if (garbled && recorded.TearsASectorInUse(done)) {
                        failures.Judge(TornCostsWhatItHolds(volume, flash, recorded, done), label, when);
                    } else {
                        failures.Judge(ComesOutWhole(volume, flash, recorded), label, when);
                    }
                }
            }
        }
    }
    EXPECT_TRUE(failures.None());
    EXPECT_GT(refused, 0U);
}

INSTANTIATE_TEST_SUITE_P(, V3ControlGoingBad, testing::Combine(testing::ValuesIn(kShapes), testing::ValuesIn(kChanges)),
                         [](const auto& test) {
                             return std::string(std::get<Change>(test.param).name) +
                                    std::to_string(std::get<VolumeShape>(test.param).sectorsPerPage);
                         });

// A mount that recovers beside a control sector gone bad is cut at any of its own writes, before the write or garbling
// its page: the next mount still finds the tree whole.
TEST(V3Twins, CutOfARecoveryBesideABadControlSectorCostsNothing)
{
    enum class Moment { ChangeOpen, Idle, CommitRequested };
    const struct {
        Moment moment;
        bool currentBad;
        const char* name;
    } kinds[] = {
        {Moment::ChangeOpen, false, "committed control beside an open change"},
        {Moment::Idle, true, "current control, idle"},
        {Moment::CommitRequested, true, "current control holding a commit request"},
    };
    Failures failures;
    OnEachLivedInVolume([&](const VolumeShape& shape, TestVolume& volume, const FlashBytes& image) {
        for (const auto& kind : kinds) {
            for (const Change& change : kChanges) {
                const std::string label =
                    std::string(kind.name) + ", " + change.name + ", " + std::to_string(shape.sectorsPerPage);
                SCOPED_TRACE(label);
                ASSERT_EQ(volume.Restore(image), Status::Ok);
                Recorded recovery = Record(
                    volume, [](TestVolume&) {}, change);
                const auto states = [&](size_t done) {
                    const FlashBytes flash = recovery.Cut(done, false);
                    return std::pair(flash[recovery.currentOffset], flash[recovery.otherOffset]);
                };
                size_t done = 0;
                if (kind.moment == Moment::ChangeOpen) {
                    while (states(done + 1) == std::pair(kOpen, kIdle))
                        ++done;
                    while (states(done) != std::pair(kOpen, kIdle))
                        ++done;
                } else {
                    const std::pair wanted =
                        kind.moment == Moment::Idle ? std::pair(kIdle, kIdle) : std::pair(kCommit, kIdle);
                    done = kind.moment == Moment::Idle ? recovery.writes.size() : 0;
                    while (states(done) != wanted)
                        ++done;
                }
                FlashBytes flash = recovery.Cut(done, false);
                flash[(kind.currentBad ? recovery.currentOffset : recovery.otherOffset) + kSectorSize - 1] ^= 1;

                volume.CutPower();
                volume.Flash().Bytes() = flash;
                volume.Flash().StartRecording();
                ASSERT_EQ(volume.Connect(), Status::Ok);
                ASSERT_EQ(volume.Mount(), Status::Ok);
                recovery.writes = volume.Flash().StopRecording();
                recovery.start = flash;
                recovery.ofAChange = false;
                // A recovery that rolls back rewrites every free sector; the cuts among those are sampled.
                failures.Sweep(volume, recovery, label, 10);
            }
        }
    });
    EXPECT_TRUE(failures.None());
}

// The free-list head is the last sector of a map sector, so that the change before took its sectors from that map
// sector and stamped it, and the next change marks an entry there as handed out without moving it. Its working copy
// then holds what the committed copy holds but for that mark: the current control sector going bad right after the
// commit request must still be undone, since no map copy has been written yet.
TEST(V3Twins, CommitRequestHiddenBeforeAnyMapCopyIsUndoneBesideAMarkOnlyChange)
{
    const Change changes[] = {
        kChanges[0],
        {"new file", [] { return WriteFile("EA:logs/fresh", Pattern(700, 8)); }},
        {"empty file", [] { return WriteFile("EA:cal/fresh", ""); }},
    };
    unsigned cases = 0;
    for (const VolumeShape& shape : kShapes) {
        SCOPED_TRACE(testing::Message() << shape.sectorsPerPage << " sectors a page");
        TestVolume volume(shape);
        LiveIn();
        ASSERT_EQ(volume.Remount(), Status::Ok);
        const FlashBytes livedIn = volume.Flash().Bytes();
        bool found = false;
        for (unsigned filler = 1; filler < 400 && !found; ++filler) {
            ASSERT_EQ(volume.Restore(livedIn), Status::Ok);
            if (WriteFile("EA:filler", Pattern(filler * 64, 3)) != Status::Ok)
                break;
            ASSERT_EQ(volume.Remount(), Status::Ok);
            found = volume.Partition().Descriptor().freeList.head.Sector() % PayloadWords::kCount ==
                    PayloadWords::kCount - 1;
        }
        // The small partition of 2 sectors a page runs out of room first.
        if (!found)
            continue;
        const FlashBytes image = volume.Flash().Bytes();
        for (const Change& change : changes) {
            SCOPED_TRACE(change.name);
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            const Recorded recorded = Record(
                volume, [](TestVolume&) {}, change);
            const size_t requested = recorded.WritesBeforeTheRequest();
            ASSERT_LT(requested, recorded.writes.size());
            FlashBytes flash = recorded.Cut(requested + 1, false);
            ASSERT_EQ(flash[recorded.otherOffset], kIdle);
            flash[recorded.currentOffset + kSectorSize - 1] ^= 1;
            ++cases;
            EXPECT_TRUE(ComesOutWhole(volume, flash, recorded));
        }
    }
    EXPECT_GE(cases, 6U);
}

// The sector at this place of the partition, as the flash holds it.
Sector SectorIn(const FlashBytes& flash, const CKPartition& partition, unsigned place)
{
    Sector sector;
    std::copy_n(flash.begin() + static_cast<std::ptrdiff_t>((partition.FirstSector() + place) * size_t{kSectorSize}),
                kSectorSize, sector.Bytes());
    return sector;
}

bool SameMap(const Sector& a, const Sector& b, unsigned mapIndex, unsigned dataSectors)
{
    for (unsigned word = 0; word < PayloadWords::kCount && mapIndex * PayloadWords::kCount + word < dataSectors;
         ++word) {
        if ((PayloadWords::Get(a, word) & kPhysicalMask) != (PayloadWords::Get(b, word) & kPhysicalMask))
            return false;
    }
    return true;
}

// Whether the flash holds the maps and the snapshot of the state before a change whole, and those of the state after
// it, judged from the format and the recording alone: a sector counts only where it verifies. The sectors that either
// state names are taken to be as the change left them, since a commit writes none of them before its map copies.
struct Standing {
    bool before = false;
    bool after = false;
};

Standing StandingOf(TestVolume& volume, const Recorded& recorded, const FlashBytes& flash, uint16_t generation)
{
    const CKPartition& partition = volume.Partition();
    const V3Layout layout(partition);
    const FlashBytes done = recorded.Cut(recorded.writes.size(), false);
    const FlashBytes request = recorded.Cut(recorded.WritesBeforeTheRequest() + 1, false);
    const auto verifies = [&](const Sector& sector) { return volume.Disk().VerifyChecksum(sector) == Status::Ok; };
    const auto control = [&](const FlashBytes& bytes, size_t offset) {
        Sector sector;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), kSectorSize, sector.Bytes());
        return sector;
    };
    const Sector committedControl = control(flash, recorded.otherOffset);
    const Sector newControl = control(flash, recorded.currentOffset);
    const auto snapshot = [](const Sector& sector) {
        std::vector<uint16_t> words;
        for (unsigned word = 0; word < PayloadWords::kCount; ++word) {
            if (word < V3Control::kListEnds + 8 || word >= V3Control::kPendingRemoval)
                words.push_back(PayloadWords::Get(sector, word));
        }
        return words;
    };
    Standing standing;
    standing.before = verifies(committedControl) && committedControl == control(recorded.start, recorded.otherOffset);
    // The commit writes the new snapshot into the other control sector too, and then settles both.
    const auto holdsNew = [&](const Sector& sector) {
        return verifies(sector) && sector.header.State() != kOpen &&
               snapshot(sector) == snapshot(control(request, recorded.currentOffset));
    };
    standing.after = holdsNew(newControl) || holdsNew(committedControl);
    const unsigned working = generation & 1U;
    for (unsigned mapIndex = 0; mapIndex < layout.MapSectors(); ++mapIndex) {
        const Sector oldMap = SectorIn(recorded.start, partition, layout.MapSectorLocation(mapIndex, 1 - working));
        const Sector newMap = SectorIn(done, partition, layout.MapSectorLocation(mapIndex, working));
        bool oldHeld = false;
        bool newHeld = false;
        for (const unsigned copy : {0U, 1U}) {
            const Sector map = SectorIn(flash, partition, layout.MapSectorLocation(mapIndex, copy));
            if (!verifies(map))
                continue;
            oldHeld |= copy != working && SameMap(map, oldMap, mapIndex, layout.DataSectors());
            newHeld |= SameMap(map, newMap, mapIndex, layout.DataSectors());
        }
        standing.before &= oldHeld;
        standing.after &= newHeld;
    }
    return standing;
}

const Change kCreate = {"create", [] { return CKFile("EA:logs/fresh").Create(); }};

// A working copy of a map sector that the change wrote goes bad by itself after any write once the commit request is
// on the flash, and a cut follows at any later write, before the write or garbling its page. Wherever the flash still
// holds the old maps and snapshot whole, or the new ones, in sectors that verify, the mount finds the old tree or the
// new one; only where it holds neither may it refuse, and then it writes nothing.
TEST(V3Twins, WorkingMapCopyGoneBadDuringTheCommitCostsNothingWhileAStateStandsWhole)
{
    Failures failures;
    unsigned refused = 0;
    unsigned newOnly = 0;
    unsigned oldOnly = 0;
    OnEachLivedInVolume([&](const VolumeShape& shape, TestVolume& volume, const FlashBytes& image) {
        for (const Change& change : {kChanges[0], kChanges[1], kChanges[2], kCreate}) {
            const std::string label = std::string(change.name) + ", " + std::to_string(shape.sectorsPerPage);
            SCOPED_TRACE(label);
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            Recorded recorded = Record(
                volume, [](TestVolume&) {}, change);
            const V3Layout layout(volume.Partition());
            const uint16_t generation = volume.Partition().Descriptor().generation;
            const size_t requested = recorded.WritesBeforeTheRequest();
            ASSERT_LT(requested, recorded.writes.size());
            for (size_t at = requested + 1; at < recorded.writes.size(); ++at) {
                for (unsigned mapIndex = 0; mapIndex < layout.MapSectors(); ++mapIndex) {
                    const uint16_t place = layout.MapSectorLocation(mapIndex, generation & 1U);
                    recorded.damage.reset();
                    if (SectorIn(recorded.Cut(at, false), volume.Partition(), place).header.Generation() != generation)
                        continue;
                    recorded.damage = std::pair(at, (volume.Partition().FirstSector() + place + 1U) * kSectorSize - 1);
                    for (size_t done = at; done <= recorded.writes.size(); ++done) {
                        for (const bool garbled : {false, true}) {
                            if (garbled && done == recorded.writes.size())
                                continue;
                            const FlashBytes flash = recorded.Cut(done, garbled);
                            const std::string when = "map sector " + std::to_string(mapIndex) + " bad after write " +
                                                     std::to_string(at) + ", a cut at write " + std::to_string(done) +
                                                     (garbled ? ", garbled" : "");
                            if (garbled && recorded.TearsASectorInUse(done)) {
                                failures.Judge(TornCostsWhatItHolds(volume, flash, recorded, done), label, when);
                                continue;
                            }
                            const Standing standing = StandingOf(volume, recorded, flash, generation);
                            newOnly += standing.after && !standing.before ? 1 : 0;
                            oldOnly += standing.before && !standing.after ? 1 : 0;
                            if (!standing.before && !standing.after && volume.Restore(flash) != Status::Ok) {
                                // Nothing written, but for the page that the cut tore, which the backup may have
                                // put back.
                                ++refused;
                                const auto kept = [&](const FlashBytes& earlier) {
                                    return recorded.KeptBelowControlPages(volume.Flash().Bytes(), earlier);
                                };
                                failures.Judge(kept(flash) || (garbled && kept(recorded.Cut(done, false)))
                                                   ? testing::AssertionSuccess()
                                                   : testing::AssertionFailure() << "the refusing mount wrote",
                                               label, when);
                                continue;
                            }
                            failures.Judge(ComesOutWhole(volume, flash, recorded), label, when);
                        }
                    }
                }
            }
        }
    });
    EXPECT_TRUE(failures.None());
    EXPECT_GT(newOnly, 0U);
    EXPECT_GT(oldOnly, 0U);
    RecordProperty("refusedWhereNeitherStandsWhole", static_cast<int>(refused));
}

// A mount that completes or undoes a change beside a map copy gone bad is cut at any of its own writes, before the
// write, garbling its page, or half done: the next mount still finds the tree whole. The bad copy is one of a map
// sector that the change did not write, with the change open or its commit requested; or one that it wrote, right
// after the request, or once the commit has copied the sector over its twin.
TEST(V3Twins, CutOfARecoveryBesideABadMapCopyCostsNothing)
{
    enum class Moment { Open, Requested, CopiedOver };
    const struct {
        Moment moment;
        bool touched;
        bool working;
        const char* name;
    } kinds[] = {
        {Moment::Open, false, true, "working copy of a map sector not written, change open"},
        {Moment::Open, false, false, "committed copy of a map sector not written, change open"},
        {Moment::Requested, false, true, "working copy of a map sector not written, commit requested"},
        {Moment::Requested, false, false, "committed copy of a map sector not written, commit requested"},
        {Moment::Requested, true, true, "working copy of a written map sector, commit requested"},
        {Moment::CopiedOver, true, true, "working copy of a written map sector, copied over its twin"},
    };
    Failures failures;
    unsigned recoveries = 0;
    OnEachLivedInVolume([&](const VolumeShape& shape, TestVolume& volume, const FlashBytes& image) {
        for (const auto& kind : kinds) {
            for (const Change& change : kChanges) {
                const std::string label =
                    std::string(kind.name) + ", " + change.name + ", " + std::to_string(shape.sectorsPerPage);
                SCOPED_TRACE(label);
                ASSERT_EQ(volume.Restore(image), Status::Ok);
                Recorded recovery = Record(
                    volume, [](TestVolume&) {}, change);
                const V3Layout layout(volume.Partition());
                const uint16_t generation = volume.Partition().Descriptor().generation;
                const size_t requested = recovery.WritesBeforeTheRequest();
                const FlashBytes done = recovery.Cut(recovery.writes.size(), false);
                size_t cut = kind.moment == Moment::Open ? requested : requested + 1;
                std::optional<uint16_t> bad;
                for (unsigned mapIndex = 0; mapIndex < layout.MapSectors() && !bad; ++mapIndex) {
                    const uint16_t working = layout.MapSectorLocation(mapIndex, generation & 1U);
                    const uint16_t committed = layout.MapSectorLocation(mapIndex, 1U - (generation & 1U));
                    const bool written =
                        SectorIn(recovery.Cut(cut, false), volume.Partition(), working).header.Generation() ==
                        generation;
                    if (written != kind.touched)
                        continue;
                    if (kind.moment == Moment::CopiedOver) {
                        // The first cut once the committed copy holds the new map, with the other control still idle.
                        const Sector copied = SectorIn(done, volume.Partition(), committed);
                        for (cut = requested + 1; cut < recovery.writes.size(); ++cut) {
                            const FlashBytes flash = recovery.Cut(cut, false);
                            if (SectorIn(flash, volume.Partition(), committed) == copied ||
                                flash[recovery.otherOffset] != kIdle)
                                break;
                        }
                        if (cut == recovery.writes.size() || recovery.Cut(cut, false)[recovery.otherOffset] != kIdle)
                            continue;
                    }
                    bad = kind.working ? working : committed;
                }
                // Every map sector of the small layouts may be written.
                if (!bad)
                    continue;
                FlashBytes flash = recovery.Cut(cut, false);
                flash[(volume.Partition().FirstSector() + *bad + 1U) * size_t{kSectorSize} - 1] ^= kDamageBit;

                volume.CutPower();
                volume.Flash().Bytes() = flash;
                volume.Flash().StartRecording();
                ASSERT_EQ(volume.Connect(), Status::Ok);
                ASSERT_EQ(volume.Mount(), Status::Ok);
                recovery.writes = volume.Flash().StopRecording();
                // The recovery puts the bad copy back from its twin.
                EXPECT_TRUE(MapIsSound(volume, true));
                recovery.start = flash;
                recovery.ofAChange = false;
                recovery.completesARemoval = kind.moment != Moment::Open && &change == &kChanges[2];
                ++recoveries;
                // A recovery that rolls back rewrites every free sector; the cuts among those are sampled.
                failures.Sweep(volume, recovery, label, 10, true);
            }
        }
    });
    EXPECT_TRUE(failures.None());
    EXPECT_GE(recoveries, 30U);
}

// The committed copy of a map sector that a change wrote can carry the commit's stamp and no mark before the commit
// has copied it: the change before left it so when it only took free sectors from it. Where the change then moved
// sectors only inside that map sector, as on a young partition that the first map sector maps whole, the working
// copies that read fit the old copy as well as the new one. With the working copy gone bad after the request and
// nothing copied, the mount must not take the old copy for the new map: it undoes the change or refuses, and writes
// nothing then.
TEST(V3Twins, CommittedCopyStampedLikeTheCommitsIsNotTakenForItWhereTheBadCopyDisagrees)
{
    const Change changes[] = {
        kCreate,
        {"new file", [] { return WriteFile("EA:fresh", Pattern(700, 8)); }},
        {"overwrite", [] { return WriteFile("EA:logs/m0", Pattern(900, 9)); }},
        {"overwrite in place", [] { return WriteFile("EA:logs/m0", Pattern(300, 9), 100); }},
        {"append", [] { return WriteFile("EA:logs/m0", Pattern(3000, 10), 2000); }},
        {"new directory", [] { return MakeDirectory("EA:logs/deep/"); }},
        {"removal", [] { return Remove("EA:logs/m0"); }},
    };
    unsigned cases = 0;
    for (const VolumeShape& shape : kShapes) {
        TestVolume volume(shape);
        ASSERT_EQ(MakeDirectory("EA:logs/"), Status::Ok);
        ASSERT_EQ(WriteFile("EA:logs/m0", Pattern(2000, 1)), Status::Ok);
        ASSERT_EQ(volume.Remount(), Status::Ok);
        const FlashBytes image = volume.Flash().Bytes();
        for (const Change& change : changes) {
            const std::string label = std::string(change.name) + ", " + std::to_string(shape.sectorsPerPage);
            SCOPED_TRACE(label);
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            const Recorded recorded = Record(
                volume, [](TestVolume&) {}, change);
            // Each mount makes the partition anew.
            const V3Layout layout(volume.Partition());
            const uint16_t generation = volume.Partition().Descriptor().generation;
            const FlashBytes request = recorded.Cut(recorded.WritesBeforeTheRequest() + 1, false);
            for (unsigned mapIndex = 0; mapIndex < layout.MapSectors(); ++mapIndex) {
                const uint16_t working = layout.MapSectorLocation(mapIndex, generation & 1U);
                const uint16_t committed = layout.MapSectorLocation(mapIndex, 1U - (generation & 1U));
                Sector old = SectorIn(request, volume.Partition(), committed);
                if (SectorIn(request, volume.Partition(), working).header.Generation() != generation ||
                    SameMap(old, SectorIn(request, volume.Partition(), working), mapIndex, layout.DataSectors()))
                    continue;
                // The moves must stay inside the map sector, so that the old copy fits the others.
                std::vector<unsigned> owners(layout.DataSectors());
                bool fits = true;
                for (unsigned other = 0; other < layout.MapSectors(); ++other) {
                    const Sector map = other == mapIndex ? old
                                                         : SectorIn(request, volume.Partition(),
                                                                    layout.MapSectorLocation(other, generation & 1U));
                    for (unsigned word = 0; word < PayloadWords::kCount; ++word) {
                        if (other * PayloadWords::kCount + word >= layout.DataSectors())
                            break;
                        const unsigned physical = PayloadWords::Get(map, word) & kPhysicalMask;
                        fits = fits && physical < owners.size() && owners[physical]++ == 0;
                    }
                }
                if (!fits)
                    continue;
                FlashBytes flash = request;
                const auto offsetOf = [&](uint16_t place) {
                    return (volume.Partition().FirstSector() + place) * size_t{kSectorSize};
                };
                for (unsigned word = 0; word < PayloadWords::kCount; ++word) {
                    if (const uint16_t entry = PayloadWords::Get(old, word); entry != PayloadWords::kUnused)
                        PayloadWords::Set(old, word, entry & kPhysicalMask);
                }
                old.header.SetGeneration(static_cast<uint16_t>(generation - 1));
                volume.Disk().StampChecksum(old);
                std::copy_n(old.Bytes(), kSectorSize, flash.begin() + static_cast<std::ptrdiff_t>(offsetOf(committed)));
                flash[offsetOf(working) + kSectorSize - 1] ^= kDamageBit;
                ++cases;
                if (volume.Restore(flash) != Status::Ok) {
                    EXPECT_TRUE(recorded.KeptBelowControlPages(volume.Flash().Bytes(), flash))
                        << "map sector " << mapIndex << ": the refusing mount wrote";
                    continue;
                }
                const std::optional<FileTree> tree = ReadTree();
                EXPECT_TRUE(tree == recorded.before) << "map sector " << mapIndex << ": not the old tree";
                EXPECT_TRUE(tree && volume.Audit(*tree)) << "map sector " << mapIndex;
            }
        }
    }
    EXPECT_GT(cases, 0U);
}

// With one sector a page nothing keeps a page that a removal's commit rewrites in place. A cut that garbles one of the
// file's data sectors as it becomes obsolete leaves the new tree whole on the flash: every file of it lies in sectors
// that still verify, and the neighbours of the garbled one still name it from both sides. The mount must find that
// tree, not refuse the partition.
TEST(V3Twins, GarbledReleaseOfASectorOnlyTheRemovedFileUsedCostsNothing)
{
    TestVolume volume(kShapes[0]);
    LiveIn();
    ASSERT_EQ(volume.Remount(), Status::Ok);
    const Recorded recorded = Record(
        volume, [](TestVolume&) {}, kChanges[2]);
    const FlashBytes end = recorded.Cut(recorded.writes.size(), false);
    unsigned cases = 0;
    for (size_t done = 0; done < recorded.writes.size(); ++done) {
        const size_t offset = recorded.writes[done].offset;
        if (!recorded.ReleasesInPlace(done) || static_cast<SectorType>(end[offset + 1] & 7) != SectorType::Obsolete)
            continue;
        ++cases;
        EXPECT_TRUE(ComesOutWhole(volume, recorded.Cut(done, true), recorded)) << "a cut at write " << done;
    }
    EXPECT_GT(cases, 0U);
}

// A removal releases a data sector and an index sector in place that keep another file's clusters and entry. A cut
// that garbles either destroys what the kept file has there, and nothing else: the mount completes the removal, the
// kept file answers with the damage and can be removed, and the sector is never taken for the removed file's alone.
TEST(V3Twins, GarbledReleaseOfASectorAKeptFileUsesCostsThatFileAlone)
{
    TestVolume volume(kShapes[0]);
    ASSERT_EQ(WriteFile("EA:gone", Pattern(100, 1)), Status::Ok);
    ASSERT_EQ(WriteFile("EA:kept", Pattern(100, 2)), Status::Ok);
    ASSERT_EQ(volume.Remount(), Status::Ok);
    const Recorded recorded = Record(volume, [](TestVolume&) {}, {"removal", [] { return Remove("EA:gone"); }});
    unsigned cases = 0;
    for (size_t done = 0; done < recorded.writes.size(); ++done) {
        if (!recorded.TearsASectorInUse(done))
            continue;
        ++cases;
        EXPECT_TRUE(TornCostsWhatItHolds(volume, recorded.Cut(done, true), recorded, done))
            << "a cut at write " << done;
    }
    EXPECT_GE(cases, 2U);
}

// A bit of a link goes bad by itself in a sound data sector of a kept file, where the checksum does not see it, and a
// removal is cut once its commit is requested. The sector verifies, so the mount that completes the removal does not
// take it for one that the cut tore: it finds the new tree.
TEST(V3Twins, LinkGoneBadInASoundMemberIsNotTakenForATornOne)
{
    TestVolume volume(kShapes[0]);
    LiveIn();
    ASSERT_EQ(volume.Remount(), Status::Ok);
    const Recorded recorded = Record(
        volume, [](TestVolume&) {}, kChanges[2]);
    const size_t requested = recorded.WritesBeforeTheRequest();
    ASSERT_LT(requested, recorded.writes.size());
    FlashBytes flash = recorded.Cut(requested + 1, false);
    const ListEnds data = volume.Partition().Descriptor().dataList;
    // A member of the data list between its ends, that the removal leaves as it is.
    std::optional<size_t> flipped;
    for (size_t offset = recorded.dataAreaStart; offset < recorded.dataAreaEnd && !flipped; offset += kSectorSize) {
        Sector sector;
        std::copy_n(flash.begin() + static_cast<std::ptrdiff_t>(offset), kSectorSize, sector.Bytes());
        const auto logical = static_cast<uint16_t>((offset - recorded.dataAreaStart) / kSectorSize);
        const bool released =
            std::ranges::any_of(recorded.writes, [&](const DeviceWrite& write) { return write.offset == offset; });
        if (sector.header.Type() == SectorType::Data && sector.header.Bitmap() != 0 && !released &&
            logical != data.head.Sector() && logical != data.tail.Sector())
            flipped = offset;
    }
    ASSERT_TRUE(flipped);
    flash[*flipped + 4] ^= 1; // The high byte of the previous link.
    ASSERT_EQ(volume.Restore(flash), Status::Ok);
    EXPECT_EQ(ReadTree(), recorded.after);
}

} // namespace
} // namespace KOS::Testing
