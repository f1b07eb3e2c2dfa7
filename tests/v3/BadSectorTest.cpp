#include "filesystem/drivers/v3/Layout.h"
#include "tests/v3/Interruption.h"
#include "tests/versions/Damage.h"

#include <bit>
#include <set>

namespace KOS::Testing {
namespace {

using Sectors = std::set<uint16_t>;

const std::vector<std::string> kDirectories = {"EA:logs/", "EA:logs/2025/", "EA:logs/2025/june/", "EA:cal/",
                                               "EA:cal/old/"};
// A file of several index entries and clusters, in sectors that no list has at its head.
const std::string kVictim = "EA:logs/2025/m6";

// Years of use: nested directories, files of many sizes, some grown later, some removed.
FileTree LiveIn()
{
    FileTree tree;
    for (const std::string& directory : kDirectories) {
        EXPECT_EQ(MakeDirectory(directory), Status::Ok);
        tree[directory] = "";
    }
    for (unsigned file = 0; file < 40; ++file) {
        const std::string path = kDirectories[file % kDirectories.size()] + "m" + std::to_string(file);
        tree[path] = Pattern(file * 397 % 3500 + (file % 7 == 0 ? 6000 : 0), file);
        EXPECT_EQ(WriteFile(path, tree[path]), Status::Ok);
    }
    for (unsigned file = 1; file < 40; file += 3) {
        const std::string path = kDirectories[file % kDirectories.size()] + "m" + std::to_string(file);
        EXPECT_EQ(Remove(path), Status::Ok);
        tree.erase(path);
    }
    for (unsigned file = 0; file < 40; file += 4) {
        const std::string path = kDirectories[file % kDirectories.size()] + "m" + std::to_string(file);
        if (!tree.contains(path))
            continue;
        const std::string more = Pattern(300, 100 + file);
        EXPECT_EQ(WriteFile(path, more, static_cast<uint32_t>(tree[path].size())), Status::Ok);
        tree[path] += more;
    }
    return tree;
}

// The logical sectors that each entry of the tree needs: to be found (its ancestors, the siblings before it), to be
// listed (a directory's children) and to be read (a file's index entries and clusters).
class Needs {
public:
    Needs(TestVolume& volume, const FileTree& tree) : volume_(volume), clusterSize_(volume.Shape().clusterSize)
    {
        Walk(kRootAddress, "EA:", {kRootAddress.Sector()});
        for (const auto& [path, contents] : tree)
            EXPECT_TRUE(sectors_.contains(path)) << path;
    }

    const Sectors& Of(const std::string& path) const { return sectors_.at(path); }
    // An entry made after the walk needs nothing that was bad before it.
    bool Need(const std::string& path, uint16_t sector) const
    {
        return sectors_.contains(path) && Of(path).contains(sector);
    }
    // The sectors of a file's index entries and clusters, and of no directory entry.
    Sectors ContentsOf(const std::string& path) const { return contents_.at(path); }

    const std::map<std::string, Sectors>& Files() const { return contents_; }
    uint16_t FirstIndexOf(const std::string& file) const { return firstIndex_.at(file).Sector(); }
    SlotAddress FirstEntryOf(const std::string& file) const { return firstIndex_.at(file); }
    // The sectors that hold the entries of a directory's children.
    const Sectors& ChildrenOf(const std::string& directory) const { return children_.at(directory); }

private:
    struct Found {
        std::string name;
        bool isDirectory;
        SlotAddress child;
        SlotAddress sibling;
        uint32_t size;
    };

    Found Read(SlotAddress address)
    {
        const HeldSector sector = volume_.LogicalSector(address.Sector());
        EXPECT_TRUE(sector);
        const DirectoryEntry entry = sector.Entry(address.Slot());
        const bool isDirectory = entry.Kind() == EntryKind::Directory;
        return {std::string(entry.Info().Name()) + (isDirectory ? "/" : ""), isDirectory, entry.ChildLink(),
                entry.SiblingLink(), entry.Size()};
    }

    void Walk(SlotAddress directory, const std::string& path, Sectors found)
    {
        Sectors listed = found;
        for (SlotAddress child = Read(directory).child; child != kNoLink;) {
            listed.insert(child.Sector());
            children_[path].insert(child.Sector());
            const Found entry = Read(child);
            const std::string name = path + entry.name;
            if (entry.isDirectory) {
                Walk(child, name, listed);
            } else {
                contents_[name] = FileSectors(entry.child, entry.size);
                firstIndex_[name] = entry.child;
                sectors_[name] = listed;
                sectors_[name].insert(contents_[name].begin(), contents_[name].end());
            }
            child = entry.sibling;
        }
        sectors_[path] = listed;
    }

    Sectors FileSectors(SlotAddress index, uint32_t size)
    {
        Sectors sectors;
        for (uint32_t cluster = 0; cluster * clusterSize_ < size;) {
            const HeldSector sector = volume_.LogicalSector(index.Sector());
            EXPECT_TRUE(sector);
            sectors.insert(index.Sector());
            const IndexEntry entry = sector.Index(index.Slot());
            for (unsigned i = 0; i < kClustersPerIndexEntry && cluster * clusterSize_ < size; ++i, ++cluster)
                sectors.insert(entry.GetCluster(i).Sector());
            index = entry.Next();
        }
        return sectors;
    }

