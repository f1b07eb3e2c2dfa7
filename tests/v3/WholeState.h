#pragma once

// Whether a state of a V3 partition stands whole on the sound sectors of a raw flash image, decided from the stored
// format alone and never from what a mount would do. The backup page is part of what the flash holds: with several
// sectors a page, a page that a cut left half written reads as the backup page holds it (see PutBack). A state stands
// whole when
// - a control sector that verifies holds its snapshot;
// - every map sector has a copy that verifies, or is dead in both (but map sector 0, which maps the root): the copy
//   that the snapshot's control sector names by the parity of its generation (an open change's sector holds the
//   snapshot from before it, so it names the other copy), or its twin where that one does not verify;
// - that map sends no two logical sectors to one physical sector, and none outside the data area;
// - the directory, index and data lists walk from the snapshot's ends, from both sides, with every member of its
//   list's type or obsolete and none on two lists, stopping only at a sector that does not verify or that a dead map
//   sector maps;
// - the tree read from the root through that map holds exactly the state's entries and bytes, every slot taken in its
//   sector's bitmap, held once and on the list of its type, but for what lies behind a sector that does not verify or
//   that nothing maps.
// The free list is left out: it is made anew from the others, and a change writes its members in place.

#include "filesystem/drivers/v3/Layout.h"
#include "tests/fixtures/TestVolume.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace KOS::Testing {

// The words of a control sector that the format calls its snapshot: root, used count, list ends, pending removal,
// free count and obsolete-chain heads.
using Snapshot = std::array<uint16_t, 15>;

inline Snapshot SnapshotOf(const Sector& control)
{
    Snapshot words{};
    for (unsigned word = 0; word < 10; ++word)
        words.at(word) = PayloadWords::Get(control, word);
    for (unsigned word = V3Control::kPendingRemoval; word < PayloadWords::kCount; ++word)
        words.at(10 + word - V3Control::kPendingRemoval) = PayloadWords::Get(control, word);
    return words;
}

class WholeState {
public:
    using SectorAt = std::function<Sector(uint16_t physical)>;
    using Verifies = std::function<bool(const Sector&)>;

    // A page that a cut left half written: its first sector, and the flash as it was before that write.
    struct HalfWritten {
        uint16_t page;
        SectorAt before;
    };

    WholeState(const V3Layout& layout, unsigned clusterSize, SectorAt at, Verifies verifies,
               const std::optional<HalfWritten>& halfWritten = std::nullopt)
        : layout_(layout), clusterSize_(clusterSize), at_(std::move(at)), verifies_(std::move(verifies))
    {
        if (halfWritten)
            PutBack(*halfWritten);
    }

    // The state, of `trees`, that stands whole; `treeOf` tells which tree each known snapshot belongs to. `why` gathers
    // what each candidate lacked.
    std::optional<size_t> Find(const std::map<Snapshot, size_t>& treeOf, const std::vector<FileTree>& trees,
                               std::string& why) const
    {
        std::ostringstream out;
        for (const View& view : views_) {
            if (views_.size() > 1)
                out << (&view == &views_.front() ? "the page put back whole: " : "its sound sectors kept: ");
            if (const std::optional<size_t> found = FindIn(view, treeOf, trees, out)) {
                why = out.str();
                return found;
            }
        }
        why = out.str();
        return std::nullopt;
    }

private:
    static constexpr uint16_t kUnknown = 0xFFFF;
    static constexpr uint8_t kControlOpen = 1;
    enum : int8_t { kNoList = -1, kDirectoryList, kIndexList, kDataList };

    // The sectors that read otherwise than they lie, in one view of the flash.
    using View = std::map<uint16_t, Sector>;

    // A page that a cut left half written holds, with the backup page, two moments of the change: as it was before
    // the write, with each sector that the backup page holds as it was, and as after it, where the write had
    // programmed a sector whole before the cut and only the sectors that fail come from the backup page. A state that
    // either moment holds stands on the flash. Only a sector that the backup page holds as it was before the write is
    // taken from there: where it holds another page (a program of a whole page saves nothing first), the page is
    // what lies there, and its garbage is lost.
    void PutBack(const HalfWritten& half)
    {
        const unsigned perPage = layout_.SectorsPerPage();
        if (perPage == 1)
            return; // No backup page is written.
        View whole;
        View failing;
        for (uint16_t place = half.page; place < half.page + perPage; ++place) {
            const Sector saved = at_(static_cast<uint16_t>(layout_.DataSectors() + place - half.page));
            if (saved != half.before(place) || saved == at_(place))
                continue;
            whole.emplace(place, saved);
            if (!verifies_(at_(place)))
                failing.emplace(place, saved);
        }
        views_.front() = std::move(whole);
        if (failing != views_.front())
            views_.push_back(std::move(failing));
    }

