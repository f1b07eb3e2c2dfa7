// A sector gone bad by itself (a payload bit flipped, its checksum left as it was) on a lived-in partition, together
// with a power cut at any write of the next change, and then perhaps a second cut at any write of the mount's
// recovery. A cut either stops the write before it programs, or leaves garbage in the page it programs, all of it or
// behind its first sector; the garbage is lost where the backup page does not hold the page as it was. Each case is
// judged by reading every entry back through the library and by walks of the raw flash: every entry that needs no bad
// sector reads as before the change or as after it, no sector has two owners, every slot of the tree is taken, and
// free space is lost only where a bad sector itself names it.
//
// A mount that refuses is forgiven only where the flash at the cut holds neither state whole: a check that reads the
// raw control sectors, both map copies and the data area, and knows nothing of how a mount recovers, finds for no
// snapshot that verifies a map, lists and a tree that give that snapshot's state (see WholeState.h).
//
// CI runs a fixed, seeded sample. With KDS_DAMAGE_SWEEP=full the whole product runs, in KDS_DAMAGE_SWEEP_JOBS
// processes (default: one a core), and a table of the outcomes is printed, by sectors a page, with one reproducible
// case of each group of failures and of forgiven refusals. KDS_DAMAGE_SWEEP_CASE="<case>" runs one case, as the table
// names it, with the details of its judgement (with --gtest_filter=V3DamageWithCut.ABad*).
// KDS_DAMAGE_SWEEP_NO_DAMAGE=1 makes the same cuts without the damage, where every case must pass. In a full run,
// KDS_DAMAGE_SWEEP_ONLY="<part of a name>" keeps to the cases whose names hold it, and KDS_DAMAGE_SWEEP_LIST=1 names
// every failing case.

#include "filesystem/drivers/v3/Layout.h"
#include "tests/v3/Interruption.h"
#include "tests/v3/WholeState.h"
#include "tests/versions/Damage.h"

#include <cstdio>
#include <cstdlib>
#include <ranges>
#include <set>
#include <sstream>
#include <thread>

#if __has_include(<sys/wait.h>)
#include <sys/wait.h>
#include <unistd.h>
#define KDS_SWEEP_CAN_FORK 1
#endif

namespace KOS::Testing {
namespace {

using Sectors = std::set<uint16_t>;
constexpr uint16_t kNone = 0xFFFF;

// Obsolete sectors need more than 2560 free ones, which no chip of 264-byte pages holds.
const VolumeShape kShapes[] = {
    {.sectorsPerPage = 1, .pages = 2000, .clusterSize = 64},
    {.sectorsPerPage = 2, .pages = 1400, .clusterSize = 64},
    {.sectorsPerPage = 4, .pages = 720, .clusterSize = 128},
};

const std::vector<std::string> kDirectories = {"EA:logs/", "EA:logs/2025/", "EA:logs/2025/june/", "EA:cal/",
                                               "EA:cal/old/"};

std::string FileName(unsigned file)
{
    return kDirectories[file % kDirectories.size()] + "m" + std::to_string(file);
}

// Years of use: nested directories, files of many sizes, some removed, some grown later, and an empty directory.
FileTree LiveIn()
{
    FileTree tree;
    for (const std::string& directory : kDirectories) {
        EXPECT_EQ(MakeDirectory(directory), Status::Ok);
        tree[directory] = "";
    }
    EXPECT_EQ(MakeDirectory("EA:empty/"), Status::Ok);
    tree["EA:empty/"] = "";
    for (unsigned file = 0; file < 35; ++file) {
        tree[FileName(file)] = Pattern(file * 397 % 3500 + (file % 7 == 0 ? 6000 : 0), file);
        EXPECT_EQ(WriteFile(FileName(file), tree[FileName(file)]), Status::Ok);
    }
    for (unsigned file = 1; file < 35; file += 3) {
        EXPECT_EQ(Remove(FileName(file)), Status::Ok);
        tree.erase(FileName(file));
    }
    for (unsigned file = 0; file < 35; file += 4) {
        if (!tree.contains(FileName(file)))
            continue;
        const std::string more = Pattern(300, 100 + file);
        EXPECT_EQ(WriteFile(FileName(file), more, static_cast<uint32_t>(tree[FileName(file)].size())), Status::Ok);
        tree[FileName(file)] += more;
    }
    return tree;
}

struct Change {
    const char* name;
    int entriesAdded;
    Status (*run)();
};

const Change kChanges[] = {
    {"create", 1, [] { return CKFile("EA:logs/2025/fresh").Create(); }},
    {"write", 1, [] { return WriteFile("EA:logs/2025/june/w", Pattern(3000, 202)); }},
    {"overwrite", 0, [] { return WriteFile("EA:logs/2025/m6", Pattern(2382, 200)); }},
    {"append", 0, [] { return WriteFile("EA:cal/m3", Pattern(700, 201), 1191); }},
    {"truncate", 0, [] { return TruncateFile("EA:logs/m0", 1000); }},
    {"remove", -1, [] { return Remove("EA:cal/old/m9"); }},
    {"rename", 0, [] { return CKFile("EA:logs/m5").Rename("r5"); }},
    {"swap", 0, [] { return CKDirectory("EA:logs/2025/june/").SwapEntries("m2", "m12"); }},
    {"mkdir", 1, [] { return MakeDirectory("EA:cal/old/deep/"); }},
    {"rmdir", -1, [] { return Remove("EA:empty/"); }},
};

enum class Kind {
    WorkingMap,
    CommittedMap,
    CurrentControl,
    OtherControl,
    ControlBlank,
    Backup,
    DirectoryHead,
    DirectoryTail,
    IndexHead,
    IndexTail,
    DataHead,
    DataTail,
    FreeHead,
    FreeTail,
    Directory,
    FirstIndex,
    LaterIndex,
    Data,
    Free,
    ObsoleteIndex,
    ObsoleteData,
};

const char* const kKindNames[] = {
    "working-map", "committed-map",  "current-control", "other-control", "control-blank", "backup",
    "dir-head",    "dir-tail",       "index-head",      "index-tail",    "data-head",     "data-tail",
    "free-head",   "free-tail",      "directory",       "first-index",   "later-index",   "data",
    "free",        "obsolete-index", "obsolete-data",
};
constexpr size_t kKinds = std::size(kKindNames);

enum class Row { One, Two, Middle, Recovery };
const char* const kRowNames[] = {"one", "two", "middle", "recovery"};
constexpr size_t kRows = std::size(kRowNames);
enum class Position { Last, Elsewhere };
const char* const kPositionNames[] = {"last", "elsewhere"};
// Torn: the program got as far as the page's first sector, and left garbage behind it (pages of several sectors).
enum class Cut { NotDone, Garbled, Torn };
const char* const kCutNames[] = {"not-done", "garbled", "torn"};

// The ways in which a cut can end a program on pages of this many sectors.
std::vector<Cut> CutsOf(unsigned perPage)
{
    if (perPage == 1)
        return {Cut::NotDone, Cut::Garbled};
    return {Cut::NotDone, Cut::Garbled, Cut::Torn};
}

// A cut that leaves garbage in the page that the write programs.
void Garble(FlashBytes& flash, const DeviceWrite& write, Cut how, unsigned perPage, unsigned seed)
{
    const size_t pageBytes = size_t{perPage} * kSectorSize;
    const std::span<uint8_t> page = Reach(flash, write.offset / pageBytes * pageBytes, pageBytes);
    std::ranges::copy(Pattern(pageBytes, seed), page.begin());
    if (how == Cut::Torn)
        std::copy_n(write.bytes.begin() + static_cast<ptrdiff_t>(page.data() - flash.data() - write.offset),
                    kSectorSize, page.begin());
}

// One damage on one shape before one change; its cases are the cuts.
struct Unit {
    unsigned shape;
    Row row;
    std::vector<Kind> kinds;
    Position position;
    unsigned change;
};

struct Case {
    Unit unit;
    std::optional<size_t> damageAt; // Middle: the damage appears once this many writes are done.
    size_t cut;                     // Writes done.
    Cut how;
    // Recovery: the writes of the mount after the cut that are done before a second cut, and how that one ends.
    size_t second = 0;
    Cut secondHow = Cut::NotDone;
};

std::string NameOf(const Case& c)
{
    std::ostringstream out;
    out << "P" << kShapes[c.unit.shape].sectorsPerPage << " " << kRowNames[static_cast<int>(c.unit.row)] << " ";
    for (size_t i = 0; i < c.unit.kinds.size(); ++i)
        out << (i ? "+" : "") << kKindNames[static_cast<int>(c.unit.kinds[i])];
    out << " " << kPositionNames[static_cast<int>(c.unit.position)] << " " << kChanges[c.unit.change].name << " d";
    if (c.damageAt)
        out << *c.damageAt;
    else
        out << "-";
    out << " c" << c.cut << " " << kCutNames[static_cast<int>(c.how)];
    if (c.unit.row == Row::Recovery)
        out << " r" << c.second << " " << kCutNames[static_cast<int>(c.secondHow)];
    return out.str();
}

template <size_t N>
std::optional<unsigned> IndexOf(const char* const (&names)[N], const std::string& name)
{
    for (unsigned i = 0; i < N; ++i) {
        if (name == names[i])
            return i;
    }
    return std::nullopt;
}

std::optional<Case> ParseCase(const std::string& text)
{
    std::istringstream in(text);
    std::string shape, row, kinds, position, change, damage, cut, how;
    if (!(in >> shape >> row >> kinds >> position >> change >> damage >> cut >> how))
        return std::nullopt;
    Case c{};
    const auto shapeIndex = std::ranges::find_if(
        kShapes, [&](const VolumeShape& s) { return shape == "P" + std::to_string(s.sectorsPerPage); });
    const auto rowIndex = IndexOf(kRowNames, row);
    const auto positionIndex = IndexOf(kPositionNames, position);
    const auto howIndex = IndexOf(kCutNames, how);
    const auto changeIndex = std::ranges::find_if(kChanges, [&](const Change& ch) { return change == ch.name; });
    if (shapeIndex == std::end(kShapes) || !rowIndex || !positionIndex || !howIndex ||
        changeIndex == std::end(kChanges) || damage.size() < 2 || cut.size() < 2)
        return std::nullopt;
    c.unit.shape = static_cast<unsigned>(shapeIndex - std::begin(kShapes));
    c.unit.row = static_cast<Row>(*rowIndex);
    c.unit.position = static_cast<Position>(*positionIndex);
    c.unit.change = static_cast<unsigned>(changeIndex - std::begin(kChanges));
    c.how = static_cast<Cut>(*howIndex);
    std::istringstream kindList(kinds);
    for (std::string kind; std::getline(kindList, kind, '+');) {
        const auto kindIndex = IndexOf(kKindNames, kind);
        if (!kindIndex)
            return std::nullopt;
        c.unit.kinds.push_back(static_cast<Kind>(*kindIndex));
    }
    if (damage != "d-")
        c.damageAt = std::stoul(damage.substr(1));
    c.cut = std::stoul(cut.substr(1));
    if (c.unit.row == Row::Recovery) {
        std::string second, secondHow;
        if (!(in >> second >> secondHow) || second.size() < 2 || !IndexOf(kCutNames, secondHow))
            return std::nullopt;
        c.second = std::stoul(second.substr(1));
        c.secondHow = static_cast<Cut>(*IndexOf(kCutNames, secondHow));
    }
    return c;
}

// What the library shows of one entry.
struct Seen {
    Status status = Status::Ok;
    std::string contents;        // Of a file.
    std::set<std::string> names; // Of a directory: those listed before any failure.
};

using SeenTree = std::map<std::string, Seen>;

void Observe(const std::string& directory, SeenTree& seen)
{
    CKDirectory listing(directory.c_str());
    Seen& own = seen[directory];
    EntryInfo info;
    std::vector<std::string> names;
    Status status = listing.ReadFirstEntry(info);
    for (; status == Status::Ok && names.size() < 1000; status = listing.ReadNextEntry(info))
        names.push_back(std::string(info.Name()) + (info.kind == EntryKind::Directory ? "/" : ""));
    own.status = status == Status::NotFound ? Status::Ok : status;
    own.names = {names.begin(), names.end()};
    for (const std::string& name : names) {
        const std::string path = directory + name;
        if (seen.contains(path))
            continue; // Listed twice: the listing differs from every tree.
        if (name.ends_with('/')) {
            Observe(path, seen);
        } else {
            const Result<std::string> read = ReadFile(path);
            seen[path] = {read.Error(), read ? *read : std::string(), {}};
        }
    }
}

std::set<std::string> ChildrenOf(const FileTree& tree, const std::string& directory)
{
    std::set<std::string> children;
    for (const auto& [path, unused] : tree) {
        if (!path.starts_with(directory) || path.size() == directory.size())
            continue;
        const std::string rest = path.substr(directory.size());
        if (rest.find('/') >= rest.size() - 1)
            children.insert(rest);
    }
    return children;
}

// A slot or cluster that a file takes: its sector must stay of the type and keep the bits in its bitmap.
struct Taken {
    SlotAddress address;
    SectorType type;
    unsigned slots;
};

// The logical sectors that each entry needs: to be found (its ancestors, the siblings before it), to be listed (a
// directory's children) and to be read (a file's index entries and clusters). The root is "EA:".
struct Needs {
    std::map<std::string, Sectors> of;
    std::map<std::string, Sectors> contents;
    std::map<std::string, Sectors> indexSectors; // In chain order; the first is the file's first index entry.
    std::map<std::string, uint16_t> firstIndex;
    // The index entries and clusters of each file, and the slots each takes in its sector.
    std::map<std::string, std::vector<Taken>> taken;
};

class NeedsWalk {
public:
    NeedsWalk(TestVolume& volume, Needs& needs) : volume_(volume), needs_(needs) {}