    TestVolume& volume_;
    uint32_t clusterSize_;
    std::map<std::string, Sectors> sectors_;
    std::map<std::string, Sectors> contents_;
    std::map<std::string, Sectors> children_;
    std::map<std::string, SlotAddress> firstIndex_;
};

enum class Kind {
    Data,
    Index,      // The victim's first index entry.
    LaterIndex, // Of a file, an index entry after its first, in another sector.
    Directory,
    WorkingMap,
    CommittedMap,
    CurrentControl,
    OtherControl,
    Free,
    Obsolete,
    IndexHead,
    DataHead,
};

struct Target {
    uint16_t physical;
    std::optional<uint16_t> logical; // For what the tree holds.
    std::string victim = kVictim;    // The file whose contents it holds, for those kinds that hold a file's.
};

// The flash as `writes` left it at the last of them after which the current control sector showed `state`, or at the
// first with `first`; empty where none did.
FlashBytes WhileControlShows(TestVolume& volume, FlashBytes flash, const std::vector<DeviceWrite>& writes,
                             uint8_t state, bool first = false)
{
    const size_t current = (volume.Partition().FirstSector() + CurrentControl(volume)) * size_t{kSectorSize};
    FlashBytes shown;
    for (const DeviceWrite& write : writes) {
        write.ApplyTo(flash);
        if (flash[current] == state && (shown.empty() || !first))
            shown = flash;
    }
    return shown;
}

uint16_t LogicalHead(TestVolume& volume, SectorType list)
{
    return GetListEnds(volume.Partition().Descriptor(), list).head.Sector();
}

Target Locate(TestVolume& volume, const Needs& needs, Kind kind)
{
    const CKPartition& partition = volume.Partition();
    const V3Layout layout(partition);
    const unsigned working = partition.Descriptor().generation & 1U;
    const auto inTree = [&](uint16_t logical) {
        return Target{PhysicalPlace(volume, MakeSlotAddress(logical)), logical};
    };
    const auto victimSector = [&](SectorType type) {
        for (const uint16_t sector : needs.ContentsOf(kVictim)) {
            if (volume.LogicalSector(sector)->header.Type() == type && sector != LogicalHead(volume, type))
                return sector;
        }
        ADD_FAILURE() << "the victim has no sector of type " << static_cast<int>(type);
        return uint16_t{0};
    };
    switch (kind) {
    case Kind::Data:
        return inTree(victimSector(SectorType::Data));
    case Kind::Index:
        EXPECT_NE(needs.FirstIndexOf(kVictim), LogicalHead(volume, SectorType::Index));
        return inTree(needs.FirstIndexOf(kVictim));
    case Kind::LaterIndex: {
        // Index slots are taken side by side, so a file's entries share a sector until one is added later.
        for (const auto& [file, sectors] : needs.Files()) {
            for (const uint16_t sector : sectors) {
                if (volume.LogicalSector(sector)->header.Type() == SectorType::Index &&
                    sector != needs.FirstIndexOf(file) && sector != LogicalHead(volume, SectorType::Index))
                    return Target{PhysicalPlace(volume, MakeSlotAddress(sector)), sector, file};
            }
        }
        ADD_FAILURE() << "no file has a later index entry in a sector of its own";
        return inTree(0);
    }
    case Kind::Directory: {
        // One that holds entries of the deepest directory and is not the list's head.
        for (const uint16_t sector : needs.ChildrenOf("EA:logs/2025/june/")) {
            if (sector != kRootAddress.Sector() && sector != LogicalHead(volume, SectorType::Directory))
                return inTree(sector);
        }
        ADD_FAILURE() << "no directory sector to damage";
        return inTree(0);
    }
    case Kind::WorkingMap:
        return {layout.MapSectorLocation(0, working), std::nullopt};
    case Kind::CommittedMap:
        return {layout.MapSectorLocation(0, 1 - working), std::nullopt};
    case Kind::CurrentControl:
        return {CurrentControl(volume), std::nullopt};
    case Kind::OtherControl:
        return {OtherControl(volume), std::nullopt};
    case Kind::Free:
        return {PhysicalPlace(volume, partition.Descriptor().freeList.head), std::nullopt};
    case Kind::Obsolete: {
        const uint16_t top = PayloadWords::Get(volume.RawSector(CurrentControl(volume)), V3Control::kObsoleteHeads + 2);
        EXPECT_LT(top, layout.DataSectors());
        EXPECT_EQ(volume.LogicalSector(top)->header.Type(), SectorType::Obsolete);
        return {PhysicalPlace(volume, MakeSlotAddress(top)), std::nullopt};
    }
    case Kind::IndexHead:
        return inTree(LogicalHead(volume, SectorType::Index));
    case Kind::DataHead:
        return inTree(LogicalHead(volume, SectorType::Data));
    }
    return {};
}

// What needs a bad sector answers 9 or 10; everything else reads as it did.
void ExpectTree(const FileTree& tree, const Needs& needs, const Sectors& bad)
{
    for (const auto& [path, contents] : tree) {
        SCOPED_TRACE(path);
        const bool needsBad = std::ranges::any_of(bad, [&](uint16_t sector) { return needs.Need(path, sector); });
        if (path.ends_with('/')) {
            const Result<std::vector<std::string>> names = List(path);
            if (needsBad) {
                EXPECT_TRUE(IsDamage(names.Error())) << static_cast<int>(names.Error());
                continue;
            }
            ASSERT_EQ(names.Error(), Status::Ok);
            std::set<std::string> children;
            for (const auto& [other, unused] : tree) {
                const std::string rest = other.substr(std::min(path.size(), other.size()));
                if (other.starts_with(path) && !rest.empty() && rest.find('/') >= rest.size() - 1)
                    children.insert(rest);
            }
            EXPECT_TRUE(std::set<std::string>(names->begin(), names->end()) == children);
            continue;
        }
        const Result<std::string> read = ReadFile(path);
        if (needsBad) {
            EXPECT_TRUE(IsDamage(read.Error())) << static_cast<int>(read.Error());
        } else {
            ASSERT_EQ(read.Error(), Status::Ok);
            EXPECT_TRUE(*read == contents);
        }
    }
}

void ExpectTree(const FileTree& tree, const Needs& needs, std::optional<uint16_t> bad)
{
    ExpectTree(tree, needs, bad ? Sectors{*bad} : Sectors{});
}

// Gives every sector that fails its checksum a good one, so that the checker can judge the lists around it.
void Forgive(TestVolume& volume)
{
    ASSERT_EQ(volume.Disk().Flush(), Status::Ok);
    volume.Disk().DropCachedSectors();
    for (unsigned sector = 0; sector < volume.Partition().SectorCount(); ++sector) {
        Sector data = volume.RawSector(sector);
        if (data.header.Type() != SectorType::Erased && volume.Disk().VerifyChecksum(data) != Status::Ok)
            volume.EditSector(sector, [](Sector&) {});
    }
}

// Damages one sector of the kind on the lived-in partition, then uses it as its owner would, before and after a
// reopen.
void Exercise(TestVolume& volume, const FileTree& livedIn, Kind kind)
{
    const Needs needs(volume, livedIn);
    const Target bad = Locate(volume, needs, kind);
    BreakChecksum([&](TestVolume&) { return bad.physical; })(volume);

    // The damaged file where it can be removed, else one that is whole.
    std::string damagedFile;
    std::string wholeFile;
    for (const auto& [path, contents] : livedIn) {
        if (path.ends_with('/'))
            continue;
        if (!bad.logical || !needs.Need(path, *bad.logical)) {
            wholeFile = wholeFile.empty() ? path : wholeFile;
        } else if (needs.ContentsOf(path).contains(*bad.logical)) {
            damagedFile = damagedFile.empty() || path == bad.victim ? path : damagedFile;
        }
    }
    const std::string removed = damagedFile.empty() ? wholeFile : damagedFile;
    const bool victimDamaged = kind == Kind::Data || kind == Kind::Index || kind == Kind::LaterIndex;
    if (victimDamaged) {
        EXPECT_EQ(removed, bad.victim);
    }
    const auto lost = std::ranges::count_if(
        livedIn, [&](const auto& entry) { return bad.logical && needs.Need(entry.first, *bad.logical); });
    const bool holdsEntries =
        victimDamaged || kind == Kind::Directory || kind == Kind::IndexHead || kind == Kind::DataHead;
    EXPECT_EQ(lost != 0, holdsEntries) << lost << " entries need the bad sector";
    FileTree tree = livedIn;

    ExpectTree(tree, needs, bad.logical);
    if (kind == Kind::Directory) {
        // Its entry is in the bad sector: the removal cannot take place.
        const auto unreachable = std::ranges::find_if(livedIn, [&](const auto& entry) {
            return !entry.first.ends_with('/') && needs.Need(entry.first, *bad.logical);
        });
        ASSERT_NE(unreachable, livedIn.end());
        EXPECT_TRUE(IsDamage(Remove(unreachable->first)));
    }
    const FileTree added{{"EA:fresh/", ""}, {"EA:fresh/m100", Pattern(3000, 100)}, {"EA:m101", Pattern(900, 101)}};
    EXPECT_EQ(MakeDirectory("EA:fresh/"), Status::Ok);
    for (const auto& [path, contents] : added) {
        if (!contents.empty()) {
            EXPECT_EQ(WriteFile(path, contents), Status::Ok) << path;
        }
    }
    ExpectTree(added, needs, std::nullopt);
    if (victimDamaged) {
        // Removed with its damage, it is gone, also after a reopen; a removal that answers anything but 0, 1 or 14
        // has not happened. Then the same again with the file written over.
        const FlashBytes damaged = volume.Flash().Bytes();
        const Status removal = Remove(bad.victim);
        EXPECT_EQ(removal, Status::Ok);
        const bool mayHaveHappened = removal == Status::Ok || removal == Status::Busy || removal == Status::DeviceLost;
        EXPECT_TRUE(mayHaveHappened || CKFile(bad.victim.c_str()).Exists()) << static_cast<int>(removal);
        ASSERT_EQ(volume.Remount(), Status::Ok);
        EXPECT_EQ(CKFile(bad.victim.c_str()).Exists(), removal != Status::Ok);
        FileTree rest = tree;
        rest.erase(bad.victim);
        ExpectTree(rest, needs, bad.logical);
        ASSERT_EQ(volume.Restore(damaged), Status::Ok);

        // Written over whole, the file is sound again; the others in the bad sector are not.
        const std::string anew = Pattern(livedIn.at(bad.victim).size(), 103);
        EXPECT_EQ(WriteFile(bad.victim, anew), Status::Ok);
        EXPECT_TRUE(*ReadFile(bad.victim) == anew);
        tree[bad.victim] = anew;
        const auto others = std::ranges::count_if(tree, [&](const auto& entry) {
            return !entry.first.ends_with('/') && IsDamage(ReadFile(entry.first).Error());
        });
        EXPECT_EQ(others + 1, lost);
    }
    EXPECT_EQ(Remove(removed), Status::Ok) << removed;
    tree.erase(removed);
    EXPECT_FALSE(CKFile(removed.c_str()).Exists());
    ExpectTree(tree, needs, bad.logical);

    if (!bad.logical && kind != Kind::Obsolete) {
        // Rebuilt from its twin, or taken into use.
        ASSERT_EQ(volume.Disk().Flush(), Status::Ok);
        EXPECT_EQ(volume.Disk().VerifyChecksum(volume.RawSector(bad.physical)), Status::Ok);
    }

    ASSERT_EQ(volume.Remount(), Status::Ok);
    ExpectTree(tree, needs, bad.logical);
    ExpectTree(added, needs, std::nullopt);
    EXPECT_FALSE(CKFile(removed.c_str()).Exists());
    const std::string later = Pattern(2000, 102);
    EXPECT_EQ(WriteFile("EA:fresh/m102", later), Status::Ok);
    EXPECT_EQ(ReadFile("EA:fresh/m102").Error(), Status::Ok);
    EXPECT_TRUE(*ReadFile("EA:fresh/m102") == later);

    Forgive(volume);
    ASSERT_EQ(volume.Remount(), Status::Ok);
    EXPECT_EQ(volume.Check(), CheckCode::Consistent);
}

TEST(V3BadSector, CostsOnlyWhatItHoldsAndThePartitionStaysWritable)
{
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::Data, "data"},
        {Kind::Index, "first index"},
        {Kind::LaterIndex, "later index"},
        {Kind::Directory, "directory"},
        {Kind::WorkingMap, "working map"},
        {Kind::CommittedMap, "committed map"},
        {Kind::CurrentControl, "current control"},
        {Kind::OtherControl, "other control"},
        {Kind::Free, "free-list head"},
        {Kind::Obsolete, "obsolete"},
        {Kind::IndexHead, "index-list head"},
        {Kind::DataHead, "data-list head"},
    };
    // Obsolete sectors need more than 2560 free ones, which no chip of 264-byte pages holds.
    const VolumeShape shapes[] = {
        {.sectorsPerPage = 1, .pages = 2000, .clusterSize = 64},
        {.sectorsPerPage = 2, .pages = 1400, .clusterSize = 64},
        {.sectorsPerPage = 4, .pages = 720, .clusterSize = 128},
    };
    for (const VolumeShape& shape : shapes) {
        TestVolume volume(shape);
        const FileTree livedIn = LiveIn();
        ASSERT_EQ(volume.Remount(), Status::Ok);
        const FlashBytes image = volume.Flash().Bytes();

        for (const auto& [kind, name] : kinds) {
            if (kind == Kind::Obsolete && shape.sectorsPerPage == 1)
                continue;
            SCOPED_TRACE(testing::Message() << name << ", " << shape.sectorsPerPage << " sectors a page");
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            Exercise(volume, livedIn, kind);
        }
    }
}