    std::optional<size_t> FindIn(const View& view, const std::map<Snapshot, size_t>& treeOf,
                                 const std::vector<FileTree>& trees, std::ostringstream& out) const
    {
        view_ = &view;
        for (const uint16_t first : {layout_.LowerControlPageStart(), layout_.UpperControlPageStart()}) {
            for (uint16_t place = first; place < first + layout_.SectorsPerPage(); ++place) {
                const Sector control = At(place);
                if (!verifies_(control) || !control.header.HasRole(SectorRole::Control))
                    continue;
                out << "control " << place << " (state " << +control.header.State() << "): ";
                const auto known = treeOf.find(SnapshotOf(control));
                if (known == treeOf.end() || known->second >= trees.size()) {
                    out << "a snapshot of no state; ";
                    continue;
                }
                const unsigned parity =
                    (control.header.Generation() & 1U) ^ (control.header.State() == kControlOpen ? 1U : 0U);
                const std::string fault = Check(known->first, parity, trees[known->second]);
                if (fault.empty()) {
                    out << "state " << known->second << " stands whole";
                    return known->second;
                }
                out << "state " << known->second << ": " << fault << "; ";
            }
        }
        return std::nullopt;
    }

    Sector At(uint16_t place) const
    {
        const auto found = view_->find(place);
        return found != view_->end() ? found->second : at_(place);
    }

    struct Reading {
        std::vector<uint16_t> physicalOf; // kUnknown where a dead map sector maps it.
        std::vector<int8_t> listOf;
        bool listsBroken = false; // Some list has members that neither walk reached.
        std::set<uint32_t> slots;
        FileTree tree;
        std::set<std::string> cutShort; // Directories whose listing stops at a sector that cannot be read.
        std::set<std::string> unknownBytes;
        std::string fault;

        void Fail(const std::string& what)
        {
            if (fault.empty())
                fault = what;
        }
    };

    bool IsMap(const Sector& sector) const { return verifies_(sector) && sector.header.HasRole(SectorRole::Map); }

    // A logical sector as the map reads it, if a sound sector holds it.
    std::optional<Sector> Logical(const Reading& reading, uint16_t logical) const
    {
        if (logical >= reading.physicalOf.size() || reading.physicalOf[logical] == kUnknown)
            return std::nullopt;
        Sector sector = At(reading.physicalOf[logical]);
        if (!verifies_(sector))
            return std::nullopt;
        return sector;
    }

    std::string Check(const Snapshot& snapshot, unsigned parity, const FileTree& tree) const
    {
        Reading reading;
        ReadMap(parity, reading);
        if (reading.fault.empty())
            WalkLists(snapshot, reading);
        if (reading.fault.empty())
            ReadTree(reading);
        if (reading.fault.empty())
            Compare(reading, tree);
        return reading.fault;
    }

    void ReadMap(unsigned parity, Reading& reading) const
    {
        const uint16_t dataSectors = layout_.DataSectors();
        reading.physicalOf.assign(dataSectors, kUnknown);
        std::vector<bool> taken(dataSectors);
        for (unsigned index = 0; index < layout_.MapSectors(); ++index) {
            const Sector own = At(layout_.MapSectorLocation(index, parity));
            const Sector twin = At(layout_.MapSectorLocation(index, 1 - parity));
            const Sector* map = IsMap(own) ? &own : IsMap(twin) ? &twin : nullptr;
            if (map == nullptr) {
                if (index == 0)
                    return reading.Fail("map sector 0 is dead");
                continue;
            }
            for (unsigned entry = 0; entry < 128 && index * 128 + entry < dataSectors; ++entry) {
                const auto physical = static_cast<uint16_t>(PayloadWords::Get(*map, entry) & 0x7FFF);
                const std::string logical = "logical " + std::to_string(index * 128 + entry);
                if (physical >= dataSectors)
                    return reading.Fail("the map sends " + logical + " outside the data area");
                if (taken[physical])
                    return reading.Fail("the map sends " + logical + " to physical " + std::to_string(physical) +
                                        ", which another one has");
                taken[physical] = true;
                reading.physicalOf[index * 128 + entry] = physical;
            }
        }
    }