    void Walk(SlotAddress directory, const std::string& path, Sectors found)
    {
        Sectors listed = found;
        unsigned steps = 0;
        for (SlotAddress child = Read(directory).child; child != kNoLink && ++steps < 1000;) {
            listed.insert(child.Sector());
            const Found entry = Read(child);
            const std::string name = path + entry.name;
            if (entry.isDirectory) {
                Walk(child, name, listed);
            } else {
                needs_.firstIndex[name] = entry.child.Sector();
                needs_.contents[name] = FileSectors(name, entry.child, entry.size);
                needs_.of[name] = listed;
                needs_.of[name].insert(needs_.contents[name].begin(), needs_.contents[name].end());
            }
            child = entry.sibling;
        }
        needs_.of[path] = listed;
    }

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
        if (!sector)
            return {"?", false, kNoLink, kNoLink, 0};
        const DirectoryEntry entry = sector.Entry(address.Slot());
        const bool isDirectory = entry.Kind() == EntryKind::Directory;
        return {std::string(entry.Info().Name()) + (isDirectory ? "/" : ""), isDirectory, entry.ChildLink(),
                entry.SiblingLink(), entry.Size()};
    }

    Sectors FileSectors(const std::string& name, SlotAddress index, uint32_t size)
    {
        Sectors sectors;
        const uint32_t clusterSize = volume_.Shape().clusterSize;
        for (uint32_t cluster = 0; cluster * clusterSize < size;) {
            const HeldSector sector = volume_.LogicalSector(index.Sector());
            EXPECT_TRUE(sector);
            if (!sector)
                break;
            sectors.insert(index.Sector());
            needs_.indexSectors[name].insert(index.Sector());
            needs_.taken[name].push_back({index, SectorType::Index, 1});
            const IndexEntry entry = sector.Index(index.Slot());
            for (unsigned i = 0; i < kClustersPerIndexEntry && cluster * clusterSize < size; ++i, ++cluster) {
                sectors.insert(entry.GetCluster(i).Sector());
                needs_.taken[name].push_back({entry.GetCluster(i), SectorType::Data, clusterSize / kSlotSize});
            }
            index = entry.Next();
        }
        return sectors;
    }

    TestVolume& volume_;
    Needs& needs_;
};

// A moment of the change between two transactions, as an undamaged partition holds it.
struct State {
    FileTree tree;
    Needs needs;
    std::vector<uint16_t> logicalOf; // Of each physical sector of the data area; kNone for none.
    uint16_t freeSectors = 0;
};

State ReadState(TestVolume& volume)
{
    State state;
    state.tree = Tree();
    state.tree["EA:"] = "";
    NeedsWalk(volume, state.needs).Walk(kRootAddress, "EA:", {kRootAddress.Sector()});
    for (const auto& [path, contents] : state.tree)
        EXPECT_TRUE(state.needs.of.contains(path)) << path;
    const uint16_t dataSectors = V3Layout(volume.Partition()).DataSectors();
    state.logicalOf.assign(dataSectors, kNone);
    for (uint16_t logical = 0; logical < dataSectors; ++logical) {
        const uint16_t physical = PhysicalPlace(volume, MakeSlotAddress(logical));
        if (physical < dataSectors)
            state.logicalOf[physical] = logical;
    }
    state.freeSectors = volume.Partition().FreeSectors();
    return state;
}

// The independent walk of the raw flash: the control sectors, the maps, the lists and the tree.
class RawWalk {
public:
    RawWalk(TestVolume& volume, const Sectors& unreadable) : volume_(volume), layout_(volume.Partition())
    {
        ownerOf_.assign(layout_.DataSectors(), SectorType::Erased);
        if (!ReadControl()) {
            Fail("no control sector verifies");
            return;
        }
        ReadMap();
        for (const SectorType type : {SectorType::Directory, SectorType::Index, SectorType::Data, SectorType::Free})
            WalkList(type);
        if (ownerOf_[0] == SectorType::Erased)
            ownerOf_[0] = SectorType::Directory;
        WalkTree(kRootAddress, unreadable, 0);
    }

    const std::string& Fault() const { return fault_; }

    // A file that the change left alone keeps every slot it took, wherever a bad sector stops the way to it.
    void MustStayTaken(const std::string& file, const std::vector<Taken>& taken, const Sectors& unreadable)
    {
        for (const Taken& slot : taken) {
            if (!unreadable.contains(slot.address.Sector()))
                CheckTaken(slot, file);
        }
    }

private:
    void CheckTaken(const Taken& slot, const std::string& what)
    {
        const std::optional<Sector> sector = Logical(slot.address.Sector());
        if (!sector)
            return; // Its map sector is bad in both copies.
        const unsigned bits = ((1U << slot.slots) - 1) << slot.address.Slot();
        if (sector->header.Type() != slot.type || (sector->header.Bitmap() & bits) != bits)
            Fail(what + ": slot " + std::to_string(slot.address.Slot()) + " of logical " +
                 std::to_string(slot.address.Sector()) + " is not taken");
    }

    void Fail(const std::string& what)
    {
        if (fault_.empty())
            fault_ = what;
    }

    bool Verifies(const Sector& sector) { return volume_.Disk().VerifyChecksum(sector) == Status::Ok; }

    bool ReadControl()
    {
        std::optional<Sector> found[2];
        for (unsigned page = 0; page < 2; ++page) {
            const uint16_t first = page == 0 ? layout_.LowerControlPageStart() : layout_.UpperControlPageStart();
            for (uint16_t sector = first; sector < first + layout_.SectorsPerPage(); ++sector) {
                const Sector data = volume_.RawSector(sector);
                if (Verifies(data) && data.header.HasRole(SectorRole::Control))
                    found[page] = data;
            }
        }
        if (!found[0] && !found[1])
            return false;
        const bool upperIsCurrent =
            !found[0] ||
            (found[1] && static_cast<uint16_t>(found[0]->header.Generation() + 1) == found[1]->header.Generation());
        control_ = upperIsCurrent ? *found[1] : *found[0];
        return true;
    }

    void ReadMap()
    {
        const uint16_t dataSectors = layout_.DataSectors();
        map_.assign(dataSectors, kNone);
        std::vector<uint16_t> owner(dataSectors, kNone);
        const unsigned working = control_.header.Generation() & 1U;
        for (unsigned index = 0; index < layout_.MapSectors(); ++index) {
            Sector data = volume_.RawSector(layout_.MapSectorLocation(index, working));
            if (!Verifies(data))
                data = volume_.RawSector(layout_.MapSectorLocation(index, 1 - working));
            if (!Verifies(data))
                continue; // What it maps is known to nobody.
            for (unsigned entry = 0; entry < 128 && index * 128 + entry < dataSectors; ++entry) {
                const auto logical = static_cast<uint16_t>(index * 128 + entry);
                const auto physical = static_cast<uint16_t>(PayloadWords::Get(data, entry) & 0x7FFF);
                if (physical >= dataSectors) {
                    Fail("map: logical " + std::to_string(logical) + " outside the data area");
                    continue;
                }
                if (owner[physical] != kNone)
                    Fail("map: physical " + std::to_string(physical) + " owned by logical " +
                         std::to_string(owner[physical]) + " and " + std::to_string(logical));
                owner[physical] = logical;
                map_[logical] = physical;
            }
        }
    }

    std::optional<Sector> Logical(uint16_t logical)
    {
        if (logical >= map_.size() || map_[logical] == kNone)
            return std::nullopt;
        return volume_.RawSector(map_[logical]);
    }

    void WalkList(SectorType type)
    {
        const unsigned word = V3Control::kListEnds + 2 * (type == SectorType::Directory ? 0U
                                                          : type == SectorType::Index   ? 1U
                                                          : type == SectorType::Data    ? 2U
                                                                                        : 3U);
        SlotAddress member{PayloadWords::Get(control_, word)};
        if (member == kNoLink && type != SectorType::Directory)
            return;
        for (size_t steps = 0;; ++steps) {
            const uint16_t logical = member.Sector();
            if (logical >= ownerOf_.size())
                return Fail("list " + std::to_string(static_cast<int>(type)) + " leaves the data area");
            if (ownerOf_[logical] != SectorType::Erased)
                return Fail("logical " + std::to_string(logical) + " on list " +
                            std::to_string(static_cast<int>(ownerOf_[logical])) + " and list " +
                            std::to_string(static_cast<int>(type)));
            ownerOf_[logical] = type;
            const std::optional<Sector> data = Logical(logical);
            if (!data) {
                unmapped_ = true; // Its map sector is bad in both copies: the rest of the list is unknown.
                return;
            }
            const SectorType found = data->header.Type();
            if (found != type && !(found == SectorType::Obsolete && type != SectorType::Free))
                Fail("logical " + std::to_string(logical) + " of type " + std::to_string(static_cast<int>(found)) +
                     " on list " + std::to_string(static_cast<int>(type)));
            member = data->header.NextLink();
            if (member == kNoLink || steps > ownerOf_.size())
                return;
        }
    }