// The slots that each list holds, obsolete sectors left out.
std::map<SectorType, size_t> TakenSlots(TestVolume& volume)
{
    std::map<SectorType, size_t> taken;
    for (const SectorType type : kUsedLists) {
        const auto count = [&](SlotAddress address, SlotAddress) -> Result<SlotAddress> {
            const HeldSector member = volume.LogicalSector(address.Sector());
            if (!member.HasBytes())
                return member.Error();
            if (member->header.Type() != SectorType::Obsolete)
                taken[type] += std::popcount(member->header.Bitmap());
            return member->header.NextLink();
        };
        EXPECT_EQ(WalkList(GetListEnds(volume.Partition().Descriptor(), type), type, count), Status::Ok);
    }
    return taken;
}

// The largest file that does not need the bad sector, for the most writes of a removal.
std::string LargestBeside(const FileTree& tree, const Needs& needs, uint16_t bad)
{
    std::string largest;
    for (const auto& [path, contents] : tree) {
        if (!path.ends_with('/') && !needs.Need(path, bad) &&
            (largest.empty() || contents.size() > tree.at(largest).size()))
            largest = path;
    }
    return largest;
}

// Another file's sector has gone bad, and a removal is cut at each of its writes, with nothing of that write done or
// with its page garbled. The mount that completes the release gives back all that the removed file held, as a removal
// that ran to its end does, and keeps all that the bad sector's entries may name.
void CutRemovalBesideBadSector(bool garbled)
{
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::Index, "first index"},
        {Kind::LaterIndex, "later index"},
        {Kind::Directory, "directory"},
    };
    const VolumeShape shapes[] = {
        {.sectorsPerPage = 1, .pages = 2000, .clusterSize = 64},
        {.sectorsPerPage = 2, .pages = 1400, .clusterSize = 32},
        {.sectorsPerPage = 4, .pages = 720, .clusterSize = 128},
    };
    for (const VolumeShape& shape : shapes) {
        // With 1 sector a page a garbled write of the release in place has nothing to restore it from, damage or not.
        if (garbled && shape.sectorsPerPage == 1)
            continue;
        TestVolume volume(shape);
        const FileTree livedIn = LiveIn();
        ASSERT_EQ(volume.Remount(), Status::Ok);
        const FlashBytes image = volume.Flash().Bytes();

        for (const auto& [kind, name] : kinds) {
            SCOPED_TRACE(testing::Message() << name << ", " << shape.sectorsPerPage << " sectors a page");
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            const Needs needs(volume, livedIn);
            const Target bad = Locate(volume, needs, kind);
            BreakChecksum([&](TestVolume&) { return bad.physical; })(volume);
            ASSERT_EQ(volume.Remount(), Status::Ok);

            const std::string removed = LargestBeside(livedIn, needs, *bad.logical);
            ASSERT_FALSE(removed.empty());
            FileTree rest = livedIn;
            rest.erase(removed);

            const FlashBytes start = volume.Flash().Bytes();
            const uint16_t freeBefore = volume.Partition().FreeSectors();
            const std::map<SectorType, size_t> takenBefore = TakenSlots(volume);
            volume.Flash().StartRecording();
            ASSERT_EQ(Remove(removed), Status::Ok);
            const std::vector<DeviceWrite> writes = volume.Flash().StopRecording();
            ASSERT_EQ(volume.Remount(), Status::Ok);
            const uint16_t freeAfter = volume.Partition().FreeSectors();
            const std::map<SectorType, size_t> takenAfter = TakenSlots(volume);
            // A removal that runs to its end gives back the file's slots, and no other.
            const size_t clusters = (livedIn.at(removed).size() + shape.clusterSize - 1) / shape.clusterSize;
            EXPECT_EQ(takenBefore.at(SectorType::Directory) - takenAfter.at(SectorType::Directory), 1U);
            EXPECT_EQ(takenBefore.at(SectorType::Index) - takenAfter.at(SectorType::Index),
                      (clusters + kClustersPerIndexEntry - 1) / kClustersPerIndexEntry);
            EXPECT_EQ(takenBefore.at(SectorType::Data) - takenAfter.at(SectorType::Data),
                      clusters * shape.clusterSize / kSlotSize);
            ASSERT_GT(freeAfter, freeBefore);

            FlashBytes flash = start;
            for (size_t done = 0; done < writes.size(); writes[done++].ApplyTo(flash)) {
                SCOPED_TRACE(testing::Message() << "cut at write " << done);
                FlashBytes cut = flash;
                if (garbled) {
                    const DeviceWrite& write = writes[done];
                    std::ranges::copy(Pattern(write.bytes.size(), 99),
                                      Reach(cut, write.offset, write.bytes.size()).begin());
                }
                ASSERT_EQ(volume.Restore(cut), Status::Ok);
                const bool undone = CKFile(removed.c_str()).Exists();
                ExpectTree(undone ? livedIn : rest, needs, bad.logical);
                EXPECT_EQ(volume.Partition().FreeSectors(), undone ? freeBefore : freeAfter);
                EXPECT_TRUE(TakenSlots(volume) == (undone ? takenBefore : takenAfter));
                if (testing::Test::HasFailure())
                    return;
            }
        }
    }
}

