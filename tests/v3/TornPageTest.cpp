#include "filesystem/drivers/v3/Layout.h"
#include "tests/v3/Interruption.h"
#include "tests/versions/Damage.h"

#include <set>

namespace KOS::Testing {
namespace {

// What a user gets back through the library: the entries that read, those that answer damage, and any other answer.
struct Readback {
    FileTree readable;
    std::set<std::string> damaged;
    std::map<std::string, int> failed;

    bool operator==(const Readback&) const = default;
};

void ReadBack(const std::string& directory, Readback& into)
{
    const Result<std::vector<std::string>> names = List(directory);
    if (!names) {
        if (IsDamage(names.Error()))
            into.damaged.insert(directory);
        else
            into.failed[directory] = static_cast<int>(names.Error());
        return;
    }
    for (const std::string& name : *names) {
        const std::string path = directory + name;
        if (name.ends_with('/')) {
            into.readable[path] = "";
            ReadBack(path, into);
            continue;
        }
        const Result<std::string> contents = ReadFile(path);
        if (contents)
            into.readable[path] = *contents;
        else if (IsDamage(contents.Error()))
            into.damaged.insert(path);
        else
            into.failed[path] = static_cast<int>(contents.Error());
    }
}

Readback ReadBack()
{
    Readback readback;
    ReadBack("EA:", readback);
    return readback;
}

std::ostream& operator<<(std::ostream& out, const Readback& readback)
{
    out << readback.readable.size() << " entries read, damaged:";
    for (const std::string& path : readback.damaged)
        out << ' ' << path;
    for (const auto& [path, status] : readback.failed)
        out << ' ' << path << " answers " << status;
    return out;
}

Status Overwrite()
{
    return WriteFile("EA:logs/m3", Pattern(900, 50), 300);
}

Status Create()
{
    return WriteFile("EA:cal/new", "");
}

Status Rename()
{
    return CKFile("EA:cal/m5").Rename("renamed");
}

// Nested directories and files of many sizes, some grown later, some removed, some renamed, on a partition with room
// enough for obsolete sectors to stay.
void LiveIn(TestVolume& volume)
{
    const std::vector<std::string> directories = {"EA:logs/", "EA:logs/2025/", "EA:cal/"};
    for (const std::string& directory : directories)
        ASSERT_EQ(MakeDirectory(directory), Status::Ok);
    const auto path = [&](unsigned file) {
        return directories[file % directories.size()] + "m" + std::to_string(file);
    };
    const auto size = [](unsigned file) { return file * 397 % 2500 + 1300; };
    for (unsigned file = 0; file < 30; ++file)
        ASSERT_EQ(WriteFile(path(file), Pattern(size(file), file)), Status::Ok);
    for (unsigned file = 2; file < 30; file += 5)
        ASSERT_EQ(Remove(path(file)), Status::Ok);
    for (unsigned file = 0; file < 30; file += 6) {
        if (file % 5 != 2) {
            ASSERT_EQ(WriteFile(path(file), Pattern(300, 100 + file), size(file)), Status::Ok);
        }
    }
    ASSERT_EQ(CKFile("EA:cal/m8").Rename("m8b"), Status::Ok);
    // A pulled cable, whose roll-back makes the free list anew, in order: changes then take the free sectors between
    // those in use, and share pages with them.
    const Interruption cut(volume, [] { return WriteFile("EA:cal/m0", Pattern(500, 60)); });
    ASSERT_EQ(volume.Restore(cut.WithCurrentState(kOpen)), Status::Ok);
    ASSERT_EQ(WriteFile("EA:cal/last", ""), Status::Ok);
}

enum class Kind { ObsoleteDataHead, WorkingMap, CommittedMap, Directory, Data };

std::vector<uint16_t> ListMembers(TestVolume& volume, SectorType list)
{
    std::vector<uint16_t> members;
    for (SlotAddress member = GetListEnds(volume.Partition().Descriptor(), list).head; member != kNoLink;) {
        members.push_back(PhysicalPlace(volume, member));
        member = volume.LogicalSector(member.Sector())->header.NextLink();
    }
    return members;
}

// Sectors of the kind, in physical places of the mounted partition.
std::vector<uint16_t> Candidates(TestVolume& volume, Kind kind)
{
    const V3Layout layout(volume.Partition());
    const unsigned working = volume.Partition().Descriptor().generation & 1U;
    std::vector<uint16_t> found;
    switch (kind) {
    case Kind::ObsoleteDataHead: {
        const uint16_t top = PayloadWords::Get(volume.RawSector(CurrentControl(volume)), V3Control::kObsoleteHeads + 2);
        EXPECT_LT(top, layout.DataSectors()) << "no obsolete data sector";
        if (top < layout.DataSectors())
            found.push_back(PhysicalPlace(volume, MakeSlotAddress(top)));
        break;
    }
    case Kind::WorkingMap:
    case Kind::CommittedMap:
        for (unsigned map = 0; map < layout.MapSectors(); ++map)
            found.push_back(layout.MapSectorLocation(map, kind == Kind::WorkingMap ? working : 1 - working));
        break;
    case Kind::Directory:
    case Kind::Data: {
        // Not the root, which every entry needs.
        found = ListMembers(volume, kind == Kind::Directory ? SectorType::Directory : SectorType::Data);
        const uint16_t root = PhysicalPlace(volume, kRootAddress);
        std::erase(found, root);
        break;
    }
    }
    return found;
}

struct Recording {
    FlashBytes start;
    std::vector<DeviceWrite> writes;
    Readback before;
    Readback after;
};

// None when the change does not succeed on this flash.
std::optional<Recording> Record(TestVolume& volume, const FlashBytes& start, Status (*change)())
{
    Recording recording{start, {}, {}, {}};
    EXPECT_EQ(volume.Restore(start), Status::Ok);
    recording.before = ReadBack();
    volume.Flash().StartRecording();
    const Status changed = change();
    recording.writes = volume.Flash().StopRecording();
    if (changed != Status::Ok)
        return std::nullopt;
    EXPECT_EQ(volume.Remount(), Status::Ok);
    recording.after = ReadBack();
    return recording;
}

// In a page that the change programs, so that the backup comes to hold the bad sector, or in one that it does not, so
// that the backup holds other pages only.
enum class Placement { Programmed, Elsewhere };

// Sectors of the kind in that placement, those last in their page first: the mount's search for a torn page looks
// there.
std::vector<uint16_t> Placed(TestVolume& volume, const Recording& sound, Kind kind, Placement placement)
{
    std::set<size_t> programmed;
    for (const DeviceWrite& write : sound.writes)
        programmed.insert(write.offset / volume.Flash().GetPageSize());
    const unsigned perPage = volume.Shape().sectorsPerPage;
    const auto pageOf = [&](uint16_t sector) {
        return static_cast<size_t>(volume.RawBytes(sector).data() - volume.Flash().Bytes().data()) /
               volume.Flash().GetPageSize();
    };
    std::vector<uint16_t> placed = Candidates(volume, kind);
    std::erase_if(placed, [&](uint16_t sector) {
        return programmed.contains(pageOf(sector)) != (placement == Placement::Programmed);
    });
    std::stable_partition(placed.begin(), placed.end(), [&](uint16_t sector) {
        return (volume.Partition().FirstSector() + sector) % perPage == perPage - 1;
    });
    return placed;
}

// The first of these sectors gone bad that the change does without: the flash with it, and the change recorded.
std::optional<Recording> BreakOneOf(TestVolume& volume, const FlashBytes& livedIn, const std::vector<uint16_t>& sectors,
                                    Status (*change)())
{
    for (const uint16_t bad : std::span(sectors).first(std::min<size_t>(sectors.size(), 8))) {
        EXPECT_EQ(volume.Restore(livedIn), Status::Ok);
        BreakChecksum([=](TestVolume&) { return bad; })(volume);
        if (std::optional<Recording> recording = Record(volume, volume.Flash().Bytes(), change))
            return recording;
    }
    return std::nullopt;
}

// A cut in the middle of a program leaves the page's end garbled, from some place on: where a mount looks.
enum class Cut { NotDone, Garbled, LastSectorGarbled, TailGarbled };

FlashBytes CutAt(const Recording& recording, size_t write, Cut cut)
{
    FlashBytes flash = recording.start;
    for (const DeviceWrite& done : std::span(recording.writes).first(write))
        done.ApplyTo(flash);
    if (cut == Cut::NotDone)
        return flash;
    DeviceWrite torn = recording.writes[write];
    const size_t size = torn.bytes.size();
    const size_t begin = cut == Cut::LastSectorGarbled ? size - kSectorSize : cut == Cut::TailGarbled ? size - 100 : 0;
    const std::string garbage = Pattern(size - begin, static_cast<unsigned>(write) + 1000);
    std::ranges::copy(garbage, torn.bytes.begin() + static_cast<std::ptrdiff_t>(begin));
    torn.ApplyTo(flash);
    return flash;
}

struct Sweep {
    const char* name; // Of the test, with the sectors a page.
    Kind kind;
    Placement placement;
    Status (*change)();
    VolumeShape shape;
};

// Obsolete sectors need more than 2560 free ones. Only with 4 sectors a page does a directory sector share a page with
// the free sectors that an overwrite takes.
constexpr VolumeShape kTwo{.sectorsPerPage = 2, .pages = 1400, .clusterSize = 64};
constexpr VolumeShape kFour{.sectorsPerPage = 4, .pages = 720, .clusterSize = 128};
const Sweep kSweeps[] = {
    {"ObsoleteDataHeadElsewhereOverwrite2", Kind::ObsoleteDataHead, Placement::Elsewhere, Overwrite, kTwo},
    {"ObsoleteDataHeadElsewhereOverwrite4", Kind::ObsoleteDataHead, Placement::Elsewhere, Overwrite, kFour},
    {"WorkingMapProgrammedCreate2", Kind::WorkingMap, Placement::Programmed, Create, kTwo},
    {"WorkingMapProgrammedCreate4", Kind::WorkingMap, Placement::Programmed, Create, kFour},
    {"WorkingMapElsewhereCreate2", Kind::WorkingMap, Placement::Elsewhere, Create, kTwo},
    {"WorkingMapElsewhereCreate4", Kind::WorkingMap, Placement::Elsewhere, Create, kFour},
    {"WorkingMapProgrammedRename2", Kind::WorkingMap, Placement::Programmed, Rename, kTwo},
    {"WorkingMapProgrammedRename4", Kind::WorkingMap, Placement::Programmed, Rename, kFour},
    {"CommittedMapProgrammedRename2", Kind::CommittedMap, Placement::Programmed, Rename, kTwo},
    {"CommittedMapProgrammedRename4", Kind::CommittedMap, Placement::Programmed, Rename, kFour},
    {"CommittedMapElsewhereRename2", Kind::CommittedMap, Placement::Elsewhere, Rename, kTwo},
    {"CommittedMapElsewhereRename4", Kind::CommittedMap, Placement::Elsewhere, Rename, kFour},
    {"DirectoryProgrammedOverwrite4", Kind::Directory, Placement::Programmed, Overwrite, kFour},
    {"DirectoryElsewhereOverwrite2", Kind::Directory, Placement::Elsewhere, Overwrite, kTwo},
    {"DirectoryElsewhereOverwrite4", Kind::Directory, Placement::Elsewhere, Overwrite, kFour},
    {"DataProgrammedOverwrite2", Kind::Data, Placement::Programmed, Overwrite, kTwo},
    {"DataProgrammedOverwrite4", Kind::Data, Placement::Programmed, Overwrite, kFour},
    {"DataElsewhereOverwrite2", Kind::Data, Placement::Elsewhere, Overwrite, kTwo},
    {"DataElsewhereOverwrite4", Kind::Data, Placement::Elsewhere, Overwrite, kFour},
};

void PrintTo(const Sweep& sweep, std::ostream* out)
{
    *out << sweep.name;
}

class BadSectorThenACut : public testing::TestWithParam<Sweep> {};

// One sector gone bad by itself, then a cut at each write of the next change: a torn page is put back from the backup
// only where the backup holds that page, so the mount answers 0, every entry that does not need the bad sector reads
// as before the change or as after it, and so does every later mount.
TEST_P(BadSectorThenACut, CostsOnlyTheBadSector)
{
    const std::pair<Cut, const char*> cuts[] = {
        {Cut::NotDone, "not done"},
        {Cut::Garbled, "garbled"},
        {Cut::LastSectorGarbled, "last sector garbled"},
        {Cut::TailGarbled, "tail garbled"},
    };
    const Sweep& sweep = GetParam();
    TestVolume volume(sweep.shape);
    LiveIn(volume);
    ASSERT_EQ(volume.Remount(), Status::Ok);
    const FlashBytes livedIn = volume.Flash().Bytes();
    const std::optional<Recording> sound = Record(volume, livedIn, sweep.change);
    ASSERT_TRUE(sound);
    ASSERT_EQ(volume.Restore(livedIn), Status::Ok);
    const std::vector<uint16_t> placed = Placed(volume, *sound, sweep.kind, sweep.placement);
    const std::optional<Recording> damaged = BreakOneOf(volume, livedIn, placed, sweep.change);
    ASSERT_TRUE(damaged) << "none of " << placed.size() << " such sectors leaves the change to succeed";
    const Recording& recording = *damaged;

    for (const auto& [cut, cutName] : cuts) {
        unsigned failures = 0;
        for (size_t write = 0; write < recording.writes.size() && failures < 3; ++write) {
            SCOPED_TRACE(testing::Message()
                         << cutName << " at write " << write + 1 << " of " << recording.writes.size());
            const Status mounted = volume.Restore(CutAt(recording, write, cut));
            const Readback first = mounted == Status::Ok ? ReadBack() : Readback{};
            const bool whole = first == recording.before || first == recording.after;
            const Status remounted = mounted == Status::Ok ? volume.Remount() : mounted;
            const Readback second = remounted == Status::Ok ? ReadBack() : Readback{};
            EXPECT_EQ(mounted, Status::Ok);
            EXPECT_TRUE(whole) << first << "\nbefore: " << recording.before << "\nafter: " << recording.after;
            EXPECT_EQ(remounted, Status::Ok);
            EXPECT_TRUE(second == first) << second;
            failures += mounted != Status::Ok || !whole || remounted != Status::Ok || !(second == first);
        }
    }
}

std::string SweepName(const testing::TestParamInfo<Sweep>& sweep)
{
    return sweep.param.name;
}

INSTANTIATE_TEST_SUITE_P(V3TornPage, BadSectorThenACut, testing::ValuesIn(kSweeps), SweepName);

// A page can also be programmed again with its own bytes once they are in the backup page, a bad sector's included. A
// cut that tears that program leaves a page whose every sector the backup holds: the page comes back as it was, its bad
// sector as bad as it was and nothing else lost.
TEST(V3TornPage, PageTornWhileProgrammedWithItsOwnBytesComesBackAsItWas)
{
    const std::string kept = Pattern(4096, 7);
    enum class Bad { None, First, Last };
    for (const unsigned perPage : {2U, 4U}) {
        TestVolume volume({.sectorsPerPage = perPage, .pages = 100});
        ASSERT_EQ(WriteFile("EA:kept", kept), Status::Ok);
        ASSERT_EQ(WriteFile("EA:log", Pattern(700, 1)), Status::Ok);
        const Interruption write(volume, [] { return WriteFile("EA:log", Pattern(900, 2), 300); });
        const FlashBytes open = write.WithCurrentState(kOpen);
        // The page that holds a middle cluster of the kept file.
        const size_t pageSize = perPage * kSectorSize;
        const FlashBytes cluster(kept.begin() + 7 * kPayloadSize, kept.begin() + 8 * kPayloadSize);
        const auto found = std::ranges::search(open, cluster);
        ASSERT_FALSE(found.empty());
        const size_t page = static_cast<size_t>(found.begin() - open.begin()) / pageSize * pageSize;
        const size_t backup = size_t{volume.Partition().Descriptor().backupPage} * pageSize;

        for (const Bad bad : {Bad::None, Bad::First, Bad::Last}) {
            for (const Cut cut : {Cut::Garbled, Cut::LastSectorGarbled, Cut::TailGarbled}) {
                SCOPED_TRACE(testing::Message() << perPage << " sectors a page, bad sector " << static_cast<int>(bad)
                                                << ", cut " << static_cast<int>(cut));
                FlashBytes flash = open;
                if (bad != Bad::None)
                    flash[page + (bad == Bad::First ? kSectorSize : pageSize) - 1] ^= 1;
                const FlashBytes before(flash.begin() + static_cast<std::ptrdiff_t>(page),
                                        flash.begin() + static_cast<std::ptrdiff_t>(page + pageSize));
                std::ranges::copy(before, Reach(flash, backup, pageSize).begin());
                const size_t garbled =
                    cut == Cut::Garbled ? 0 : pageSize - (cut == Cut::LastSectorGarbled ? kSectorSize : 100);
                std::ranges::copy(Pattern(pageSize - garbled, 99),
                                  Reach(flash, page + garbled, pageSize - garbled).begin());

                volume.Flash().StartRecording();
                ASSERT_EQ(volume.Restore(flash), Status::Ok);
                const std::vector<DeviceWrite> recovery = volume.Flash().StopRecording();
                EXPECT_TRUE(std::ranges::equal(Reach(volume.Flash().Bytes(), page, pageSize), before));
                EXPECT_EQ(*ReadFile("EA:log"), write.before.at("EA:log"));
                const Result<std::string> read = ReadFile("EA:kept");
                if (bad == Bad::None) {
                    EXPECT_EQ(*read, kept);
                } else {
                    EXPECT_EQ(read.Error(), Status::ChecksumMismatch);
                }

                // A cut that tears the putting back leaves the backup as it was, for the next mount to put back again.
                const auto restoring = std::ranges::find(recovery, page, &DeviceWrite::offset);
                ASSERT_NE(restoring, recovery.end());
                FlashBytes again = flash;
                for (const DeviceWrite& done : std::span(recovery.begin(), restoring))
                    done.ApplyTo(again);
                std::ranges::copy(Pattern(pageSize, 98), Reach(again, page, pageSize).begin());
                ASSERT_EQ(volume.Restore(again), Status::Ok);
                EXPECT_TRUE(std::ranges::equal(Reach(volume.Flash().Bytes(), page, pageSize), before));
            }
        }
    }
}

// The rebuild of the free list programs a page once, with every free sector of it that changes, after one backup. A cut
// at any write of that recovery, before the write or garbling its page, leaves the next mount to put the page back and
// end in the tree from before the change, with nothing lost. Here a page's free sectors in front of one in use, and
// every sector of another page, have links that the rebuild changes: a cut that garbles the end of the first page takes
// the sector in use with it.
TEST(V3TornPage, CutOfARebuildThatWritesSeveralFreeSectorsOfAPageCostsNothing)
{
    const std::pair<Cut, const char*> cuts[] = {
        {Cut::NotDone, "not done"},
        {Cut::Garbled, "garbled"},
        {Cut::LastSectorGarbled, "last sector garbled"},
        {Cut::TailGarbled, "tail garbled"},
    };
    constexpr uint8_t kFreeType = 3;
    for (const VolumeShape& shape : {kTwo, kFour}) {
        const unsigned perPage = shape.sectorsPerPage;
        TestVolume volume(shape);
        LiveIn(volume);
        const Interruption cut(volume, Overwrite);
        FlashBytes open = cut.WithCurrentState(kOpen);
        ASSERT_EQ(volume.Restore(open), Status::Ok);

        // A page whose last sector is in use and whose others are free, in the state that the recovery leaves.
        const FlashBytes recovered = volume.Flash().Bytes();
        const auto typeAt = [](const FlashBytes& flash, size_t sector) { return flash[sector * kSectorSize + 1] & 7; };
        const size_t first = volume.Partition().FirstSector() / perPage + 1;
        const size_t backup = volume.Partition().Descriptor().backupPage;
        const auto freeInBoth = [&](size_t sector) {
            return typeAt(recovered, sector) == kFreeType && typeAt(open, sector) == kFreeType;
        };
        // And a page of free sectors alone.
        std::optional<size_t> page;
        std::optional<size_t> whole;
        for (size_t candidate = first; candidate < backup && !(page && whole); ++candidate) {
            bool free = true;
            for (size_t sector = candidate * perPage; sector + 1 < (candidate + 1) * perPage; ++sector)
                free = free && freeInBoth(sector);
            const size_t last = (candidate + 1) * perPage - 1;
            if (free && !page && typeAt(recovered, last) != kFreeType)
                page = candidate;
            if (free && !whole && freeInBoth(last))
                whole = candidate;
        }
        ASSERT_TRUE(page && whole) << perPage << " sectors a page";
        const auto stale = [&](size_t sector) {
            Sector bytes;
            std::copy_n(&open[sector * kSectorSize], kSectorSize, bytes.Bytes());
            bytes.header.SetNextLink(MakeSlotAddress(static_cast<uint16_t>(0x5A5 + sector % 7)));
            volume.Disk().StampChecksum(bytes);
            std::copy_n(bytes.Bytes(), kSectorSize, &open[sector * kSectorSize]);
        };
        for (size_t sector = *page * perPage; sector + 1 < (*page + 1) * perPage; ++sector)
            stale(sector);
        for (size_t sector = *whole * perPage; sector < (*whole + 1) * perPage; ++sector)
            stale(sector);

        volume.Flash().StartRecording();
        ASSERT_EQ(volume.Restore(open), Status::Ok);
        const Recording recovery{open, volume.Flash().StopRecording(), ReadBack(), {}};
        ASSERT_TRUE(Tree() == cut.before);
        const auto programsOf = [&](size_t at) {
            return std::ranges::count(recovery.writes, at * perPage * kSectorSize, &DeviceWrite::offset);
        };
        EXPECT_EQ(programsOf(*page), 1) << "the free sectors of the page are written at once";
        EXPECT_EQ(programsOf(*whole), 1);
        // A page whose every sector changes is written after its backup too: the meter's own mount would put the
        // backup page over it if a cut tore it.
        const size_t pageSize = perPage * kSectorSize;
        const size_t backupOffset = backup * pageSize;
        unsigned replaced = 0;
        FlashBytes flash = open;
        for (size_t write = 0; write < recovery.writes.size(); ++write) {
            const DeviceWrite& program = recovery.writes[write];
            unsigned changed = 0;
            for (size_t sector = 0; program.offset != backupOffset && sector < perPage; ++sector) {
                const auto present = Reach(flash, program.offset + sector * kSectorSize, kSectorSize);
                changed += std::equal(present.begin(), present.end(), &program.bytes[sector * kSectorSize]) ? 0 : 1;
            }
            if (changed == perPage && program.offset >= first * pageSize) {
                ++replaced;
                EXPECT_TRUE(write > 0 && recovery.writes[write - 1].offset == backupOffset) << program.offset;
            }
            program.ApplyTo(flash);
        }
        EXPECT_GT(replaced, 0U);

        for (const auto& [how, name] : cuts) {
            unsigned failures = 0;
            for (size_t write = 0; write < recovery.writes.size() && failures < 3; ++write) {
                SCOPED_TRACE(testing::Message() << perPage << " sectors a page, " << name << " at write " << write + 1
                                                << " of " << recovery.writes.size());
                const Status mounted = volume.Restore(CutAt(recovery, write, how));
                const Readback readback = mounted == Status::Ok ? ReadBack() : Readback{};
                EXPECT_EQ(mounted, Status::Ok);
                EXPECT_TRUE(readback == recovery.before) << readback;
                failures += mounted != Status::Ok || !(readback == recovery.before);
            }
        }
    }
}

// The search for a torn page reads every page, and the walk of the lists takes the headers that it saw. A member gone
// bad is trusted no more for that: its header counts only where it fits its place in the list, as when the walk reads
// it, and one that does not fit keeps the mount from guessing.
TEST(V3TornPage, AMemberGoneBadWhoseHeaderDoesNotFitIsNotTrustedForWhatTheSearchSaw)
{
    for (const VolumeShape& shape : {kTwo, kFour}) {
        TestVolume volume(shape);
        LiveIn(volume);
        const Interruption cut(volume, Overwrite);
        FlashBytes open = cut.WithCurrentState(kOpen);
        constexpr uint8_t kDataType = 4;
        std::optional<size_t> member;
        for (size_t sector = volume.Partition().FirstSector() + 50; !member && sector < open.size() / kSectorSize;
             ++sector) {
            const uint8_t* bytes = &open[sector * kSectorSize];
            if ((bytes[1] & 7) == kDataType && !(bytes[4] == 0xFF && bytes[5] == 0xFF))
                member = sector;
        }
        ASSERT_TRUE(member);
        // Its previous link names another sector, and its payload fails the checksum.
        open[*member * kSectorSize + 5] ^= 0x08;
        open[*member * kSectorSize + 100] ^= 1;
        EXPECT_EQ(volume.Restore(open), Status::ChecksumMismatch) << shape.sectorsPerPage << " sectors a page";
    }
}

} // namespace
} // namespace KOS::Testing