    void Own(uint16_t logical, SectorType type, const std::string& what)
    {
        if (logical < ownerOf_.size() && ownerOf_[logical] == SectorType::Erased && unmapped_)
            return;
        if (logical >= ownerOf_.size() || ownerOf_[logical] != type)
            Fail(what + " in logical " + std::to_string(logical) + ", which list " +
                 std::to_string(logical < ownerOf_.size() ? static_cast<int>(ownerOf_[logical]) : -1) + " holds");
    }

    void Claim(SlotAddress address, unsigned slots, const std::string& what)
    {
        for (unsigned slot = 0; slot < slots; ++slot) {
            if (!slots_.insert(static_cast<uint32_t>(address.Sector()) << 3 | ((address.Slot() + slot) & 7)).second)
                Fail(what + ": slot " + std::to_string(address.Slot() + slot) + " of logical " +
                     std::to_string(address.Sector()) + " held twice");
        }
    }

    void WalkTree(SlotAddress directory, const Sectors& unreadable, unsigned depth)
    {
        std::optional<Sector> holder = Logical(directory.Sector());
        if (!holder || unreadable.contains(directory.Sector()) || depth > 20)
            return;
        SlotAddress child = DirectoryEntry(SlotArray::Slot(*holder, directory.Slot())).ChildLink();
        for (unsigned steps = 0; child != kNoLink && steps < 1000; ++steps) {
            Own(child.Sector(), SectorType::Directory, "an entry");
            Claim(child, 1, "an entry");
            std::optional<Sector> sector = Logical(child.Sector());
            if (!sector || unreadable.contains(child.Sector()))
                return;
            if (sector->header.Type() != SectorType::Directory) {
                Fail("an entry in logical " + std::to_string(child.Sector()) + " of type " +
                     std::to_string(static_cast<int>(sector->header.Type())));
                return;
            }
            CheckTaken({child, SectorType::Directory, 1}, "an entry");
            const DirectoryEntry entry(SlotArray::Slot(*sector, child.Slot()));
            if (entry.Kind() == EntryKind::Directory)
                WalkTree(child, unreadable, depth + 1);
            else
                WalkFile(entry.ChildLink(), entry.Size(), unreadable);
            child = entry.SiblingLink();
        }
    }

    void WalkFile(SlotAddress index, uint32_t size, const Sectors& unreadable)
    {
        const uint32_t clusterSize = volume_.Shape().clusterSize;
        for (uint32_t cluster = 0; cluster * clusterSize < size;) {
            Own(index.Sector(), SectorType::Index, "an index entry");
            Claim(index, 1, "an index entry");
            std::optional<Sector> sector = Logical(index.Sector());
            if (!sector || unreadable.contains(index.Sector()))
                return;
            if (sector->header.Type() != SectorType::Index) {
                Fail("an index entry in logical " + std::to_string(index.Sector()) + " of type " +
                     std::to_string(static_cast<int>(sector->header.Type())));
                return;
            }
            CheckTaken({index, SectorType::Index, 1}, "an index entry");
            const IndexEntry entry(SlotArray::Slot(*sector, index.Slot()));
            for (unsigned i = 0; i < kClustersPerIndexEntry && cluster * clusterSize < size; ++i, ++cluster) {
                Own(entry.GetCluster(i).Sector(), SectorType::Data, "a cluster");
                Claim(entry.GetCluster(i), clusterSize / kSlotSize, "a cluster");
                if (!unreadable.contains(entry.GetCluster(i).Sector()))
                    CheckTaken({entry.GetCluster(i), SectorType::Data, clusterSize / kSlotSize}, "a cluster");
            }
            index = entry.Next();
        }
    }

    TestVolume& volume_;
    V3Layout layout_;
    Sector control_{};
    std::vector<uint16_t> map_;
    std::vector<SectorType> ownerOf_; // Erased for none.
    std::set<uint32_t> slots_;
    bool unmapped_ = false;
    std::string fault_;
};

// The columns of the table.
enum Column { kCases, kLost, kHeld, kDestroyed, kSpace, kWrongBytes, kColumns };
const char* const kColumnNames[] = {"cases",
                                    "partition lost",
                                    "of those, a sound sector held what was needed",
                                    "mount 0 but data destroyed",
                                    "space taken beyond the bad sector",
                                    "wrong bytes with 0"};

struct Verdict {
    bool partitionLost = false;
    bool held = false; // Lost, while the flash held the old or the new state whole.
    bool destroyed = false;
    bool spaceTaken = false;
    bool wrongBytes = false;

    bool Fails() const { return (partitionLost && held) || destroyed || spaceTaken || wrongBytes; }
    std::string cause; // For grouping: no numbers that vary from cut to cut.
    std::string details;
};

// An undamaged change as it ran, and the partition at each of its transactions' ends.
struct Recorded {
    FlashBytes start;
    std::vector<DeviceWrite> writes;
    std::vector<State> states;            // The first before the change, the last after it.
    std::vector<FileTree> trees;          // Of the states.
    std::map<Snapshot, size_t> snapshots; // Of the states, as their control sectors hold them.
};

class Sweep {
public:
    // One volume of each shape at a time, in this process.
    void UseShape(unsigned shape)
    {
        if (shape_ == shape && volume_)
            return;
        volume_.reset();
        recorded_.clear();
        shape_ = shape;
        volume_ = std::make_unique<TestVolume>(kShapes[shape]);
        livedIn_ = LiveIn();
        EXPECT_EQ(volume_->Remount(), Status::Ok);
        image_ = volume_->Flash().Bytes();
    }

    TestVolume& Volume() { return *volume_; }

    const Recorded& Record(unsigned change)
    {
        if (const auto found = recorded_.find(change); found != recorded_.end())
            return found->second;
        Recorded& recorded = recorded_[change];
        EXPECT_EQ(volume_->Restore(image_), Status::Ok);
        recorded.start = volume_->Flash().Bytes();
        const CKPartition& partition = volume_->Partition();
        const size_t lower =
            (partition.FirstSector() + partition.Descriptor().lowerControlSector) * size_t{kSectorSize};
        const size_t upper =
            (partition.FirstSector() + partition.Descriptor().upperControlSector) * size_t{kSectorSize};
        volume_->Flash().StartRecording();
        EXPECT_EQ(kChanges[change].run(), Status::Ok) << kChanges[change].name;
        recorded.writes = volume_->Flash().StopRecording();

        // The ends of transactions: the writes that leave both control sectors idle. Writes between two transactions
        // change no state, and a commit request must bring the snapshot of the next state, not the same one again.
        std::vector<size_t> ends{0};
        FlashBytes flash = recorded.start;
        for (size_t done = 1; done <= recorded.writes.size(); ++done) {
            const bool wasIdle = flash[lower] == kIdle && flash[upper] == kIdle;
            recorded.writes[done - 1].ApplyTo(flash);
            if (!wasIdle && flash[lower] == kIdle && flash[upper] == kIdle && done < recorded.writes.size())
                ends.push_back(done);
        }
        ends.push_back(recorded.writes.size());
        for (const size_t end : ends) {
            EXPECT_EQ(volume_->Restore(AfterWrites(recorded, end)), Status::Ok);
            recorded.states.push_back(ReadState(*volume_));
            recorded.trees.push_back(recorded.states.back().tree);
            for (const uint16_t control : {CurrentControl(*volume_), OtherControl(*volume_)})
                recorded.snapshots.emplace(SnapshotOf(volume_->RawSector(control)), recorded.trees.size() - 1);
        }
        // The judge compares what it has read: the trees are whole.
        const size_t entries = livedIn_.size() + 1;
        EXPECT_GT(livedIn_.size(), 25U);
        EXPECT_EQ(recorded.states.front().tree.size(), entries);
        EXPECT_TRUE(recorded.states.front().tree.size() > 1 && std::ranges::all_of(livedIn_, [&](const auto& e) {
                        return recorded.states.front().tree.contains(e.first) &&
                               recorded.states.front().tree.at(e.first) == e.second;
                    }));
        EXPECT_EQ(recorded.states.back().tree.size(), entries + kChanges[change].entriesAdded) << kChanges[change].name;
        EXPECT_TRUE(recorded.states.front().tree != recorded.states.back().tree) << kChanges[change].name;
        return recorded;
    }

    static FlashBytes AfterWrites(const Recorded& recorded, size_t count)
    {
        FlashBytes flash = recorded.start;
        for (const DeviceWrite& write : std::span(recorded.writes).first(count))
            write.ApplyTo(flash);
        return flash;
    }