TEST(V3BadSector, RemovalCutBesideAnotherFilesBadSectorGivesBackAllTheFileHeld)
{
    CutRemovalBesideBadSector(false);
}

// The same with the page of the cut write garbled, where a page holds several sectors: the backup page puts it back.
TEST(V3BadSector, RemovalCutBesideAnotherFilesBadSectorGivesBackAllTheFileHeldWhenItsPageIsGarbled)
{
    CutRemovalBesideBadSector(true);
}

// A release that reached the flash out of order, its first index entry gone before those behind it, beside another
// file's bad sector: what is left behind the released entry is the removed file's, and is given back too.
TEST(V3BadSector, ReleaseLeftOutOfOrderBesideAnotherFilesBadSectorIsCompleted)
{
    const std::pair<Kind, const char*> kinds[] = {{Kind::LaterIndex, "later index"}, {Kind::Directory, "directory"}};
    const VolumeShape shapes[] = {
        {.sectorsPerPage = 1, .pages = 2000, .clusterSize = 64},
        {.sectorsPerPage = 2, .pages = 1400, .clusterSize = 32},
        {.sectorsPerPage = 4, .pages = 720, .clusterSize = 128},
    };
    for (const VolumeShape& shape : shapes) {
        TestVolume volume(shape);
        const FileTree livedIn = LiveIn();
        ASSERT_EQ(volume.Remount(), Status::Ok);
        const FlashBytes image = volume.Flash().Bytes();
        for (const auto& [kind, name] : kinds) {
            SCOPED_TRACE(testing::Message() << name << ", " << shape.sectorsPerPage << " sectors a page");
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            const Needs needs(volume, livedIn);
            const Target bad = Locate(volume, needs, kind);
            BreakChecksum([&](TestVolume&) { return bad.physical; })(volume);
            ASSERT_EQ(volume.Remount(), Status::Ok);
            const std::string removed = LargestBeside(livedIn, needs, *bad.logical);
            FileTree rest = livedIn;
            rest.erase(removed);

            const CKPartition& partition = volume.Partition();
            const size_t controls[] = {
                (partition.FirstSector() + partition.Descriptor().lowerControlSector) * size_t{kSectorSize},
                (partition.FirstSector() + partition.Descriptor().upperControlSector) * size_t{kSectorSize},
            };
            FlashBytes flash = volume.Flash().Bytes();
            volume.Flash().StartRecording();
            ASSERT_EQ(Remove(removed), Status::Ok);
            const std::vector<DeviceWrite> writes = volume.Flash().StopRecording();
            ASSERT_EQ(volume.Remount(), Status::Ok);
            const uint16_t freeAfter = volume.Partition().FreeSectors();
            const std::map<SectorType, size_t> takenAfter = TakenSlots(volume);

            // The pending removal, as the control sector holds it once the commit is requested.
            SlotAddress first = kNoLink;
            FlashBytes cut = flash;
            for (size_t done = 0; done < writes.size() && first == kNoLink; ++done) {
                writes[done].ApplyTo(cut);
                for (const size_t at : controls) {
                    Sector control;
                    std::copy_n(cut.begin() + static_cast<ptrdiff_t>(at), kSectorSize, control.Bytes());
                    if (control.header.State() == kCommit)
                        first = SlotAddress(PayloadWords::Get(control, V3Control::kPendingRemoval));
                }
            }
            ASSERT_NE(first, kNoLink);
            const uint16_t place = PhysicalPlace(volume, first);
            const auto offset = static_cast<size_t>(volume.RawBytes(place).data() - volume.Flash().Bytes().data());

            // The clusters are released, and the release of the entries has reached the first entry's sector: its
            // first entry goes before the others there.
            for (const DeviceWrite& write : writes) {
                FlashBytes next = flash;
                write.ApplyTo(next);
                if (!std::ranges::equal(Reach(next, offset, kSectorSize), Reach(flash, offset, kSectorSize)))
                    break;
                flash = std::move(next);
            }
            volume.CutPower();
            volume.Flash().Bytes() = flash;
            ASSERT_EQ(volume.Connect(), Status::Ok);
            volume.EditSector(place, [&](Sector& sector) {
                sector.header.SetBitmap(sector.header.Bitmap() & ~(1U << first.Slot()));
                ClearSlotRecord(sector, SectorType::Index, first.Slot());
            });
            ASSERT_EQ(volume.Mount(), Status::Ok);
            EXPECT_FALSE(CKFile(removed.c_str()).Exists());
            ExpectTree(rest, needs, bad.logical);
            EXPECT_EQ(volume.Partition().FreeSectors(), freeAfter);
            EXPECT_TRUE(TakenSlots(volume) == takenAfter);
        }
    }
}