    void WalkLists(const Snapshot& snapshot, Reading& reading) const
    {
        const uint16_t dataSectors = layout_.DataSectors();
        reading.listOf.assign(dataSectors, kNoList);
        for (const int8_t list : {kDirectoryList, kIndexList, kDataList}) {
            const SlotAddress head{snapshot.at(V3Control::kListEnds + 2 * list)};
            const SlotAddress tail{snapshot.at(V3Control::kListEnds + 2 * list + 1)};
            const SectorType type = list == kDirectoryList ? SectorType::Directory
                                    : list == kIndexList   ? SectorType::Index
                                                           : SectorType::Data;
            // Only the directory list is never empty: its sector 0 has the root address.
            if (list != kDirectoryList && (head == kNoLink || tail == kNoLink)) {
                if (head != tail)
                    reading.Fail("list " + std::to_string(list) + " has one end only");
                continue;
            }
            // Forwards from the head, then, unless it got there, backwards from the tail.
            std::optional<uint16_t> stoppedAt;
            for (const bool forward : {true, false}) {
                const SlotAddress from = forward ? head : tail;
                const SlotAddress to = forward ? tail : head;
                SlotAddress at = from;
                for (size_t steps = 0;; ++steps) {
                    const uint16_t logical = at.Sector();
                    const std::string where = "logical " + std::to_string(logical) + " of list " + std::to_string(list);
                    if (at.Slot() != 0 || logical >= dataSectors || steps > dataSectors)
                        return reading.Fail(where + " lies outside the data area");
                    const std::optional<Sector> sector = Logical(reading, logical);
                    if (!sector) {
                        if (forward)
                            stoppedAt = logical;
                        else if (stoppedAt != logical)
                            reading.listsBroken = true;
                        break;
                    }
                    if (reading.listOf[logical] != kNoList)
                        return reading.Fail(where + " is on a list already");
                    reading.listOf[logical] = list;
                    const SectorType found = sector->header.Type();
                    if (found != type && found != SectorType::Obsolete)
                        return reading.Fail(where + " has type " + std::to_string(static_cast<int>(found)));
                    if (logical == to.Sector())
                        break;
                    at = forward ? sector->header.NextLink() : sector->header.PrevLink();
                    if (at == kNoLink && list != kDirectoryList)
                        return reading.Fail(where + " ends its list before the other end");
                }
                if (!stoppedAt)
                    break;
            }
        }
    }

    // A sector of the tree: known, sound, of its type, on its list unless a list has members no walk reached.
    std::optional<Sector> TreeSector(Reading& reading, SlotAddress address, SectorType type, int8_t list,
                                     unsigned bits) const
    {
        const uint16_t logical = address.Sector();
        const std::string where = "logical " + std::to_string(logical);
        if (logical >= reading.physicalOf.size()) {
            reading.Fail(where + " lies outside the data area");
            return std::nullopt;
        }
        std::optional<Sector> sector = Logical(reading, logical);
        if (!sector)
            return std::nullopt;
        if (sector->header.Type() != type) {
            reading.Fail(where + " of the tree has type " + std::to_string(static_cast<int>(sector->header.Type())));
            return std::nullopt;
        }
        if (reading.listOf[logical] != list && !(reading.listOf[logical] == kNoList && reading.listsBroken))
            reading.Fail(where + " of the tree is on list " + std::to_string(reading.listOf[logical]));
        for (unsigned slot = address.Slot(); slot < address.Slot() + bits; ++slot) {
            if ((sector->header.Bitmap() >> slot & 1U) == 0)
                reading.Fail(where + " does not take slot " + std::to_string(slot));
            if (!reading.slots.insert(static_cast<uint32_t>(logical) << 3 | slot).second)
                reading.Fail(where + " holds slot " + std::to_string(slot) + " twice");
        }
        return sector;
    }