    // The physical sector of this kind on the partition before the change, if it has one at that place of a page.
    std::optional<uint16_t> Locate(Kind kind, Position position, const State& before)
    {
        TestVolume& volume = *volume_;
        const CKPartition& partition = volume.Partition();
        const V3Layout layout(partition);
        const unsigned perPage = layout.SectorsPerPage();
        const auto fits = [&](uint16_t physical) {
            return (physical % perPage == perPage - 1) == (position == Position::Last);
        };
        const auto fitting = [&](uint16_t physical) { return fits(physical) ? std::optional(physical) : std::nullopt; };
        const unsigned working = partition.Descriptor().generation & 1U;
        const auto head = [&](SectorType list) { return GetListEnds(partition.Descriptor(), list).head.Sector(); };
        const auto tail = [&](SectorType list) { return GetListEnds(partition.Descriptor(), list).tail.Sector(); };
        const auto physicalOf = [&](uint16_t logical) { return PhysicalPlace(volume, MakeSlotAddress(logical)); };
        const auto member = [&](SectorType list, auto&& wanted) -> std::optional<uint16_t> {
            // Not an end of the list, so that an end is a kind of its own.
            SlotAddress at = GetListEnds(partition.Descriptor(), list).head;
            for (unsigned steps = 0; at != kNoLink && steps < layout.DataSectors(); ++steps) {
                const uint16_t logical = at.Sector();
                if (logical != head(list) && logical != tail(list) && logical != 0 && fits(physicalOf(logical)) &&
                    wanted(logical))
                    return physicalOf(logical);
                at = volume.LogicalSector(logical)->header.NextLink();
            }
            return std::nullopt;
        };
        const auto any = [](uint16_t) { return true; };
        const auto obsolete = [&](unsigned chain) -> std::optional<uint16_t> {
            uint16_t at =
                PayloadWords::Get(volume.RawSector(CurrentControl(volume)), V3Control::kObsoleteHeads + chain);
            for (unsigned steps = 0; at < layout.DataSectors() && at != 0 && steps < layout.DataSectors(); ++steps) {
                const HeldSector sector = volume.LogicalSector(at);
                if (!sector || sector->header.Type() != SectorType::Obsolete)
                    return std::nullopt;
                if (fits(physicalOf(at)))
                    return physicalOf(at);
                at = sector->header.ObsoleteLink();
            }
            return std::nullopt;
        };
        const auto firstIndexes = [&] {
            Sectors firsts;
            for (const auto& [file, first] : before.needs.firstIndex)
                firsts.insert(first);
            return firsts;
        };
        switch (kind) {
        case Kind::WorkingMap:
        case Kind::CommittedMap: {
            const unsigned index = position == Position::Last ? 0 : 1;
            if (perPage == 1 && index != 0)
                return std::nullopt;
            return layout.MapSectorLocation(index, kind == Kind::WorkingMap ? working : 1 - working);
        }
        case Kind::CurrentControl:
            return fitting(CurrentControl(volume));
        case Kind::OtherControl:
            return fitting(OtherControl(volume));
        case Kind::ControlBlank: {
            const uint16_t control = CurrentControl(volume);
            const uint16_t first = static_cast<uint16_t>(control / perPage * perPage);
            for (uint16_t sector = first; sector < first + perPage; ++sector) {
                if (sector != control && fits(sector))
                    return sector;
            }
            return std::nullopt;
        }
        case Kind::Backup:
            if (perPage == 1 && position == Position::Elsewhere)
                return std::nullopt;
            return static_cast<uint16_t>(layout.DataSectors() + (position == Position::Last ? perPage - 1 : 0));
        case Kind::DirectoryHead:
            return fitting(physicalOf(head(SectorType::Directory)));
        case Kind::DirectoryTail:
            return fitting(physicalOf(tail(SectorType::Directory)));
        case Kind::IndexHead:
            return fitting(physicalOf(head(SectorType::Index)));
        case Kind::IndexTail:
            return fitting(physicalOf(tail(SectorType::Index)));
        case Kind::DataHead:
            return fitting(physicalOf(head(SectorType::Data)));
        case Kind::DataTail:
            return fitting(physicalOf(tail(SectorType::Data)));
        case Kind::FreeHead:
            return fitting(physicalOf(head(SectorType::Free)));
        case Kind::FreeTail:
            return fitting(physicalOf(tail(SectorType::Free)));
        case Kind::Directory:
            return member(SectorType::Directory, any);
        case Kind::FirstIndex:
            return member(SectorType::Index, [&](uint16_t logical) { return firstIndexes().contains(logical); });
        case Kind::LaterIndex:
            return member(SectorType::Index, [&](uint16_t logical) {
                return !firstIndexes().contains(logical) &&
                       volume.LogicalSector(logical)->header.Type() == SectorType::Index;
            });
        case Kind::Data:
            return member(SectorType::Data, [&](uint16_t logical) {
                return volume.LogicalSector(logical)->header.Type() == SectorType::Data;
            });
        case Kind::Free:
            return member(SectorType::Free, any);
        case Kind::ObsoleteIndex:
            return obsolete(1);
        case Kind::ObsoleteData:
            return obsolete(2);
        }
        return std::nullopt;
    }

    // The physical sectors of the unit's damage, or none where the shape has no such sector.
    std::optional<std::vector<uint16_t>> Targets(const Unit& unit)
    {
        const Recorded& recorded = Record(unit.change);
        EXPECT_EQ(volume_->Restore(recorded.start), Status::Ok);
        std::vector<uint16_t> targets;
        for (const Kind kind : unit.kinds) {
            // In a pair, a control sector is where it is.
            const bool anywhere = unit.kinds.size() > 1 && kind != Kind::WorkingMap && kind != Kind::CommittedMap;
            std::optional<uint16_t> found = Locate(kind, unit.position, recorded.states.front());
            if (!found && anywhere)
                found = Locate(kind, unit.position == Position::Last ? Position::Elsewhere : Position::Last,
                               recorded.states.front());
            if (!found)
                return std::nullopt;
            targets.push_back(*found);
        }
        return targets;
    }

    size_t OffsetOf(uint16_t physical)
    {
        const std::span<uint8_t> bytes = volume_->RawBytes(physical);
        return static_cast<size_t>(bytes.data() - volume_->Flash().Bytes().data());
    }

    // Without damage the same cuts must all pass: that keeps the judge honest.
    bool damage = std::getenv("KDS_DAMAGE_SWEEP_NO_DAMAGE") == nullptr;
    bool explain = false;

    void Flip(FlashBytes& flash, size_t offset) const
    {
        if (damage)
            Reach(flash, offset, kSectorSize)[kSectorSize - 1] ^= 0x10;
    }

    // The flash at the cut, and the writes of the change as it ran on the damaged partition.
    struct Run {
        Status mount = Status::Ok; // Of the damaged partition before the change.
        Status change = Status::Ok;
        FlashBytes start;
        std::vector<DeviceWrite> writes;
        std::optional<size_t> damageAt;
    };

    Run RunChange(const Unit& unit, const std::vector<size_t>& offsets, std::optional<size_t> damageAt)
    {
        Run run;
        run.damageAt = damageAt;
        FlashBytes flash = Record(unit.change).start;
        if (!damageAt) {
            for (const size_t offset : offsets)
                Flip(flash, offset);
        }
        run.mount = volume_->Restore(flash);
        run.start = volume_->Flash().Bytes();
        if (run.mount != Status::Ok)
            return run;
        size_t done = 0;
        if (damageAt) {
            volume_->Flash().afterWrite = [&] {
                if (++done == *damageAt) {
                    for (const size_t offset : offsets)
                        Flip(volume_->Flash().Bytes(), offset);
                }
            };
        }
        volume_->Flash().StartRecording();
        run.change = kChanges[unit.change].run();
        run.writes = volume_->Flash().StopRecording();
        volume_->Flash().afterWrite = nullptr;
        return run;
    }

    // A pinned case run on its damaged partition up to the end of its change, with the places of its damage. Nothing
    // where the name is no case or the case finds nothing to damage.
    struct CaseRun {
        Case c;
        std::vector<size_t> offsets;
        Run run;
    };
    std::optional<CaseRun> RunCase(const std::string& name)
    {
        const std::optional<Case> c = ParseCase(name);
        if (!c)
            return std::nullopt;
        UseShape(c->unit.shape);
        const std::optional<std::vector<uint16_t>> targets = Targets(c->unit);
        if (!targets)
            return std::nullopt;
        std::vector<size_t> offsets{OffsetOf(targets->front())};
        Run run = RunChange(c->unit, offsets, c->damageAt);
        return CaseRun{*c, std::move(offsets), std::move(run)};
    }

    FlashBytes AtCut(const Run& run, const std::vector<size_t>& offsets, size_t cut, Cut how, unsigned perPage)
    {
        FlashBytes flash = run.start;
        for (size_t write = 0; write < cut && write < run.writes.size(); ++write) {
            if (run.damageAt && write == *run.damageAt) {
                for (const size_t offset : offsets)
                    Flip(flash, offset);
            }
            run.writes[write].ApplyTo(flash);
        }
        if (run.damageAt && cut == *run.damageAt) {
            for (const size_t offset : offsets)
                Flip(flash, offset);
        }
        if (how != Cut::NotDone && cut < run.writes.size())
            Garble(flash, run.writes[cut], how, perPage, static_cast<unsigned>(cut) + 1000);
        return flash;
    }

    // The logical sectors that either map copy of this flash places in the physical sector.
    Sectors HeldIn(const FlashBytes& flash, uint16_t physical, const V3Layout& layout)
    {
        Sectors held;
        for (unsigned copy = 0; copy < 2; ++copy) {
            for (unsigned index = 0; index < layout.MapSectors(); ++index) {
                const size_t offset = OffsetOf(layout.MapSectorLocation(index, copy));
                for (unsigned entry = 0; entry < 128 && index * 128 + entry < layout.DataSectors(); ++entry) {
                    const size_t at = offset + sizeof(SectorHeader) + 2 * entry;
                    if (at + 1 < flash.size() && ((flash[at] << 8 | flash[at + 1]) & 0x7FFF) == physical)
                        held.insert(static_cast<uint16_t>(index * 128 + entry));
                }
            }
        }
        return held;
    }

    // The physical sector of a flash offset, within the partition, if the offset lies in it.
    std::optional<uint16_t> PhysicalAt(size_t offset)
    {
        const size_t first = size_t{volume_->Partition().FirstSector()} * kSectorSize;
        if (offset < first)
            return std::nullopt;
        return static_cast<uint16_t>((offset - first) / kSectorSize);
    }

    // The mount after a first cut, as it ran: a second cut falls during its writes.
    struct FirstMount {
        FlashBytes flash; // At the first cut.
        std::vector<DeviceWrite> writes;
        size_t tree = 0; // The state that it recovered.
    };

    // The mount of the flash at a cut, with its writes, and the state of the change that it leaves.
    FirstMount MountAfter(const Unit& unit, const Run& run, const std::vector<size_t>& offsets, size_t cut, Cut how)
    {
        FirstMount first;
        first.flash = AtCut(run, offsets, cut, how, kShapes[unit.shape].sectorsPerPage);
        volume_->Flash().StartRecording();
        const Status mount = volume_->Restore(first.flash);
        first.writes = volume_->Flash().StopRecording();
        // What reads is what the recovery made; a state that shows all of it is the one it recovered.
        SeenTree seen;
        if (mount == Status::Ok)
            Observe("EA:", seen);
        const std::vector<FileTree>& trees = Record(unit.change).trees;
        first.tree = trees.size() - 1;
        for (size_t tree = 0; tree < trees.size(); ++tree) {
            if (std::ranges::all_of(seen, [&](const auto& entry) {
                    const auto& [path, what] = entry;
                    return path == "EA:" || what.status != Status::Ok ||
                           (trees[tree].contains(path) &&
                            (path.ends_with('/') || trees[tree].at(path) == what.contents));
                })) {
                first.tree = tree;
                break;
            }
        }
        return first;
    }

    Sector SectorAt(const FlashBytes& bytes, uint16_t physical)
    {
        Sector sector;
        const size_t offset = OffsetOf(physical);
        for (size_t i = 0; i < kSectorSize; ++i)
            sector.Bytes()[i] = offset + i < bytes.size() ? bytes[offset + i] : uint8_t{0xFF};
        return sector;
    }

    bool Verifies(const Sector& sector) { return volume_->Disk().VerifyChecksum(sector) == Status::Ok; }

    // Which state of the change each snapshot belongs to, as the writes that put it on the flash tell: one that the
    // change without damage left at a state's end is that state's; a commit request brings the next state's, and
    // every other control write one of the state last seen.
    void LearnSnapshots(FlashBytes bytes, const std::vector<DeviceWrite>& writes, size_t tree, bool countCommits,
                        size_t states, std::map<Snapshot, size_t>& treeOf)
    {
        const V3Layout layout(volume_->Partition());
        const auto learn = [&](std::optional<size_t> offset, size_t length) {
            for (const uint16_t first : {layout.LowerControlPageStart(), layout.UpperControlPageStart()}) {
                for (uint16_t place = first; place < first + layout.SectorsPerPage(); ++place) {
                    const size_t at = OffsetOf(place);
                    if (offset && (at < *offset || at >= *offset + length))
                        continue;
                    const Sector control = SectorAt(bytes, place);
                    if (!Verifies(control) || !control.header.HasRole(SectorRole::Control))
                        continue;
                    if (const auto known = treeOf.find(SnapshotOf(control)); known != treeOf.end()) {
                        tree = std::max(tree, known->second);
                        continue;
                    }
                    if (countCommits && control.header.State() == kCommit)
                        tree = std::min(tree + 1, states - 1);
                    treeOf.emplace(SnapshotOf(control), tree);
                }
            }
        };
        learn(std::nullopt, 0);
        for (const DeviceWrite& write : writes) {
            write.ApplyTo(bytes);
            learn(write.offset, write.bytes.size());
        }
    }