// A file of four index entries, each in a sector of its own that one-cluster files fill up.
const std::string kChain = "EA:chain";
constexpr unsigned kChainEntries = 4;

FileTree SpreadOverIndexSectors(unsigned clusterSize)
{
    FileTree tree;
    std::string& chain = tree[kChain];
    for (unsigned entry = 0; entry < kChainEntries; ++entry) {
        const unsigned clusters = entry + 1 < kChainEntries ? kClustersPerIndexEntry : 5;
        const std::string more = Pattern(size_t{clusters} * clusterSize, entry);
        EXPECT_EQ(WriteFile(kChain, more, static_cast<uint32_t>(chain.size())), Status::Ok);
        chain += more;
        for (unsigned filler = 1; filler < kSlotsPerSector; ++filler) {
            const std::string path = "EA:f" + std::to_string(entry) + std::to_string(filler);
            tree[path] = Pattern(clusterSize / 2 + filler, 10 * entry + filler);
            EXPECT_EQ(WriteFile(path, tree[path]), Status::Ok);
        }
    }
    return tree;
}

// Each index entry of a file with the clusters it names.
std::vector<std::pair<SlotAddress, unsigned>> ChainOf(TestVolume& volume, SlotAddress first)
{
    std::vector<std::pair<SlotAddress, unsigned>> chain;
    for (SlotAddress entry = first; entry != kNoLink;) {
        const HeldSector sector = volume.LogicalSector(entry.Sector());
        EXPECT_TRUE(sector);
        const IndexEntry index = sector.Index(entry.Slot());
        unsigned clusters = 0;
        while (clusters < kClustersPerIndexEntry && index.GetCluster(clusters) != kNoLink)
            ++clusters;
        chain.emplace_back(entry, clusters);
        entry = index.Next();
    }
    return chain;
}