    void ReadTree(Reading& reading) const
    {
        std::optional<Sector> root = TreeSector(reading, kRootAddress, SectorType::Directory, kDirectoryList, 1);
        if (!root)
            return reading.Fail("the root directory sector cannot be read");
        ReadDirectory(reading, DirectoryEntry(SlotArray::Slot(*root, kRootAddress.Slot())).ChildLink(), "EA:", 0);
    }

    void ReadDirectory(Reading& reading, SlotAddress child, const std::string& path, unsigned depth) const
    {
        for (unsigned steps = 0; child != kNoLink && reading.fault.empty(); ++steps) {
            if (steps > 1000 || depth > 30)
                return reading.Fail(path + " lists without end");
            std::optional<Sector> sector = TreeSector(reading, child, SectorType::Directory, kDirectoryList, 1);
            if (!sector) {
                reading.cutShort.insert(path);
                return;
            }
            const DirectoryEntry entry(SlotArray::Slot(*sector, child.Slot()));
            const std::string name = path + std::string(entry.Info().Name());
            if (entry.Kind() == EntryKind::Directory) {
                reading.tree[name + "/"] = "";
                ReadDirectory(reading, entry.ChildLink(), name + "/", depth + 1);
            } else if (entry.Kind() == EntryKind::File) {
                const std::optional<std::string> bytes = ReadFile(reading, entry.ChildLink(), entry.Size());
                reading.tree[name] = bytes.value_or("");
                if (!bytes)
                    reading.unknownBytes.insert(name);
            } else {
                return reading.Fail(name + " is neither file nor directory");
            }
            child = entry.SiblingLink();
        }
    }

    std::optional<std::string> ReadFile(Reading& reading, SlotAddress index, uint32_t size) const
    {
        std::string bytes;
        bool known = true;
        for (uint32_t cluster = 0; cluster * clusterSize_ < size && reading.fault.empty();) {
            if (index == kNoLink) {
                reading.Fail("an index chain ends before its file");
                return std::nullopt;
            }
            std::optional<Sector> sector = TreeSector(reading, index, SectorType::Index, kIndexList, 1);
            if (!sector)
                return std::nullopt; // What follows is known to nobody.
            const IndexEntry entry(SlotArray::Slot(*sector, index.Slot()));
            for (unsigned i = 0; i < kClustersPerIndexEntry && cluster * clusterSize_ < size; ++i, ++cluster) {
                const SlotAddress address = entry.GetCluster(i);
                const std::optional<Sector> data =
                    TreeSector(reading, address, SectorType::Data, kDataList, clusterSize_ / kSlotSize);
                const uint32_t length = std::min(clusterSize_, size - cluster * clusterSize_);
                if (data)
                    bytes.append(reinterpret_cast<const char*>(data->payload.data()) + address.Slot() * kSlotSize,
                                 length);
                known = known && data;
            }
            index = entry.Next();
        }
        return known ? std::optional(bytes) : std::nullopt;
    }

    static std::string ParentOf(const std::string& path)
    {
        const size_t slash = path.find_last_of('/', path.size() - 2);
        return slash == std::string::npos ? "EA:" : path.substr(0, slash + 1);
    }

    void Compare(Reading& reading, const FileTree& tree) const
    {
        // Missing only behind a listing that a bad sector stops, or below a directory missing so.
        const auto behindDamage = [&](const std::string& path) {
            for (std::string parent = ParentOf(path);; parent = ParentOf(parent)) {
                if (reading.cutShort.contains(parent))
                    return true;
                if (parent == "EA:" || reading.tree.contains(parent))
                    return false;
            }
        };
        for (const auto& [path, bytes] : tree) {
            if (path == "EA:")
                continue;
            const auto found = reading.tree.find(path);
            if (found == reading.tree.end()) {
                if (!behindDamage(path))
                    return reading.Fail(path + " is missing");
            } else if (!reading.unknownBytes.contains(path) && found->second != bytes) {
                return reading.Fail(path + " holds other bytes");
            }
        }
        for (const auto& [path, bytes] : reading.tree) {
            if (!tree.contains(path))
                return reading.Fail(path + " is there");
        }
    }

    V3Layout layout_;
    uint32_t clusterSize_;
    SectorAt at_;
    Verifies verifies_;
    std::vector<View> views_{View()};
    mutable const View* view_ = nullptr; // The one that Find reads.
};

} // namespace KOS::Testing