    Verdict Judge(const Unit& unit, const Run& run, const std::vector<uint16_t>& targets,
                  const std::vector<size_t>& offsets, size_t cut, Cut how, const FirstMount* first = nullptr,
                  size_t secondCut = 0, Cut secondHow = Cut::NotDone)
    {
        Verdict verdict;
        const Recorded& recorded = Record(unit.change);
        const unsigned perPage = kShapes[unit.shape].sectorsPerPage;
        std::ostringstream details;

        // What is gone: the bad sectors and, with no backup page to keep it, the garbled one.
        std::set<uint16_t> lost(targets.begin(), targets.end());
        std::set<uint16_t> torn; // By a cut, with nothing to put them back: what they held is garbage.
        // A page that a cut garbled is lost where the backup page does not hold what it held before the write: always
        // with one sector a page, which writes no backup.
        const V3Layout layout(volume_->Partition());
        const auto tear = [&](const FlashBytes& before, const DeviceWrite& write, Cut cutHow) {
            const auto page = PhysicalAt(write.offset / (perPage * kSectorSize) * (perPage * kSectorSize));
            for (unsigned position = cutHow == Cut::Torn ? 1 : 0; page && position < perPage; ++position) {
                const auto physical = static_cast<uint16_t>(*page + position);
                const auto saved = static_cast<uint16_t>(layout.DataSectors() + position);
                if (perPage == 1 || *page == layout.DataSectors() ||
                    SectorAt(before, saved) != SectorAt(before, physical))
                    torn.insert(physical);
            }
            return page;
        };
        std::optional<uint16_t> garbled;
        if (how != Cut::NotDone && cut < run.writes.size() && run.mount == Status::Ok)
            garbled = tear(AtCut(run, offsets, cut, Cut::NotDone, perPage), run.writes[cut], how);

        FlashBytes flash = run.mount == Status::Ok ? AtCut(run, offsets, cut, how, perPage) : run.start;
        // The page that a cut left half written, and the flash as it was before that write: the backup page may hold
        // what the page held.
        std::optional<uint16_t> halfWritten = garbled;
        FlashBytes beforeCut = garbled ? AtCut(run, offsets, cut, Cut::NotDone, perPage) : FlashBytes();
        // A second cut, during the writes of the mount's recovery.
        std::optional<uint16_t> garbledAgain;
        if (first) {
            flash = first->flash;
            for (const DeviceWrite& write : std::span(first->writes).first(secondCut))
                write.ApplyTo(flash);
            if (secondHow != Cut::NotDone && secondCut < first->writes.size()) {
                beforeCut = flash;
                garbledAgain = tear(flash, first->writes[secondCut], secondHow);
                halfWritten = garbledAgain;
                Garble(flash, first->writes[secondCut], secondHow, perPage, static_cast<unsigned>(secondCut) + 5000);
            }
        }
        const FlashBytes atDamage =
            run.damageAt ? AtCut(run, offsets, *run.damageAt, Cut::NotDone, perPage) : FlashBytes();
        const FlashBytes atEnd =
            run.damageAt ? AtCut(run, offsets, run.writes.size(), Cut::NotDone, perPage) : FlashBytes();
        const Status mount = volume_->Restore(flash);
        const uint16_t dataSectors = layout.DataSectors();

        lost.insert(torn.begin(), torn.end());

        // What a lost sector held: before the change, and by either map copy when it went bad or was garbled.
        Sectors lostLogical;
        Sectors tornLogical;
        // What a map sector bad in both copies maps is known to nobody.
        for (unsigned index = 0; index < layout.MapSectors(); ++index) {
            if (!lost.contains(layout.MapSectorLocation(index, 0)) ||
                !lost.contains(layout.MapSectorLocation(index, 1)))
                continue;
            for (unsigned entry = 0; entry < 128 && index * 128 + entry < layout.DataSectors(); ++entry)
                lostLogical.insert(static_cast<uint16_t>(index * 128 + entry));
        }
        for (const uint16_t physical : lost) {
            if (physical >= dataSectors)
                continue;
            if (recorded.states.front().logicalOf[physical] != kNone)
                lostLogical.insert(recorded.states.front().logicalOf[physical]);
            // Map sectors wait in the cache: the maps at the end of the change also say what it put there.
            if (run.damageAt) {
                lostLogical.merge(HeldIn(atDamage, physical, layout));
                lostLogical.merge(HeldIn(atEnd, physical, layout));
            }
            // Damage from before the change stays only where the change wrote nothing: the sector holds what it held.
            if (run.damageAt || (garbled && physical / perPage == *garbled / perPage) ||
                (garbledAgain && physical == *garbledAgain))
                lostLogical.merge(HeldIn(flash, physical, layout));
            if (torn.contains(physical)) {
                tornLogical.merge(HeldIn(flash, physical, layout));
                if (recorded.states.front().logicalOf[physical] != kNone)
                    tornLogical.insert(recorded.states.front().logicalOf[physical]);
            }
        }
        // The entries that need what is gone, in any moment of the change.
        std::set<std::string> exempt;
        // Garbage names nothing that anyone can read: the files behind a torn sector may keep their space.
        Sectors spaceBehindTear;
        for (const State& state : recorded.states) {
            for (const auto& [path, sectors] : state.needs.of) {
                if (std::ranges::any_of(sectors, [&](uint16_t s) { return lostLogical.contains(s); }))
                    exempt.insert(path);
                const auto contents = state.needs.contents.find(path);
                if (contents != state.needs.contents.end() &&
                    std::ranges::any_of(sectors, [&](uint16_t s) { return tornLogical.contains(s); }))
                    spaceBehindTear.insert(contents->second.begin(), contents->second.end());
            }
        }

        // Free space may go with a bad sector itself and with what it names and nothing else tells: the clusters
        // that a bad index sector's entries named, and the sectors that a map sector bad in both copies maps.
        FlashBytes beforeDamage = recorded.start;
        if (run.damageAt) {
            beforeDamage = run.start;
            for (const DeviceWrite& write : std::span(run.writes).first(*run.damageAt))
                write.ApplyTo(beforeDamage);
        }
        // A garbled sector held, before, what the cut write was putting there.
        std::vector<FlashBytes> moments{beforeDamage};
        if (run.mount == Status::Ok && (garbled || first)) {
            moments.push_back(AtCut(run, offsets, cut, Cut::NotDone, perPage));
            moments.push_back(AtCut(run, offsets, cut + 1, Cut::NotDone, perPage));
        }
        if (garbledAgain) {
            FlashBytes bytes = first->flash;
            for (const DeviceWrite& write : std::span(first->writes).first(secondCut))
                write.ApplyTo(bytes);
            moments.push_back(bytes);
            first->writes[secondCut].ApplyTo(bytes);
            moments.push_back(std::move(bytes));
        }
        Sectors named;
        for (const uint16_t physical : lost) {
            for (const FlashBytes& moment : moments) {
                if (physical >= dataSectors)
                    continue;
                Sector held = SectorAt(moment, physical);
                if (held.header.Type() != SectorType::Index)
                    continue;
                for (unsigned slot = 0; slot < kSlotsPerSector; ++slot) {
                    const IndexEntry entry(SlotArray::Slot(held, slot));
                    for (unsigned i = 0; (held.header.Bitmap() >> slot & 1U) != 0 && i < kClustersPerIndexEntry &&
                                         entry.GetCluster(i) != kNoLink;
                         ++i)
                        named.insert(entry.GetCluster(i).Sector());
                }
            }
        }
        for (unsigned index = 0; index < layout.MapSectors(); ++index) {
            if (!lost.contains(layout.MapSectorLocation(index, 0)) ||
                !lost.contains(layout.MapSectorLocation(index, 1)))
                continue;
            for (unsigned entry = 0; entry < 128 && index * 128 + entry < dataSectors; ++entry)
                named.insert(static_cast<uint16_t>(index * 128 + entry));
        }
        named.merge(spaceBehindTear);
        const size_t lostSpace =
            named.size() +
            static_cast<size_t>(std::ranges::count_if(lost, [&](uint16_t s) { return s < dataSectors; }));

        if (explain) {
            // What a case run alone shows: the lost sectors, and the logical sectors they held.
            if (garbled)
                std::cout << "the cut garbles the page of physical sector " << *garbled << "\n";
            if (garbledAgain)
                std::cout << "the second cut garbles the page of physical sector " << *garbledAgain << "\n";
            for (const uint16_t physical : lost)
                std::cout << "lost physical sector " << physical << "\n";
            std::cout << "lost logical sectors:";
            for (const uint16_t logical : lostLogical)
                std::cout << " " << logical;
            std::cout << "\nthe mount answers " << static_cast<int>(mount) << "\n";
        }

        // A refusal is forgiven only where the flash at the cut holds neither state whole.
        const auto refused = [&](const std::string& cause) {
            std::map<Snapshot, size_t> treeOf = recorded.snapshots;
            LearnSnapshots(run.start, run.writes, 0, true, recorded.trees.size(), treeOf);
            if (first)
                LearnSnapshots(first->flash, first->writes, first->tree, false, recorded.trees.size(), treeOf);
            const WholeState judge(
                layout, kShapes[unit.shape].clusterSize, [&](uint16_t place) { return SectorAt(flash, place); },
                [&](const Sector& sector) { return Verifies(sector); },
                halfWritten ? std::optional(WholeState::HalfWritten{
                                  *halfWritten, [&](uint16_t place) { return SectorAt(beforeCut, place); }})
                            : std::nullopt);
            std::string why;
            const std::optional<size_t> whole = judge.Find(treeOf, recorded.trees, why);
            if (explain)
                std::cout << "the flash at the cut: " << why << "\n";
            verdict.partitionLost = true;
            verdict.held = whole.has_value();
            verdict.cause = cause;
            details << cause << " (before the change: " << static_cast<int>(run.mount) << "); " << why;
            verdict.details = details.str();
            return verdict;
        };
        if (mount != Status::Ok)
            return refused("mount answers " + std::to_string(static_cast<int>(mount)));

        SeenTree seen;
        Observe("EA:", seen);
        if (seen["EA:"].status != Status::Ok && seen["EA:"].names.empty() && !exempt.contains("EA:"))
            return refused("nothing lists: " + std::to_string(static_cast<int>(seen["EA:"].status)));

        // Wrong bytes with 0: a file read whole that holds what it held at no moment.
        for (const auto& [path, entry] : seen) {
            if (path.ends_with('/') || path == "EA:" || entry.status != Status::Ok)
                continue;
            bool known = false;
            bool held = false;
            for (const State& state : recorded.states) {
                if (const auto found = state.tree.find(path); found != state.tree.end()) {
                    known = true;
                    held = held || found->second == entry.contents;
                }
            }
            if (known && !held) {
                verdict.wrongBytes = true;
                details << path << " reads " << entry.contents.size() << " bytes that it never held; ";
            }
        }

        // The whole tree, but for what needs a lost sector, as at one moment of the change.
        std::string mismatch;
        std::optional<size_t> matched;
        std::vector<size_t> matches; // With what is exempt left out, more than one moment may fit.
        for (size_t index = 0; index < recorded.states.size(); ++index) {
            const FileTree& tree = recorded.states[index].tree;
            std::string why;
            for (const auto& [path, contents] : tree) {
                if (exempt.contains(path))
                    continue;
                const auto found = seen.find(path);
                if (found == seen.end()) {
                    why = path + " is missing";
                } else if (found->second.status != Status::Ok) {
                    why = path + " answers " + std::to_string(static_cast<int>(found->second.status));
                } else if (path.ends_with(':') || path.ends_with('/')) {
                    if (found->second.names != ChildrenOf(tree, path))
                        why = path + " lists other names";
                } else if (found->second.contents != contents) {
                    why = path + " holds other bytes";
                }
                if (!why.empty())
                    break;
            }
            for (const auto& [path, entry] : seen) {
                if (why.empty() && !tree.contains(path) && !exempt.contains(path))
                    why = path + " is there";
            }
            if (why.empty()) {
                matched = matched.value_or(index);
                matches.push_back(index);
            } else if (mismatch.empty())
                mismatch = why;
        }
        if (!matched) {
            verdict.destroyed = true;
            verdict.cause = "entry: " + mismatch.substr(mismatch.find(' ') + 1);
            details << "no moment of the change: " << mismatch << "; ";
        }

        // No sector has two owners.
        Sectors unreadable = lostLogical;
        for (uint16_t physical = 0; physical < dataSectors; ++physical) {
            if (lost.contains(physical) && recorded.states.front().logicalOf[physical] != kNone)
                unreadable.insert(recorded.states.front().logicalOf[physical]);
        }
        RawWalk walk(*volume_, unreadable);
        // A file that the change left alone keeps every slot it took, also where a bad sector stops the way to it.
        for (const auto& [path, taken] : recorded.states.front().needs.taken) {
            if (std::ranges::all_of(recorded.trees, [&](const FileTree& tree) {
                    return tree.contains(path) && tree.at(path) == recorded.trees.front().at(path);
                }))
                walk.MustStayTaken(path, taken, unreadable);
        }
        if (!walk.Fault().empty()) {
            verdict.destroyed = true;
            if (verdict.cause.empty())
                verdict.cause = "two owners";
            details << "raw walk: " << walk.Fault() << "; ";
        }

        // Free space is lost only where a bad sector's own entries stood.
        if (matched) {
            const int found = volume_->Partition().FreeSectors();
            int expected = recorded.states[*matched].freeSectors;
            for (const size_t index : matches)
                expected = std::min(expected, static_cast<int>(recorded.states[index].freeSectors));
            if (expected - found > static_cast<int>(lostSpace)) {
                verdict.spaceTaken = true;
                if (verdict.cause.empty())
                    verdict.cause = "space lost";
                details << "free sectors " << found << " where " << expected << " were, " << lostSpace
                        << " may be lost; ";
            }
        }
        if (verdict.wrongBytes && verdict.cause.empty())
            verdict.cause = "wrong bytes";
        details << exempt.size() << " of " << recorded.states.front().tree.size()
                << " entries need a lost sector; the change answered " << static_cast<int>(run.change);
        verdict.details = details.str();
        return verdict;
    }

private:
    std::optional<unsigned> shape_;
    std::unique_ptr<TestVolume> volume_;
    FileTree livedIn_;
    FlashBytes image_;
    std::map<unsigned, Recorded> recorded_;
};

std::vector<Unit> AllUnits()
{
    std::vector<Unit> units;
    for (unsigned shape = 0; shape < std::size(kShapes); ++shape) {
        for (unsigned change = 0; change < std::size(kChanges); ++change) {
            for (const Row row : {Row::One, Row::Middle, Row::Recovery}) {
                for (unsigned kind = 0; kind < kKinds; ++kind) {
                    // A recovery works around what lies beside the data area.
                    if (row == Row::Recovery && kind > static_cast<unsigned>(Kind::Backup))
                        continue;
                    for (const Position position : {Position::Last, Position::Elsewhere})
                        units.push_back({shape, row, {static_cast<Kind>(kind)}, position, change});
                }
            }
            const std::vector<Kind> pairs[] = {
                {Kind::WorkingMap, Kind::CommittedMap},   {Kind::WorkingMap, Kind::CurrentControl},
                {Kind::WorkingMap, Kind::OtherControl},   {Kind::CommittedMap, Kind::CurrentControl},
                {Kind::CommittedMap, Kind::OtherControl},
            };
            for (const std::vector<Kind>& pair : pairs) {
                for (const Position position : {Position::Last, Position::Elsewhere})
                    units.push_back({shape, Row::Two, pair, position, change});
            }
        }
    }
    return units;
}

// The cuts of a unit: every write, both ways; after damage in the middle of a change, cuts spread over the rest. The
// second cuts of the recovery row follow from the mount's writes.
std::vector<Case> CasesOf(const Unit& unit, size_t writes)
{
    std::vector<Case> cases;
    if (unit.row != Row::Middle) {
        for (size_t cut = 0; cut <= writes; ++cut) {
            for (const Cut how : CutsOf(kShapes[unit.shape].sectorsPerPage)) {
                // The recovery row cuts the change cleanly, and then the recovery in every way.
                if (unit.row == Row::Recovery && how != Cut::NotDone)
                    continue;
                if (cut < writes || how == Cut::NotDone)
                    cases.push_back({unit, std::nullopt, cut, how});
            }
        }
        return cases;
    }
    for (size_t at = 1; at < writes; ++at) {
        for (size_t step = 0;; step = step * 2 + 1) {
            const size_t cut = std::min(at + step, writes);
            for (const Cut how : CutsOf(kShapes[unit.shape].sectorsPerPage)) {
                if (cut < writes || how == Cut::NotDone)
                    cases.push_back({unit, at, cut, how});
            }
            if (cut == writes)
                break;
        }
    }
    return cases;
}

// Asked of a recovery case before the mount's writes are known: whether any of its second cuts may be wanted.
constexpr size_t kAnySecondCut = SIZE_MAX;

struct Tally {
    size_t counts[kRows][std::size(kShapes)][kColumns] = {};
    std::map<std::string, std::pair<size_t, std::string>> groups; // Cause -> count and one case.