// A removal or a rewrite of a file whose index sector has gone bad, cut at each of its writes: the sound sectors
// behind the bad one lead back to it, so all that they name is given back, and only what the bad sector's own entries
// name stays taken. Exactly: no slot of another file is given back either. Where the flash has been tampered with so
// that no sound sector proves what lies behind, nothing of another file is given back and the change goes on.
TEST(V3BadSector, ChangeOfAFileWithABadIndexSectorGivesBackAllThatItsSoundSectorsName)
{
    enum class Change { Remove, Rewrite };
    enum class Forged {
        Nothing,
        LoopBack,    // The last entry's next link names the bad one.
        SecondClaim, // Another file's entry also names the bad one as its previous.
        BrokenList,  // The bad sector's header does not fit its place in the index list.
        ClaimInBad,  // Another entry of the bad sector names the bad one as its previous.
    };
    struct Case {
        Change change;
        unsigned badEntry; // Of the file's chain.
        Forged forged = Forged::Nothing;
    };
    // A rewrite takes the way round the chain only when its first entry cannot be read.
    const Case cases[] = {
        {Change::Remove, 0},
        {Change::Remove, 1},
        {Change::Remove, 2},
        {Change::Remove, 3},
        {Change::Rewrite, 0},
        {Change::Remove, 1, Forged::LoopBack},
        {Change::Remove, 1, Forged::SecondClaim},
        {Change::Remove, 1, Forged::BrokenList},
        {Change::Remove, 1, Forged::ClaimInBad},
    };
    const VolumeShape shapes[] = {
        {.sectorsPerPage = 1, .pages = 1500, .clusterSize = 64},
        {.sectorsPerPage = 2, .pages = 750, .clusterSize = 32},
        {.sectorsPerPage = 4, .pages = 720, .clusterSize = 128},
    };
    unsigned cuts = 0;
    unsigned spaceKept = 0;
    unsigned tooMuchGiven = 0;
    unsigned unexplained = 0;
    for (const VolumeShape& shape : shapes) {
        TestVolume volume(shape);
        const FileTree livedIn = SpreadOverIndexSectors(shape.clusterSize);
        ASSERT_EQ(volume.Remount(), Status::Ok);
        const Needs needs(volume, livedIn);
        const auto chain = ChainOf(volume, needs.FirstEntryOf(kChain));
        ASSERT_EQ(chain.size(), kChainEntries);
        const FlashBytes image = volume.Flash().Bytes();

        for (const Case& row : cases) {
            const Change change = row.change;
            const unsigned badEntry = row.badEntry;
            const Forged forged = row.forged;
            SCOPED_TRACE(testing::Message() << (change == Change::Remove ? "removal" : "rewrite") << ", entry "
                                            << badEntry << " bad, forged " << static_cast<int>(forged) << ", "
                                            << shape.sectorsPerPage << " sectors a page");
            ASSERT_EQ(volume.Restore(image), Status::Ok);
            const SlotAddress badSlot = chain[badEntry].first;
            const uint16_t bad = badSlot.Sector();
            ASSERT_EQ(std::ranges::count(chain, bad, [](const auto& entry) { return entry.first.Sector(); }), 1);
            const SlotAddress last = chain.back().first;
            const auto place = [&](uint16_t logical) { return PhysicalPlace(volume, MakeSlotAddress(logical)); };
            if (forged == Forged::LoopBack || forged == Forged::SecondClaim) {
                volume.EditSector(place(last.Sector()), [&](Sector& sector) {
                    const unsigned slot =
                        forged == Forged::LoopBack ? last.Slot() : (last.Slot() + 1) % kSlotsPerSector;
                    IndexEntry entry(SlotArray::Slot(sector, slot));
                    forged == Forged::LoopBack ? entry.SetNext(badSlot) : entry.SetPrevious(badSlot);
                });
            }
            volume.EditSector(place(bad), [&](Sector& sector) {
                if (forged == Forged::BrokenList)
                    sector.header.SetPrevLink(MakeSlotAddress(bad));
                if (forged == Forged::ClaimInBad)
                    IndexEntry(SlotArray::Slot(sector, (badSlot.Slot() + 1) % kSlotsPerSector)).SetPrevious(badSlot);
            });
            BreakChecksum([&](TestVolume&) { return place(bad); })(volume);
            ASSERT_EQ(volume.Remount(), Status::Ok);

            // What the change leaves taken: the file's slots go, but for the bad entry and its clusters; a rewrite
            // adds a whole new chain.
            const size_t slotsPerCluster = shape.clusterSize / kSlotSize;
            const size_t clusters = (livedIn.at(kChain).size() + shape.clusterSize - 1) / shape.clusterSize;
            const std::map<SectorType, size_t> takenBefore = TakenSlots(volume);
            std::map<SectorType, size_t> takenAfter = takenBefore;
            takenAfter[SectorType::Index] -= kChainEntries - 1;
            takenAfter[SectorType::Data] -= (clusters - chain[badEntry].second) * slotsPerCluster;
            const std::string anew = Pattern(livedIn.at(kChain).size(), 77);
            if (change == Change::Remove) {
                takenAfter[SectorType::Directory] -= 1;
            } else {
                takenAfter[SectorType::Index] += kChainEntries;
                takenAfter[SectorType::Data] += clusters * slotsPerCluster;
            }
            // Unproven, the entries behind the bad one may stay with their clusters; a list that cannot be walked
            // proves nothing at all.
            std::vector<std::map<SectorType, size_t>> allowed{takenAfter};
            if (forged == Forged::SecondClaim || forged == Forged::BrokenList) {
                std::map<SectorType, size_t> behindKept = takenAfter;
                for (unsigned entry = badEntry + 1; entry < kChainEntries; ++entry) {
                    behindKept[SectorType::Index] += 1;
                    behindKept[SectorType::Data] += chain[entry].second * slotsPerCluster;
                }
                allowed.push_back(behindKept);
            }
            if (forged == Forged::BrokenList) {
                allowed.push_back(takenBefore);
                allowed.back()[SectorType::Directory] -= 1;
            }
            // The other file that the forged link names as its previous no longer reads.
            FileTree others = livedIn;
            others.erase(kChain);
            if (forged == Forged::SecondClaim) {
                const SlotAddress claimer = MakeSlotAddress(last.Sector(), (last.Slot() + 1) % kSlotsPerSector);
                std::erase_if(others, [&](const auto& file) { return needs.FirstEntryOf(file.first) == claimer; });
                ASSERT_EQ(others.size() + 2, livedIn.size());
            }

            const FlashBytes start = volume.Flash().Bytes();
            volume.Flash().StartRecording();
            ASSERT_EQ(change == Change::Remove ? Remove(kChain) : WriteFile(kChain, anew), Status::Ok);
            const std::vector<DeviceWrite> writes = volume.Flash().StopRecording();

            FlashBytes flash = start;
            for (size_t done = 0; done <= writes.size(); ++done) {
                SCOPED_TRACE(testing::Message() << "cut at write " << done << " of " << writes.size());
                // A mount cannot walk that list to finish a release, so only the change that runs to its end counts.
                if (forged == Forged::BrokenList && done < writes.size()) {
                    writes[done].ApplyTo(flash);
                    continue;
                }
                ASSERT_EQ(volume.Restore(flash), Status::Ok);
                ExpectTree(others, needs, bad);
                const Result<std::string> now = ReadFile(kChain);
                const bool changed = change == Change::Remove ? now.Error() == Status::NotFound
                                                              : now.Error() == Status::Ok && *now == anew;
                EXPECT_TRUE(changed || IsDamage(now.Error())) << static_cast<int>(now.Error());
                const std::map<SectorType, size_t> taken = TakenSlots(volume);
                const std::map<SectorType, size_t>& wanted = changed ? takenAfter : takenBefore;
                const auto differs = [&](auto compare) {
                    return std::ranges::any_of(
                        kUsedLists, [&](SectorType list) { return compare(taken.at(list), wanted.at(list)); });
                };
                ++cuts;
                spaceKept += allowed.size() == 1 && differs(std::greater<>()) ? 1 : 0;
                tooMuchGiven += differs(std::less<>()) ? 1 : 0;
                unexplained += changed && std::ranges::find(allowed, taken) == allowed.end() ? 1 : 0;
                if (done < writes.size())
                    writes[done].ApplyTo(flash);
            }
        }
    }
    EXPECT_EQ(spaceKept, 0U) << "of " << cuts << " cuts, these keep space that a sound sector names";
    EXPECT_EQ(tooMuchGiven, 0U) << "of " << cuts << " cuts, these give back what the bad sector may name";
    EXPECT_EQ(unexplained, 0U) << "of " << cuts << " cuts, these leave taken what no rule explains";
}

// A copy of a map sector has gone bad, and it is the committed one of a change that writes the other: a cut before the
// commit finds the old tree, and the commit leaves no sector behind, also when the copy goes bad during the change.
TEST(V3BadSector, CommittedMapCopyGoneBadCostsNothingToAChangeThatWritesItsTwin)
{
    const VolumeShape shapes[] = {
        {.sectorsPerPage = 1, .pages = 1500, .clusterSize = 64},
        {.sectorsPerPage = 2, .pages = 750, .clusterSize = 64},
        {.sectorsPerPage = 4, .pages = 720, .clusterSize = 64},
    };
    for (const VolumeShape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.sectorsPerPage << " sectors a page");
        TestVolume volume(shape);
        // Past the first map sector, which every look-up of the root needs before a change begins.
        const FileTree written{{"EA:large", Pattern(40000, 1)}};
        ASSERT_EQ(WriteFile("EA:large", written.at("EA:large")), Status::Ok);
        ASSERT_EQ(volume.Remount(), Status::Ok);
        // The working copy now, and so the committed one of the next change.
        const unsigned working = volume.Partition().Descriptor().generation & 1U;
        const uint16_t bad = V3Layout(volume.Partition()).MapSectorLocation(1, working);
        BreakChecksum([=](TestVolume&) { return bad; })(volume);
        const FlashBytes start = volume.Flash().Bytes();

        const FileTree overwritten{{"EA:large", Pattern(40000, 2)}};
        volume.Flash().StartRecording();
        ASSERT_EQ(WriteFile("EA:large", overwritten.at("EA:large")), Status::Ok);
        const std::vector<DeviceWrite> writes = volume.Flash().StopRecording();
        ASSERT_EQ(volume.Disk().Flush(), Status::Ok);
        EXPECT_EQ(volume.Disk().VerifyChecksum(volume.RawSector(bad)), Status::Ok);
        ASSERT_EQ(volume.Remount(), Status::Ok);
        EXPECT_TRUE(Tree() == overwritten);
        EXPECT_TRUE(volume.Audit(overwritten));

        // The last moment before the commit.
        const FlashBytes cut = WhileControlShows(volume, start, writes, kOpen);
        ASSERT_FALSE(cut.empty());
        ASSERT_EQ(volume.Restore(cut), Status::Ok);
        EXPECT_TRUE(Tree() == written);
        EXPECT_TRUE(volume.Audit(written));

        // Gone bad once the change has written the twin, it is not rebuilt from it.
        const auto generation = static_cast<uint16_t>(volume.Partition().Descriptor().generation + 1);
        const V3Layout layout(volume.Partition());
        const uint16_t twin = layout.MapSectorLocation(1, generation & 1U);
        const uint16_t committed = layout.MapSectorLocation(1, 1 - (generation & 1U));
        bool damaged = false;
        volume.Flash().afterWrite = [&] {
            if (!damaged && volume.RawSector(twin).header.Generation() == generation) {
                volume.RawBytes(committed).back() ^= 1;
                damaged = true;
            }
        };
        EXPECT_EQ(WriteFile("EA:large", overwritten.at("EA:large")), Status::Ok);
        volume.Flash().afterWrite = nullptr;
        ASSERT_TRUE(damaged);
        ASSERT_EQ(volume.Remount(), Status::Ok);
        EXPECT_TRUE(Tree() == overwritten);
        EXPECT_TRUE(volume.Audit(overwritten));
    }
}

// The sectors that the lists reach from their ends, around the members that no read can reach; a failure when a walk
// meets a sector twice. A member between two that cannot be read is reached by neither walk.
testing::AssertionResult ListsReach(TestVolume& volume, Sectors& reached)
{
    const uint16_t dataSectors = V3Layout(volume.Partition()).DataSectors();
    for (const SectorType list : {SectorType::Directory, SectorType::Index, SectorType::Data, SectorType::Free}) {
        const ListEnds ends = GetListEnds(volume.Partition().Descriptor(), list);
        if (IsListEmpty(ends, list))
            continue;
        Sectors members;
        for (const bool forward : {true, false}) {
            const SlotAddress from = forward ? ends.head : ends.tail;
            const SlotAddress to = forward ? ends.tail : ends.head;
            for (SlotAddress at = from; at.Sector() < dataSectors;) {
                const HeldSector member = volume.LogicalSector(at.Sector());
                if (!member.HasBytes())
                    break;
                // The walk from the tail ends where the one from the head got to.
                if (!members.insert(at.Sector()).second && !forward)
                    break;
                if (members.size() > dataSectors)
                    return testing::AssertionFailure() << "a list runs in a loop";
                if (at.Sector() == to.Sector())
                    break;
                at = forward ? member->header.NextLink() : member->header.PrevLink();
            }
        }
        for (const uint16_t member : members) {
            if (!reached.insert(member).second)
                return testing::AssertionFailure() << "sector " << member << " is on two lists";
        }
    }
    return testing::AssertionSuccess();
}