    void Add(const Case& c, const Verdict& verdict)
    {
        size_t* row = counts[static_cast<size_t>(c.unit.row)][c.unit.shape];
        ++row[kCases];
        row[kLost] += verdict.partitionLost;
        row[kHeld] += verdict.partitionLost && verdict.held;
        row[kDestroyed] += verdict.destroyed;
        row[kSpace] += verdict.spaceTaken;
        row[kWrongBytes] += verdict.wrongBytes;
        if (verdict.Fails() || verdict.partitionLost) {
            std::string kinds;
            for (const Kind kind : c.unit.kinds)
                kinds += (kinds.empty() ? "" : "+") + std::string(kKindNames[static_cast<int>(kind)]);
            // The forgiven ones are listed too, apart, so that what the judge forgives can be read.
            const std::string key = std::string(verdict.Fails() ? "" : "forgiven ") +
                                    kRowNames[static_cast<size_t>(c.unit.row)] + " | " + kinds + " | " +
                                    kChanges[c.unit.change].name + " | " + kCutNames[static_cast<int>(c.how)] + " | " +
                                    verdict.cause;
            auto& group = groups[key];
            if (group.first++ == 0)
                group.second = NameOf(c) + "  [" + verdict.details + "]";
        }
    }

    size_t Count(Column column) const
    {
        size_t total = 0;
        for (const auto& row : counts) {
            for (const auto& shape : row)
                total += shape[column];
        }
        return total;
    }

    size_t Failures() const { return Count(kHeld) + Count(kDestroyed) + Count(kSpace) + Count(kWrongBytes); }

    void Write(std::ostream& out) const
    {
        for (size_t row = 0; row < kRows; ++row) {
            for (size_t shape = 0; shape < std::size(kShapes); ++shape) {
                out << "R " << row << " " << shape;
                for (const size_t count : counts[row][shape])
                    out << " " << count;
                out << "\n";
            }
        }
        for (const auto& [key, group] : groups)
            out << "G " << group.first << "\t" << key << "\t" << group.second << "\n";
    }

    void Read(std::istream& in)
    {
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string tag;
            fields >> tag;
            if (tag == "R") {
                size_t row = 0;
                size_t shape = 0;
                fields >> row >> shape;
                if (row >= kRows || shape >= std::size(kShapes))
                    continue;
                for (size_t& count : counts[row][shape]) {
                    size_t value = 0;
                    fields >> value;
                    count += value;
                }
            } else if (tag == "G") {
                const size_t tab = line.find('\t');
                const size_t second = line.find('\t', tab + 1);
                const size_t count = std::stoul(line.substr(2, tab - 2));
                auto& group = groups[line.substr(tab + 1, second - tab - 1)];
                if (group.first == 0)
                    group.second = line.substr(second + 1);
                group.first += count;
            }
        }
    }

    void Print(std::ostream& out) const
    {
        const char* const rows[] = {
            "one sector gone bad, then a cut at every write of the next change",
            "two bad sectors (both copies of a map sector; a map copy and a control sector)",
            "damage appearing mid-change, then a cut",
            "a bad sector, a cut, then a second cut during the recovery's own writes",
        };
        out << "|";
        for (const char* column : kColumnNames)
            out << " | " << column;
        out << " |\n|---|--:|--:|--:|--:|--:|--:|\n";
        for (size_t row = 0; row < kRows; ++row) {
            out << "| " << rows[row];
            for (size_t column = 0; column < kColumns; ++column) {
                size_t total = 0;
                for (const auto& shape : counts[row])
                    total += shape[column];
                out << " | " << total << " (";
                for (size_t shape = 0; shape < std::size(kShapes); ++shape)
                    out << (shape ? ", " : "") << counts[row][shape][column];
                out << ")";
            }
            out << " |\n";
        }
        out << "\n(in brackets: with 1, 2 and 4 sectors a page)\n";
        out << "\nGroups of failures and of forgiven refusals (row | sector kind | change | cut | what went wrong): "
               "count, one case\n";
        for (const auto& [key, group] : groups)
            out << group.first << "\t" << key << "\n\t\t" << group.second << "\n";
    }
};