// Both copies of a map sector go bad between two changes. What it maps is lost and nothing else: in every directory
// that can still be listed, an entry is created, an empty directory is made and removed, a new file is written and an
// old one that does not need the dead map sector is removed; a remount then reads all of it.
TEST(V3BadSector, MapSectorDeadInBothCopiesCostsOnlyWhatItMaps)
{
    const VolumeShape shapes[] = {
        {.sectorsPerPage = 1, .pages = 2000, .clusterSize = 64},
        {.sectorsPerPage = 2, .pages = 1400, .clusterSize = 64},
        {.sectorsPerPage = 4, .pages = 720, .clusterSize = 128},
    };
    std::vector<std::string> failures;
    unsigned cases = 0;
    const auto judge = [&](const std::string& what, Status status) {
        ++cases;
        if (status != Status::Ok)
            failures.push_back(what + " answers " + std::to_string(static_cast<int>(status)));
        return status == Status::Ok;
    };
    for (const VolumeShape& shape : shapes) {
        for (const bool tailApart : {false, true}) {
            TestVolume volume(shape);
            FileTree livedIn = LiveIn();
            // Entries made late take sectors far from the first ones, both at the head and the tail of the directory
            // list.
            for (unsigned late = 0; late < 40; ++late) {
                const std::string directory = "EA:cal/old/late" + std::to_string(late) + "/";
                ASSERT_EQ(MakeDirectory(directory), Status::Ok);
                livedIn[directory] = "";
            }
            if (tailApart) {
                // What a file removed last held goes to the tail of the free list, far from its head.
                ASSERT_EQ(Remove("EA:logs/m0"), Status::Ok);
                livedIn.erase("EA:logs/m0");
            }
            ASSERT_EQ(volume.Remount(), Status::Ok);
            const FlashBytes image = volume.Flash().Bytes();
            const Needs needs(volume, livedIn);
            const V3Layout layout(volume.Partition());
            Sectors inUse;
            for (const auto& [path, contents] : livedIn)
                inUse.insert(needs.Of(path).begin(), needs.Of(path).end());
            // Each map sector that maps a sector in use, and one beyond that maps only free ones.
            const unsigned last =
                std::min<unsigned>(*inUse.rbegin() / PayloadWords::kCount + 1, layout.MapSectors() - 1);

            for (unsigned mapIndex = 1; mapIndex <= last; ++mapIndex) {
                const std::string label = std::to_string(shape.sectorsPerPage) + " sectors a page, map sector " +
                                          std::to_string(mapIndex) + (tailApart ? ", free tail apart" : "");
                SCOPED_TRACE(label);
                ASSERT_EQ(volume.Restore(image), Status::Ok);
                for (const unsigned copy : {0U, 1U})
                    BreakChecksum([&](TestVolume&) { return layout.MapSectorLocation(mapIndex, copy); })(volume);
                Sectors dead;
                for (unsigned word = 0; word < PayloadWords::kCount; ++word) {
                    if (const unsigned logical = mapIndex * PayloadWords::kCount + word; logical < layout.DataSectors())
                        dead.insert(static_cast<uint16_t>(logical));
                }
                const auto needsDead = [&](const std::string& path) {
                    return std::ranges::any_of(dead, [&](uint16_t sector) { return needs.Need(path, sector); });
                };
                if (!judge(label + ": the mount", volume.Remount()))
                    continue;
                Sectors reachedFirst;
                ASSERT_TRUE(ListsReach(volume, reachedFirst));
                // No sound sector leaves every list, nor joins two.
                const auto expectOnLists = [&](const std::string& when) {
                    Sectors reached;
                    EXPECT_TRUE(ListsReach(volume, reached)) << when;
                    for (const uint16_t sector : reachedFirst) {
                        if (!reached.contains(sector))
                            failures.push_back(when + ": sector " + std::to_string(sector) + " is on no list");
                    }
                };

                FileTree tree = livedIn;
                FileTree added; // Needs nothing of what was bad before.
                std::vector<std::string> directories = kDirectories;
                directories.insert(directories.begin(), "EA:");
                for (const std::string& directory : directories) {
                    if (needsDead(directory))
                        continue;
                    const std::string where = label + ", in " + directory;
                    judge(where + ": a new directory", MakeDirectory(directory + "new/"));
                    added[directory + "new/"] = "";
                    judge(where + ": an empty directory's creation", MakeDirectory(directory + "gone/"));
                    judge(where + ": an empty directory's removal", Remove(directory + "gone/"));
                    added[directory + "n"] =
                        Pattern(directory == "EA:" ? 5000 : 1, static_cast<unsigned>(200 + added.size()));
                    judge(where + ": a new file", WriteFile(directory + "n", added[directory + "n"]));
                    const auto old = std::ranges::find_if(livedIn, [&](const auto& entry) {
                        const std::string& path = entry.first;
                        return path.starts_with(directory) && !path.ends_with('/') &&
                               path.find('/', directory.size()) == std::string::npos && !needsDead(path);
                    });
                    if (old != livedIn.end()) {
                        judge(where + ": a removal of " + old->first, Remove(old->first));
                        tree.erase(old->first);
                    }
                }
                judge(label + ": the remount", volume.Remount());
                expectOnLists(label + ", after the changes");
                tree.merge(added);
                ExpectTree(tree, needs, dead);
                EXPECT_FALSE(CKFile((directories.back() + "gone/").c_str()).Exists());

                // A write cut while it is open is rolled back, and the free list made anew beside the dead map sector.
                const FlashBytes start = volume.Flash().Bytes();
                volume.Flash().StartRecording();
                judge(label + ": the change to be cut", WriteFile("EA:cut", Pattern(3000, 300)));
                const std::vector<DeviceWrite> writes = volume.Flash().StopRecording();
                FlashBytes cut = WhileControlShows(volume, start, writes, kOpen);
                if (cut.empty()) {
                    failures.push_back(label + ": the change to be cut never opened");
                    continue;
                }
                if (!judge(label + ": the mount after a cut", volume.Restore(cut)))
                    continue;
                ExpectTree(tree, needs, dead);
                // The file is made by a change of its own, which the cut write follows.
                EXPECT_TRUE(ReadFile("EA:cut").Error() == Status::Ok && ReadFile("EA:cut")->empty());
                judge(label + ": a new file after the cut", WriteFile("EA:cut", Pattern(3000, 300)));
                judge(label + ": the remount after the cut", volume.Remount());
                EXPECT_TRUE(ReadFile("EA:cut").Error() == Status::Ok && *ReadFile("EA:cut") == Pattern(3000, 300));

                // A removal cut once its commit is requested is completed by the mount, and the release with it. What
                // the files that the dead map sector cuts off hold in sound sectors stays taken: their entries there
                // may name it.
                Sectors cutOff;
                for (const auto& [path, contents] : needs.Files()) {
                    if (needsDead(path))
                        std::ranges::copy_if(contents, std::inserter(cutOff, cutOff.end()),
                                             [&](uint16_t sector) { return !dead.contains(sector); });
                }
                const auto removed = std::ranges::find_if(tree, [&](const auto& entry) {
                    return !entry.first.ends_with('/') && !needsDead(entry.first) && entry.second.size() > 1000 &&
                           std::ranges::none_of(needs.ContentsOf(entry.first),
                                                [&](uint16_t sector) { return cutOff.contains(sector); });
                });
                ASSERT_NE(removed, tree.end());
                std::map<uint16_t, std::pair<SectorType, uint8_t>> held;
                for (const uint16_t sector : cutOff) {
                    const HeldSector before = volume.LogicalSector(sector);
                    held[sector] = {before->header.Type(), before->header.Bitmap()};
                }
                const FlashBytes beforeRemoval = volume.Flash().Bytes();
                volume.Flash().StartRecording();
                judge(label + ": the removal to be cut", Remove(removed->first));
                const std::vector<DeviceWrite> removal = volume.Flash().StopRecording();
                cut = WhileControlShows(volume, beforeRemoval, removal, kCommit, true);
                if (cut.empty()) {
                    failures.push_back(label + ": the removal to be cut never requested its commit");
                    continue;
                }
                if (!judge(label + ": the mount after a cut removal", volume.Restore(cut)))
                    continue;
                EXPECT_FALSE(CKFile(removed->first.c_str()).Exists());
                tree.erase(removed);
                ExpectTree(tree, needs, dead);
                for (const auto& [sector, before] : held) {
                    const HeldSector after = volume.LogicalSector(sector);
                    EXPECT_TRUE(after->header.Type() == before.first && after->header.Bitmap() == before.second)
                        << "sector " << sector << " of a file cut off is released";
                }
                judge(label + ": a new file after the removal", WriteFile("EA:last", Pattern(3000, 301)));
                judge(label + ": the remount after the removal", volume.Remount());
                expectOnLists(label + ", at the end");
            }
        }
    }
    for (const std::string& failure : std::span(failures).first(std::min<size_t>(failures.size(), 20)))
        ADD_FAILURE() << failure;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases << " cases fail";
}

} // namespace
} // namespace KOS::Testing