// Runs every case of the units that `mine` picks, in this process.
void RunUnits(const std::vector<Unit>& units, const std::function<bool(size_t)>& mine,
              const std::function<bool(const Case&)>& sampled, Tally& tally, Sweep& sweep, bool report)
{
    for (size_t index = 0; index < units.size(); ++index) {
        if (!mine(index))
            continue;
        const Unit& unit = units[index];
        sweep.UseShape(unit.shape);
        const std::optional<std::vector<uint16_t>> targets = sweep.Targets(unit);
        if (!targets)
            continue; // The shape has no such sector there.
        std::vector<size_t> offsets;
        for (const uint16_t target : *targets)
            offsets.push_back(sweep.OffsetOf(target));
        const size_t undamagedWrites = sweep.Record(unit.change).writes.size();
        std::optional<Sweep::Run> run;
        std::optional<size_t> runFor;
        // KDS_DAMAGE_SWEEP_LIST=1 names every failing case of a full run.
        static const bool listFailures = std::getenv("KDS_DAMAGE_SWEEP_LIST") != nullptr;
        const auto judge = [&](const Case& c) {
            if (c.unit.row != Row::Recovery) {
                const Verdict verdict = sweep.Judge(unit, *run, *targets, offsets, c.cut, c.how);
                tally.Add(c, verdict);
                if (report && verdict.Fails())
                    ADD_FAILURE() << NameOf(c) << ": " << verdict.details;
                if (listFailures && verdict.Fails())
                    std::cerr << "failing case: " << NameOf(c) << "\n";
                return;
            }
            Case asked = c;
            asked.second = kAnySecondCut;
            if (!sampled(asked))
                return;
            const Sweep::FirstMount first = sweep.MountAfter(unit, *run, offsets, c.cut, c.how);
            // Its first writes one by one, then further and further apart, and its last.
            for (size_t second = 0; second < first.writes.size();
                 second = second < 4                          ? second + 1
                          : second + 1 == first.writes.size() ? second + 1
                                                              : std::min(second * 2 + 1, first.writes.size() - 1)) {
                for (const Cut how : CutsOf(kShapes[unit.shape].sectorsPerPage)) {
                    Case again = c;
                    again.second = second;
                    again.secondHow = how;
                    if (!sampled(again))
                        continue;
                    const Verdict verdict =
                        sweep.Judge(unit, *run, *targets, offsets, c.cut, c.how, &first, second, how);
                    tally.Add(again, verdict);
                    if (report && verdict.Fails())
                        ADD_FAILURE() << NameOf(again) << ": " << verdict.details;
                    if (listFailures && verdict.Fails())
                        std::cerr << "failing case: " << NameOf(again) << "\n";
                }
            }
        };
        const std::vector<Case> cases = CasesOf(unit, undamagedWrites);
        for (const Case& c : cases) {
            if (c.unit.row != Row::Recovery && !sampled(c))
                continue;
            if (!run || runFor != c.damageAt) {
                run = sweep.RunChange(unit, offsets, c.damageAt);
                runFor = c.damageAt;
            }
            if (run->mount != Status::Ok && (c.cut != 0 || c.how != Cut::NotDone || c.unit.row == Row::Recovery))
                continue; // Judged once: the damage alone stops the mount.
            if (c.unit.row != Row::Middle && c.cut > run->writes.size())
                continue; // The damaged change wrote less.
            if (c.unit.row == Row::Middle && (*c.damageAt > run->writes.size() || c.cut > run->writes.size()))
                continue;
            judge(c);
            // A damaged change that wrote more than the undamaged one: cut there too.
            if (c.unit.row != Row::Middle && c.cut == undamagedWrites && run->writes.size() > undamagedWrites) {
                for (size_t cut = undamagedWrites + 1; cut <= run->writes.size(); ++cut) {
                    for (const Cut how : CutsOf(kShapes[unit.shape].sectorsPerPage)) {
                        const Case more{unit, std::nullopt, cut, how};
                        if ((how != Cut::NotDone && (cut == run->writes.size() || c.unit.row == Row::Recovery)) ||
                            (c.unit.row != Row::Recovery && !sampled(more)))
                            continue;
                        judge(more);
                    }
                }
            }
        }
    }
}

// One case of each group of failures that the full run found on a recovery that guesses at torn pages and twins:
// sector kind and what went wrong.
const char* const kPinned[] = {
    // A cut garbles a sector that a removal's release writes in place beside a directory sector gone bad: the torn
    // sector stays taken, and the new state stands.
    "P1 middle directory last remove d2 c17 garbled",
    "P1 one dir-head last remove d- c17 garbled",
    "P1 middle committed-map last truncate d37 c52 garbled",
    "P1 middle free last create d7 c10 not-done",
    "P1 middle other-control last overwrite d24 c31 garbled",
    "P1 middle other-control last remove d10 c17 not-done",
    "P1 one working-map last create d- c6 garbled",
    "P1 two committed-map+current-control last append d- c0 not-done",
    "P2 two working-map+committed-map elsewhere append d- c36 not-done",
    "P2 middle backup last truncate d2 c2 garbled",
    "P2 middle committed-map last swap d5 c20 not-done",
    "P2 middle current-control elsewhere write d90 c97 not-done",
    "P2 middle current-control elsewhere write d91 c94 not-done",
    "P2 middle data last truncate d1 c4 garbled",
    "P2 middle data-head elsewhere write d11 c74 garbled",
    "P2 middle data-tail last truncate d1 c4 garbled",
    "P2 middle dir-head last truncate d1 c4 garbled",
    "P2 middle directory last truncate d1 c4 garbled",
    "P2 middle free last truncate d1 c4 garbled",
    "P2 middle index-head last truncate d1 c4 garbled",
    "P2 middle obsolete-data last truncate d1 c2 garbled",
    "P2 middle obsolete-data last write d1 c32 not-done",
    "P2 middle obsolete-data last write d4 c67 garbled",
    "P2 middle obsolete-index last truncate d1 c4 not-done",
    "P2 middle obsolete-index last write d1 c32 not-done",
    "P2 middle obsolete-index last write d8 c23 garbled",
    "P2 middle other-control elsewhere overwrite d34 c37 not-done",
    "P2 middle working-map last truncate d1 c2 garbled",
    "P2 middle working-map last write d76 c91 not-done",
    "P2 one control-blank last truncate d- c3 garbled",
    "P2 one data last truncate d- c4 garbled",
    "P2 one data-tail last truncate d- c4 garbled",
    "P2 one directory last truncate d- c4 garbled",
    "P2 one first-index last truncate d- c4 garbled",
    "P2 one free last write d- c3 garbled",
    "P2 one index-head last append d- c4 garbled",
    "P2 one obsolete-data last truncate d- c2 garbled",
    "P2 one obsolete-data last write d- c23 garbled",
    "P2 one obsolete-data last write d- c32 not-done",
    "P2 one obsolete-index last truncate d- c3 not-done",
    "P2 one obsolete-index last write d- c23 garbled",
    "P2 one obsolete-index last write d- c32 not-done",
    "P2 two working-map+other-control last append d- c0 not-done",
    "P4 middle control-blank last truncate d1 c4 garbled",
    "P4 middle first-index last truncate d1 c4 garbled",
    "P4 middle other-control elsewhere truncate d76 c79 not-done",
    "P4 one committed-map last truncate d- c4 garbled",
    "P4 one data-head elsewhere write d- c64 garbled",
    "P4 one dir-head last truncate d- c4 garbled",
    // A commit request hidden in a control sector gone bad, before any map sector was copied: the old state stands.
    "P1 middle current-control last write d46 c46 not-done",
    // An index sector gone bad beside a removal: what its entries name stays taken for the files that keep them.
    "P1 middle index-tail last remove d10 c13 not-done",
    // The working map copy that a commit has copied goes bad: its twin and the other working copies hold the new map.
    "P1 middle working-map last write d38 c53 not-done",
    "P2 middle committed-map last truncate d85 c148 garbled",
    // The committed copy of map sector 1 gone bad, and the cut tears the program of its twin's page
    // after the first sector: the backup page holds the old twin, and the roll-back takes the old map from it.
    "P2 middle working-map elsewhere remove d4 c7 torn",
    "P2 middle working-map elsewhere remove d6 c7 torn",
    "P2 middle working-map elsewhere remove d7 c7 torn",
    "P2 middle working-map elsewhere swap d6 c9 torn",
    "P2 middle working-map elsewhere swap d8 c9 torn",
    "P2 middle working-map elsewhere swap d9 c9 torn",
    // A cut garbles a page whose earlier contents the backup page holds, which the mount puts back first: the judge
    // reads it so. The committed map copy gone bad while the change rewrites its twin, the working copy gone bad
    // before the commit copied it while it copied another, or the control sector that holds the commit request gone
    // bad after a map copy landed: neither state stands whole, and the refusal stands.
    "P2 middle working-map elsewhere remove d6 c9 garbled",
    "P4 middle committed-map elsewhere remove d14 c21 torn",
    "P4 middle current-control elsewhere write d95 c95 garbled",
};

bool SameUnit(const Unit& a, const Unit& b)
{
    return a.shape == b.shape && a.row == b.row && a.kinds == b.kinds && a.position == b.position &&
           a.change == b.change;
}

// Every unit of a seeded choice, a few cuts of each, and the pinned cases; answers the number of cases judged.
size_t RunSample(bool damage)
{
    const std::vector<Unit> units = AllUnits();
    std::mt19937 random(15);
    std::set<std::string> pinned(std::begin(kPinned), std::end(kPinned));
    std::set<size_t> chosen;
    std::vector<Unit> drawn; // Of these, a few cuts each; of the others only the pinned case.
    for (size_t index = 0; index < units.size(); ++index) {
        if (random() % 15 == 0) {
            chosen.insert(index);
            drawn.push_back(units[index]);
        }
        for (const std::string& name : pinned) {
            const std::optional<Case> c = ParseCase(name);
            EXPECT_TRUE(c) << name;
            if (c && SameUnit(units[index], c->unit))
                chosen.insert(index);
        }
    }
    // Of the drawn units' cases, one in so many of each row; the middle row has many damages to a unit.
    constexpr unsigned kOneIn[kRows] = {6, 6, 24, 3};
    // A recovery case is asked first without its second cut, before the mount after the first cut is made.
    std::set<std::string> pinnedFirst;
    for (const std::string& name : pinned) {
        if (const std::optional<Case> c = ParseCase(name); c && c->unit.row == Row::Recovery)
            pinnedFirst.insert(name.substr(0, name.rfind(" r")));
    }
    Tally tally;
    Sweep sweep;
    sweep.damage = damage;
    RunUnits(
        units, [&](size_t i) { return chosen.contains(i); },
        [&](const Case& c) {
            const std::string name = NameOf(c);
            if (pinned.contains(name))
                return true;
            const bool isDrawn = std::ranges::any_of(drawn, [&](const Unit& u) { return SameUnit(u, c.unit); });
            if (c.unit.row == Row::Recovery && c.second == kAnySecondCut)
                return pinnedFirst.contains(name.substr(0, name.rfind(" r"))) || (isDrawn && random() % 4 == 0);
            return isDrawn && random() % kOneIn[static_cast<size_t>(c.unit.row)] == 0;
        },
        tally, sweep, true);
    const size_t cases = tally.Count(kCases);
    std::cout << cases << " cases of " << chosen.size() << " units, " << tally.Failures()
              << " of them failing; by row:";
    for (size_t row = 0; row < kRows; ++row) {
        size_t count = 0;
        for (const auto& shape : tally.counts[row])
            count += shape[kCases];
        std::cout << " " << count;
    }
    std::cout << "\n";
    return cases;
}

TEST(V3DamageWithCut, ABadSectorAndACutCostOnlyWhatTheBadSectorHolds)
{
    const char* mode = std::getenv("KDS_DAMAGE_SWEEP");
    const char* single = std::getenv("KDS_DAMAGE_SWEEP_CASE");
    const std::vector<Unit> units = AllUnits();
    Tally tally;

    if (single) {
        const std::optional<Case> c = ParseCase(single);
        ASSERT_TRUE(c) << "not a case: " << single;
        Sweep sweep;
        sweep.explain = true;
        const auto index = std::ranges::find_if(units, [&](const Unit& u) { return SameUnit(u, c->unit); });
        ASSERT_NE(index, units.end());
        RunUnits(
            units, [&](size_t i) { return i == static_cast<size_t>(index - units.begin()); },
            [&](const Case& other) {
                if (other.second != kAnySecondCut)
                    return NameOf(other) == NameOf(*c);
                const std::string name = NameOf(*c);
                return NameOf(other).starts_with(name.substr(0, name.rfind(" r")) + " r");
            },
            tally, sweep, true);
        EXPECT_EQ(tally.Count(kCases), 1U) << "the case does not exist on this shape";
        return;
    }

    if (mode && std::string(mode) == "full") {
        const char* jobsText = std::getenv("KDS_DAMAGE_SWEEP_JOBS");
        const unsigned jobs =
            jobsText ? static_cast<unsigned>(std::atoi(jobsText)) : std::max(1U, std::thread::hardware_concurrency());
        // KDS_DAMAGE_SWEEP_ONLY="<part of a case's name>" keeps the full run to the cases whose names hold it.
        const char* only = std::getenv("KDS_DAMAGE_SWEEP_ONLY");
        const auto everything = [&](const Case& c) { return !only || NameOf(c).find(only) != std::string::npos; };
#ifdef KDS_SWEEP_CAN_FORK
        // The library's state is process-wide: each worker is a process of its own.
        std::vector<std::pair<pid_t, FILE*>> workers;
        for (unsigned job = 0; job < jobs; ++job) {
            int pipeEnds[2];
            ASSERT_EQ(pipe(pipeEnds), 0);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(pipeEnds[0]);
                Tally own;
                Sweep sweep;
                RunUnits(
                    units, [&](size_t i) { return i % jobs == job; }, everything, own, sweep, false);
                std::ostringstream out;
                own.Write(out);
                const std::string text = out.str();
                size_t written = 0;
                while (written < text.size()) {
                    const ssize_t n = write(pipeEnds[1], text.data() + written, text.size() - written);
                    if (n <= 0)
                        break;
                    written += static_cast<size_t>(n);
                }
                close(pipeEnds[1]);
                _exit(testing::Test::HasFailure() ? 2 : 0);
            }
            close(pipeEnds[1]);
            workers.emplace_back(pid, fdopen(pipeEnds[0], "r"));
        }
        for (auto& [pid, input] : workers) {
            std::string text;
            char buffer[4096];
            for (size_t n; (n = fread(buffer, 1, sizeof buffer, input)) > 0;)
                text.append(buffer, n);
            fclose(input);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a worker of the sweep failed";
            std::istringstream in(text);
            tally.Read(in);
        }
#else
        Sweep sweep;
        RunUnits(
            units, [](size_t) { return true; }, everything, tally, sweep, false);
#endif
        std::ostringstream table;
        tally.Print(table);
        std::cout << table.str();
        EXPECT_EQ(tally.Failures(), 0U) << "cases that lost what no bad sector held";
        return;
    }

    EXPECT_GT(RunSample(true), 200U);
}

// The same cuts on the partition without damage: every one ends in a moment of the change, which also shows that the
// judge passes what is sound.
TEST(V3DamageWithCut, WithoutDamageEveryCutEndsInTheTreeOfAMomentOfTheChange)
{
    EXPECT_GT(RunSample(false), 200U);
}

// The judge reads a page that a cut left half written as the backup page holds it, both as the page was before the
// write and with the sector that the write had programmed before the cut, but only where the backup page holds what
// the page held. On two sectors a page, the committed copy of map sector 1 goes bad while a removal rewrites its twin.
TEST(V3DamageWithCut, TheJudgeReadsAHalfWrittenPageAsTheBackupPageHoldsIt)
{
    struct Example {
        const char* what;
        size_t cut;
        Cut how;
        bool backupHoldsAnotherMapPage;
        std::optional<size_t> whole; // The state that stands: 0 before the removal, 1 after it.
    };
    const Example examples[] = {
        {"the twin's page garbled: put back, the twin is the removal's, and the old map sector is nowhere", 9,
         Cut::Garbled, false, std::nullopt},
        {"the same, with the backup page holding another map page: the twin is lost, and the old state stands beside "
         "the map sector that is dead in both copies",
         9, Cut::Garbled, true, 0},
        {"the commit request torn into its page: the open sector put back cannot be rolled back, the request kept "
         "completes",
         17, Cut::Torn, false, 1},
    };
    Sweep sweep;
    const std::optional<Sweep::CaseRun> pinned = sweep.RunCase("P2 middle working-map elsewhere remove d6 c9 garbled");
    ASSERT_TRUE(pinned);
    const auto& [c, offsets, run] = *pinned;
    const Recorded& recorded = sweep.Record(c.unit.change);
    ASSERT_EQ(recorded.trees.size(), 2U);
    const V3Layout layout(sweep.Volume().Partition());
    const unsigned perPage = layout.SectorsPerPage();
    std::map<Snapshot, size_t> treeOf = recorded.snapshots;
    sweep.LearnSnapshots(run.start, run.writes, 0, true, recorded.trees.size(), treeOf);
    for (const Example& row : examples) {
        SCOPED_TRACE(row.what);
        ASSERT_LT(row.cut, run.writes.size());
        FlashBytes flash = sweep.AtCut(run, offsets, row.cut, row.how, perPage);
        const FlashBytes before = sweep.AtCut(run, offsets, row.cut, Cut::NotDone, perPage);
        const std::optional<uint16_t> written = sweep.PhysicalAt(run.writes[row.cut].offset);
        ASSERT_TRUE(written);
        const auto page = static_cast<uint16_t>(*written / perPage * perPage);
        if (row.backupHoldsAnotherMapPage) {
            const auto other = static_cast<uint16_t>(layout.MapSectorLocation(3, 0) / perPage * perPage);
            ASSERT_NE(other, page);
            std::copy_n(flash.begin() + static_cast<ptrdiff_t>(sweep.OffsetOf(other)), perPage * kSectorSize,
                        flash.begin() + static_cast<ptrdiff_t>(sweep.OffsetOf(layout.DataSectors())));
        }
        const WholeState judge(
            layout, kShapes[c.unit.shape].clusterSize, [&](uint16_t place) { return sweep.SectorAt(flash, place); },
            [&](const Sector& sector) { return sweep.Verifies(sector); },
            WholeState::HalfWritten{page, [&](uint16_t place) { return sweep.SectorAt(before, place); }});
        std::string why;
        EXPECT_EQ(judge.Find(treeOf, recorded.trees, why), row.whole) << why;
    }
}

// A cut tears the program of a working map page after its first sector, while the committed copy of that sector has
// gone bad: the backup page holds the old working copy, the only old map of that sector left. The mount puts it back
// over the sound sector that the program wrote only where that is so and the change is undone; otherwise the sound
// sector is kept. What the mount does before it first writes a control sector is the putting back.
TEST(V3DamageWithCut, TornTwinOfABadMapCopyIsPutBackOnlyForARollBackThatNeedsIt)
{
    enum class Sound { PutBack, Kept };
    struct Example {
        const char* what;
        Sound sound;
    };
    const Example examples[] = {
        {"as the cut left it: put back, and the old state stands", Sound::PutBack},
        {"with a commit request standing", Sound::Kept},
        {"with the twin sound", Sound::Kept},
        {"with the backup page holding another map page", Sound::Kept},
        {"with the backup's copy gone bad", Sound::Kept},
        {"with the backup's copy giving a physical sector two owners", Sound::Kept},
    };
    Sweep sweep;
    const std::optional<Sweep::CaseRun> pinned = sweep.RunCase("P2 middle working-map elsewhere remove d4 c7 torn");
    ASSERT_TRUE(pinned);
    const auto& [c, offsets, run] = *pinned;
    const Recorded& recorded = sweep.Record(c.unit.change);
    const V3Layout layout(sweep.Volume().Partition());
    const unsigned perPage = layout.SectorsPerPage();
    ASSERT_LT(c.cut, run.writes.size());
    const std::optional<uint16_t> written = sweep.PhysicalAt(run.writes[c.cut].offset);
    ASSERT_TRUE(written);
    const auto sound = static_cast<uint16_t>(*written / perPage * perPage);
    const uint16_t backup = layout.DataSectors();
    const size_t controlPages = sweep.OffsetOf(layout.LowerControlPageStart());
    for (const Example& row : examples) {
        SCOPED_TRACE(row.what);
        FlashBytes flash = sweep.AtCut(run, offsets, c.cut, Cut::Torn, perPage);
        if (row.what == examples[1].what) {
            const CKPartition& partition = sweep.Volume().Partition();
            const uint16_t current = (partition.Descriptor().generation & 1U) != 0
                                         ? partition.Descriptor().lowerControlSector
                                         : partition.Descriptor().upperControlSector;
            flash[sweep.OffsetOf(current)] = kCommit;
        }
        if (row.what == examples[2].what)
            flash[offsets.front() + kSectorSize - 1] ^= 0x10; // The damage undone.
        if (row.what == examples[3].what) {
            const auto other = static_cast<uint16_t>(layout.MapSectorLocation(3, 0) / perPage * perPage);
            ASSERT_NE(other, sound);
            std::copy_n(flash.begin() + static_cast<ptrdiff_t>(sweep.OffsetOf(other)), perPage * kSectorSize,
                        flash.begin() + static_cast<ptrdiff_t>(sweep.OffsetOf(backup)));
        }
        if (row.what == examples[4].what)
            flash[sweep.OffsetOf(backup) + kSectorSize - 1] ^= 0x10;
        if (row.what == examples[5].what) {
            // One entry from the twin's, the one where its bit went bad, as a version from earlier in the change
            // would have it.
            Sector earlier = sweep.SectorAt(flash, backup);
            PayloadWords::Set(earlier, CKMappedFileSystem::kEntriesPerMapSector - 1, PayloadWords::Get(earlier, 0));
            sweep.Volume().Disk().StampChecksum(earlier);
            std::copy_n(earlier.Bytes(), kSectorSize, flash.begin() + static_cast<ptrdiff_t>(sweep.OffsetOf(backup)));
        }
        const Sector before = sweep.SectorAt(flash, sound);
        const Sector saved = sweep.SectorAt(flash, backup);
        ASSERT_TRUE(sweep.Verifies(before));
        ASSERT_FALSE(before == saved);

        sweep.Volume().Flash().StartRecording();
        const Status mount = sweep.Volume().Restore(flash);
        const std::vector<DeviceWrite> writes = sweep.Volume().Flash().StopRecording();
        FlashBytes putBack = flash;
        for (const DeviceWrite& write : writes) {
            if (write.offset + write.bytes.size() > controlPages)
                break;
            write.ApplyTo(putBack);
        }
        EXPECT_TRUE(sweep.SectorAt(putBack, sound) == (row.sound == Sound::PutBack ? saved : before));
        if (row.what == examples[0].what) {
            EXPECT_EQ(mount, Status::Ok);
            FileTree old = recorded.trees.front();
            old.erase("EA:");
            EXPECT_TRUE(Tree() == old) << "the tree is not the one before the change";
        }
    }
}

} // namespace
} // namespace KOS::Testing
