// Removing a file. The transaction only takes its entry out of the tree, which needs few copies however full the
// partition is. The commit then releases its clusters in place, and a mount finishes that after a cut.

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

namespace KOS {

Status CKFileSystemDataFlashV3::RemoveEntry(CKPartition& partition, const FoundEntry& entry)
{
    // The first flush writes the few copies; the second, after the release, is the long one.
    TransactionPlan plan{kSectorsForEntryChange, kNoLink, Relay{.span = 100, .skippedFlushes = 1}};
    // The index entries are not read here, so that a file whose first one has gone bad can be removed too.
    if (entry.info.kind == EntryKind::File && entry.info.Size() != 0)
        plan.pendingRemoval = entry.child;
    return RunTransaction(partition, plan, [&] {
        KOS_TRY(UnlinkEntry(partition, entry));
        Report(0);
        return Status::Ok;
    });
}

// From the end backwards, so that the pending removal names what is left for as long as possible; a run behind a bad
// sector before the run that leads to it, so that what a cut leaves of it still follows from a run that is whole. An
// index entry that has gone bad cannot say which clusters are the file's, so they are left as they are: space is lost
// rather than another file's cluster.
Status CKFileSystemDataFlashV3::FreeIndexChain(CKPartition& partition, SlotAddress first)
{
    const Result<std::vector<IndexRun>> runs = FileIndexRuns(partition, first);
    KOS_TRY(runs);
    for (auto run = runs->rbegin(); run != runs->rend(); ++run)
        KOS_TRY(ReleaseIndexEntries(partition, *run));
    return Status::Ok;
}

// An entry in a sector that has gone bad is still the file's when a sound link of the file names it, and so is the
// entry that a sound sector holds with its previous link naming it: every chain is doubly linked.
Result<std::vector<CKFileSystemDataFlashV3::IndexRun>> CKFileSystemDataFlashV3::FileIndexRuns(CKPartition& partition,
                                                                                              SlotAddress first)
{
    std::vector<IndexRun> runs;
    std::vector<bool> met(size_t{kAddressableSectors} * kSlotsPerSector);
    bool beginsRun = true;
    // A chain that leads back into itself ends there: what it met is the file's all the same.
    for (SlotAddress entry = first; entry != kNoLink && !met[entry.Value()];) {
        met[entry.Value()] = true;
        const HeldSector sector = ReadTyped(partition, entry, SectorType::Index);
        if (sector.Error() == Status::ChecksumMismatch) {
            const Result<SlotAddress> after = SoundEntryAfter(partition, entry);
            KOS_TRY(after);
            entry = *after;
            beginsRun = true;
            continue;
        }
        KOS_TRY(sector);
        if (beginsRun)
            runs.push_back({entry, entry});
        beginsRun = false;
        runs.back().last = entry;
        const Result<SlotAddress> after = GetIndexLink(partition, entry, true);
        if (after.Error() == Status::ChecksumMismatch) {
            // The next one is in a bad sector; this sound entry says which.
            entry = sector.Index(entry.Slot()).Next();
            continue;
        }
        KOS_TRY(after);
        entry = *after;
    }
    return runs;
}

// The one taken slot of a sound index sector whose previous link names `bad`, or none: where two claim it, neither is
// proven the file's.
Result<SlotAddress> CKFileSystemDataFlashV3::SoundEntryAfter(CKPartition& partition, SlotAddress bad)
{
    SlotAddress found = kNoLink;
    unsigned claims = 0;
    const Status walked = ForEachListMember(partition, SectorType::Index, [&](HeldSector member, uint16_t logical) {
        if (!member || member->header.Type() != SectorType::Index)
            return Status::Ok;
        for (unsigned slot = 0; slot < kSlotsPerSector; ++slot) {
            if ((member->header.Bitmap() >> slot & 1) != 0 && member.Index(slot).Previous() == bad) {
                found = MakeSlotAddress(logical, slot);
                ++claims;
            }
        }
        return Status::Ok;
    });
    // A list that cannot be walked proves nothing either.
    KOS_TRY(UnlessDamage(walked));
    return walked == Status::Ok && claims == 1 ? found : kNoLink;
}

// The clusters go first, and reach the flash before any index entry does: a cut then leaves no cluster taken that
// no entry names, which a mount could not tell from one that an entry in a damaged sector names.
Status CKFileSystemDataFlashV3::ReleaseIndexEntries(CKPartition& partition, IndexRun run)
{
    const auto backwards = [&](const std::function<Status(SlotAddress)>& release) {
        for (SlotAddress entry = run.last;;) {
            HeldSector sector = ReadTyped(partition, entry, SectorType::Index);
            KOS_TRY(sector);
            const SlotAddress previous = sector.Index(entry.Slot()).Previous();
            ReleaseSector(partition, std::move(sector));
            KOS_TRY(release(entry));
            if (entry == run.first)
                return Status::Ok;
            entry = previous;
        }
    };
    KOS_TRY(backwards([&](SlotAddress entry) { return FreeIndexClusters(partition, entry); }));
    KOS_TRY(partition.Disk().Flush());
    return backwards([&](SlotAddress entry) { return ReleaseSlotInPlace(partition, entry, SectorType::Index); });
}

Status CKFileSystemDataFlashV3::FreeIndexClusters(CKPartition& partition, SlotAddress entry)
{
    const HeldSector sector = ReadTyped(partition, entry, SectorType::Index);
    KOS_TRY(sector);
    const IndexEntry index = sector.Index(entry.Slot());
    for (unsigned cluster = 0; cluster < kClustersPerIndexEntry && index.GetCluster(cluster) != kNoLink; ++cluster)
        KOS_TRY(ReleaseSlotInPlace(partition, index.GetCluster(cluster), SectorType::Data));
    return Status::Ok;
}

// No link changes, so the lists stay whole whichever of these writes reach the flash. A cluster in a sector that has
// gone bad is released too; the sector stays damaged for the others in it, or is sound again when it is emptied.
Status CKFileSystemDataFlashV3::ReleaseSlotInPlace(CKPartition& partition, SlotAddress address, SectorType type)
{
    const Result<uint8_t> bits = SlotBits(partition, address, type);
    KOS_TRY(bits);
    HeldSector sector = ReadLogicalSector(partition, address.Sector());
    if (!sector.HasBytes())
        return sector.Error();
    if (sector->header.Type() != type)
        return Status::Inconsistent;
    sector->header.SetBitmap(sector->header.Bitmap() & ~*bits);
    if (type == SectorType::Index)
        ClearSlotRecord(*sector, type, address.Slot());
    if (sector->header.Bitmap() == 0) {
        PushObsolete(partition, sector, address.Sector(), type);
        CountUsedSectors(partition, -1);
    }
    return MarkSectorDirty(partition, std::move(sector));
}

Status CKFileSystemDataFlashV3::MarkReached(const CKPartition& partition, SlotAddress address, SectorType type,
                                            std::vector<uint8_t>& reached)
{
    const Result<uint8_t> bits = SlotBits(partition, address, type);
    KOS_TRY(bits);
    // What is reached twice is a loop or belongs to two owners.
    if (address.Sector() >= reached.size() || (reached[address.Sector()] & *bits) != 0)
        return Status::Inconsistent;
    reached[address.Sector()] |= *bits;
    return Status::Ok;
}

// A sector of the tree that does not verify ends the way through it, and the survey says so. Its header is outside the
// checksum, so a wrong type there is a broken tree, not a damaged sector.
static Result<bool> Verifies(const HeldSector& sector, SectorType type)
{
    if (!sector.HasBytes())
        return sector.Error();
    if (sector->header.Type() != type)
        return Status::Inconsistent;
    return sector.Error() == Status::Ok;
}

Status CKFileSystemDataFlashV3::SurveyFile(CKPartition& partition, SlotAddress first, Survey& survey)
{
    for (SlotAddress entry = first; entry != kNoLink;) {
        KOS_TRY(MarkReached(partition, entry, SectorType::Index, survey.reached));
        const HeldSector sector = ReadLogicalSector(partition, entry.Sector());
        const Result<bool> sound = Verifies(sector, SectorType::Index);
        KOS_TRY(sound);
        if (!*sound) {
            survey.badIndex = true;
            return Status::Ok;
        }
        const IndexEntry index = sector.Index(entry.Slot());
        for (unsigned cluster = 0; cluster < kClustersPerIndexEntry && index.GetCluster(cluster) != kNoLink; ++cluster)
            KOS_TRY(MarkReached(partition, index.GetCluster(cluster), SectorType::Data, survey.reached));
        entry = index.Next();
    }
    return Status::Ok;
}

Result<CKFileSystemDataFlashV3::Survey> CKFileSystemDataFlashV3::SurveyTree(CKPartition& partition)
{
    Survey survey{std::vector<uint8_t>(StateOf(partition).dataSectors)};
    for (std::vector<SlotAddress> remaining{kRootAddress}; !remaining.empty();) {
        const SlotAddress address = remaining.back();
        remaining.pop_back();
        const HeldSector sector = ReadLogicalSector(partition, address.Sector());
        const Result<bool> sound = Verifies(sector, SectorType::Directory);
        KOS_TRY(sound);
        if (!*sound) {
            survey.badDirectory = true;
            continue;
        }
        const DirectoryEntry entry = sector.Entry(address.Slot());

        const bool isFile = entry.Kind() == EntryKind::File;
        if (isFile)
            KOS_TRY(SurveyFile(partition, entry.ChildLink(), survey));
        for (const SlotAddress link : {entry.SiblingLink(), isFile ? kNoLink : entry.ChildLink()}) {
            if (link == kNoLink)
                continue;
            KOS_TRY(MarkReached(partition, link, SectorType::Directory, survey.reached));
            remaining.push_back(link);
        }
    }
    return survey;
}

namespace {

// What an index sector of the list holds. One that does not verify still has its header, so it is known which slots it
// holds, but not what they link to; an obsolete one holds no entry, since what it held was released.
struct IndexSlots {
    bool sound = false;
    uint8_t taken = 0;
    std::array<SlotAddress, kSlotsPerSector> previous{};
    std::array<SlotAddress, kSlotsPerSector> next{};
    std::array<std::array<SlotAddress, kClustersPerIndexEntry>, kSlotsPerSector> clusters{};

    bool Holds(unsigned slot) const { return (taken >> slot & 1) != 0; }
};

using IndexSectors = std::unordered_map<uint16_t, IndexSlots>;

IndexSlots ReadIndexSlots(const HeldSector& member)
{
    IndexSlots slots;
    slots.sound = member->header.Type() == SectorType::Obsolete || static_cast<bool>(member);
    if (member->header.Type() != SectorType::Index)
        return slots;
    slots.taken = member->header.Bitmap();
    for (unsigned slot = 0; slot < kSlotsPerSector && slots.sound; ++slot) {
        const IndexEntry index = member.Index(slot);
        slots.previous[slot] = index.Previous();
        slots.next[slot] = index.Next();
        for (unsigned cluster = 0; cluster < kClustersPerIndexEntry; ++cluster)
            slots.clusters[slot][cluster] = index.GetCluster(cluster);
    }
    return slots;
}

bool IsReached(const std::vector<uint8_t>& reached, SlotAddress entry)
{
    return entry.Sector() < reached.size() && (reached[entry.Sector()] >> entry.Slot() & 1) != 0;
}

// Judges the index entries that the tree does not reach. Every index chain is doubly linked, so an entry is proven
// unreachable only when its chain leads back, through entries that verify, to the pending removal, to a released
// slot, or to a first entry that no directory entry in a bad sector can name; or to an entry in a bad sector that the
// next link of one proven so names, since that entry then has no other owner. Whatever cannot be explained is kept,
// a loop too.
class UnreachedEntries {
public:
    // All are judged before any is kept, so that the verdicts do not depend on the order of the sectors.
    UnreachedEntries(const IndexSectors& sectors, const std::vector<uint8_t>& reached, bool badDirectory,
                     SlotAddress pending)
        : sectors_(sectors), reached_(reached), pending_(pending), badDirectory_(badDirectory)
    {
        for (const auto& [logical, slots] : sectors_) {
            for (unsigned slot = 0; slot < kSlotsPerSector; ++slot) {
                const SlotAddress entry = MakeSlotAddress(logical, slot);
                if (slots.sound && slots.Holds(slot) && !IsReached(reached_, entry))
                    TraceBack(entry);
            }
        }
        FollowIntoBadSectors();
    }

    bool ProvenUnreachable(SlotAddress entry) const { return verdicts_[entry.Value()] == kUnreachable; }

private:
    // `kBehindBad`: the chain leads back to an entry in a bad sector, which decides once its owner is known.
    enum Verdict : uint8_t { kUnknown, kOnTheWay, kUnreachable, kKept, kBehindBad };

    void TraceBack(SlotAddress entry)
    {
        std::vector<SlotAddress> chain;
        Verdict verdict = kKept;
        SlotAddress bad = kNoLink;
        for (SlotAddress at = entry;;) {
            if (verdicts_[at.Value()] != kUnknown) {
                verdict = verdicts_[at.Value()] == kOnTheWay ? kKept : verdicts_[at.Value()];
                bad = verdict == kBehindBad ? behind_.at(at.Value()) : kNoLink;
                break;
            }
            verdicts_[at.Value()] = kOnTheWay;
            chain.push_back(at);
            if (const std::optional<Verdict> decided = StepBack(at, bad)) {
                verdict = *decided;
                break;
            }
        }
        for (const SlotAddress at : chain) {
            verdicts_[at.Value()] = verdict;
            judged_.push_back(at);
            if (verdict == kBehindBad)
                behind_[at.Value()] = bad;
        }
    }

    // What the link back from `at` decides, or nothing when the chain goes on at the previous entry.
    std::optional<Verdict> StepBack(SlotAddress& at, SlotAddress& bad) const
    {
        if (at == pending_)
            return kUnreachable;
        const SlotAddress previous = sectors_.at(at.Sector()).previous[at.Slot()];
        if (previous == kNoLink)
            return badDirectory_ ? kKept : kUnreachable;
        const auto found = sectors_.find(previous.Sector());
        if (found == sectors_.end() || IsReached(reached_, previous))
            return kKept;
        const IndexSlots& before = found->second;
        // Released already, by the run that the cut stopped.
        if (!before.Holds(previous.Slot()))
            return kUnreachable;
        if (!before.sound) {
            bad = previous;
            return kBehindBad;
        }
        if (before.next[previous.Slot()] != at)
            return kKept;
        at = previous;
        return std::nullopt;
    }

    // The entries that belong to no file the tree reaches: the pending removal, and each that an entry proven
    // unreachable links to. Only entries of bad sectors are waited on; what lies behind them is unreachable too, and
    // may link to more of them.
    void FollowIntoBadSectors()
    {
        std::vector<bool> ownerless(verdicts_.size());
        ownerless[pending_.Value()] = true;
        for (bool changed = true; changed;) {
            changed = false;
            for (const SlotAddress entry : judged_) {
                if (verdicts_[entry.Value()] == kBehindBad && ownerless[behind_.at(entry.Value()).Value()]) {
                    verdicts_[entry.Value()] = kUnreachable;
                    changed = true;
                }
                if (verdicts_[entry.Value()] != kUnreachable)
                    continue;
                const SlotAddress next = sectors_.at(entry.Sector()).next[entry.Slot()];
                if (next != kNoLink && !ownerless[next.Value()]) {
                    ownerless[next.Value()] = true;
                    changed = true;
                }
            }
        }
    }

    const IndexSectors& sectors_;
    const std::vector<uint8_t>& reached_;
    SlotAddress pending_;
    bool badDirectory_;
    std::vector<Verdict> verdicts_ = std::vector<Verdict>(size_t{kAddressableSectors} * kSlotsPerSector, kUnknown);
    std::vector<SlotAddress> judged_;
    std::unordered_map<uint16_t, SlotAddress> behind_;
};

using ClusterBits = std::function<Result<uint8_t>(SlotAddress)>;

// Marks reached every unreached entry that is not proven unreachable, and the clusters that such an entry names. A
// cluster that no sound entry names is kept too while an index sector is bad, unless a proven one names it: the bad
// sector's entries may name any cluster.
void KeepUnproven(const IndexSectors& sectors, const UnreachedEntries& judge, const ClusterBits& clusterBits,
                  std::vector<uint8_t>& reached)
{
    std::vector<uint8_t> released(reached.size());
    std::vector<uint8_t> kept(reached.size());
    for (const auto& [logical, slots] : sectors) {
        for (unsigned slot = 0; slot < kSlotsPerSector; ++slot) {
            const SlotAddress entry = MakeSlotAddress(logical, slot);
            if (!slots.Holds(slot) || IsReached(reached, entry))
                continue;
            const bool unreachable = slots.sound && judge.ProvenUnreachable(entry);
            if (!unreachable)
                reached[logical] = static_cast<uint8_t>(reached[logical] | 1U << slot);
            for (unsigned cluster = 0; slots.sound && cluster < kClustersPerIndexEntry; ++cluster) {
                const SlotAddress address = slots.clusters[slot][cluster];
                const Result<uint8_t> bits = clusterBits(address);
                if (address == kNoLink || !bits || address.Sector() >= reached.size())
                    break;
                (unreachable ? released : kept)[address.Sector()] |= *bits;
            }
        }
    }
    const bool anyBadIndex = std::ranges::any_of(sectors, [](const auto& sector) { return !sector.second.sound; });
    for (size_t sector = 0; sector < reached.size(); ++sector) {
        if (sectors.contains(static_cast<uint16_t>(sector)))
            continue;
        const uint8_t named = anyBadIndex ? static_cast<uint8_t>(~released[sector]) : uint8_t{0};
        reached[sector] = static_cast<uint8_t>(reached[sector] | kept[sector] | named);
    }
}

} // namespace

// The slots that an entry in a sector that does not verify may still lead to: any index entry whose previous link
// points back to it, and any cluster; and from a directory sector's entries, any chain that begins at the root
// address. Every cluster has one owner, so one is given back only when a proven unreachable entry names it, or when
// no index sector is bad.
Status CKFileSystemDataFlashV3::KeepWhatDamageMayReach(CKPartition& partition, Survey& survey)
{
    IndexSectors sectors;
    KOS_TRY(ForEachListMember(
        partition, SectorType::Index,
        [&](HeldSector member, uint16_t logical) {
            const SectorType type = member->header.Type();
            if (type == SectorType::Index || type == SectorType::Obsolete)
                sectors[logical] = ReadIndexSlots(member);
            return Status::Ok;
        },
        // A torn index sector may hold any entry, and name any cluster.
        [&](HeldSector, uint16_t logical) {
            sectors[logical] = IndexSlots{.taken = 0xFF};
            return Status::Ok;
        }));
    UnreachedEntries judge(sectors, survey.reached, survey.badDirectory, StateOf(partition).pendingRemoval);
    KeepUnproven(
        sectors, judge, [&](SlotAddress cluster) { return SlotBits(partition, cluster, SectorType::Data); },
        survey.reached);
    return Status::Ok;
}

namespace {

// Gives back the slots of a member of `list` that the tree does not reach, unless it has gone bad and others still hold
// slots in it: writing it would give what they have in it a good checksum.
void ReleaseSlots(SectorType list, Sector& member, bool sound, uint8_t reached)
{
    const auto inUse = static_cast<uint8_t>(member.header.Bitmap() & reached);
    const unsigned released = member.header.Bitmap() & ~inUse;
    if (member.header.Type() != list || released == 0 || (!sound && inUse != 0))
        return;
    for (unsigned slot = 0; slot < kSlotsPerSector && list == SectorType::Index; ++slot) {
        if ((released >> slot & 1) != 0)
            ClearSlotRecord(member, list, slot);
    }
    member.header.SetBitmap(inUse);
    if (inUse == 0)
        InitSector(member, SectorType::Obsolete, kNoLink, false);
}

} // namespace

// The completion copies every map sector and rebuilds the free list before the release, and both walk the same lists:
// the walk of the release serves the rebuild too. Once it is made, no member is torn any more.
Status CKFileSystemDataFlashV3::MarkListMembers(CKPartition& partition, const MemberMark& mark)
{
    State& state = StateOf(partition);
    if (!state.releaseMayBeTorn || state.pendingRemoval == kNoLink)
        return CKMappedFileSystem::MarkListMembers(partition, mark);
    KOS_TRY(ReleaseUnreachable(partition, &mark));
    state.releaseMayBeTorn = false;
    return Status::Ok;
}

Status CKFileSystemDataFlashV3::ReleaseUnreachable(CKPartition& partition, const MemberMark* mark)
{
    if (!StateOf(partition).releaseMayBeTorn)
        return Status::Ok;
    // A broken tree cannot show what is unreachable. Then space is lost rather than a file.
    Result<Survey> survey = SurveyTree(partition);
    if (survey && (survey->badDirectory || survey->badIndex)) {
        if (const Status kept = KeepWhatDamageMayReach(partition, *survey); kept != Status::Ok)
            survey = kept;
    }
    KOS_TRY(UnlessDamage(survey.Error()));
    return RecountUsed(partition, survey ? &*survey : nullptr, mark);
}

// One walk of each list both gives back what the survey leaves unreached and links the obsolete members into their new
// chain, in the order of the walk, so that each member that changes is written once, and one that already holds what
// it is to hold not at all. The writes wait, a few hundred at most, so that a page whose several sectors change is
// programmed once, after one backup. The torn member that a walk goes round comes last, out of the order of the list:
// then that list's chain is linked again, in the order of a walk that now meets it in its place.
Status CKFileSystemDataFlashV3::RecountUsed(CKPartition& partition, const Survey* survey, const MemberMark* mark)
{
    constexpr size_t kWaitingWrites = 256;
    State& state = StateOf(partition);
    std::vector<PlacedSector> waiting;
    // Room for all at once, rather than twice the room while it grows.
    waiting.reserve(kWaitingWrites);
    unsigned obsolete = 0;
    // The first walk of each list hands `mark` its members, and one that goes round a torn member its own.
    const auto marked = [&](uint16_t logical) { return mark != nullptr ? (*mark)(logical) : Status::Ok; };
    // What the walk makes of a member: the slots that the survey leaves unreached given back, and an obsolete one
    // linked in front of its list's chain, whose head the caller then moves. Whether it is obsolete.
    const auto remake = [&](SectorType list, bool releases, Sector& bytes, bool sound, uint16_t logical) {
        if (releases)
            ReleaseSlots(list, bytes, sound, survey->reached[logical]);
        if (bytes.header.Type() != SectorType::Obsolete)
            return false;
        InitSector(bytes, SectorType::Obsolete, kNoLink, false);
        bytes.header.SetObsoleteLink(state.ObsoleteHead(list));
        return true;
    };
    const auto chain = [&](SectorType list, uint16_t logical) {
        ++obsolete;
        state.SetObsoleteHead(list, logical);
    };
    const auto relinkBytes = [&](SectorType list, bool releases, Sector bytes, bool sound, uint16_t physical,
                                 uint16_t logical) {
        const Sector before = bytes;
        if (remake(list, releases, bytes, sound, logical))
            chain(list, logical);
        else if (bytes == before)
            return Status::Ok;
        partition.Disk().StampChecksum(bytes);
        if (bytes == before)
            return Status::Ok;
        waiting.push_back({physical, bytes, before});
        return waiting.size() < kWaitingWrites ? Status::Ok : WriteByPage(partition, waiting);
    };
    const auto relink = [&](SectorType list, bool releases, HeldSector member, uint16_t logical) {
        const Sector bytes = *member;
        const bool sound = static_cast<bool>(member);
        const uint16_t physical = PhysicalSectorOf(partition, member);
        ReleaseSector(partition, std::move(member));
        return relinkBytes(list, releases, bytes, sound, physical, logical);
    };
    // A member that the search for a torn page saw sound comes as its header alone. What the walk makes of it changes
    // its payload only where it changes its header too, so the header tells whether it changes, and only then is the
    // member read: with its page, which is programmed next and needs every sector of it, and past the cache, which
    // keeps the map.
    const auto visit = [&](SectorType list, bool releases, HeldSector member, uint16_t logical) -> Status {
        if (member.HasBytes())
            return relink(list, releases, std::move(member), logical);
        if (const std::optional<SectorHeader> seen = SeenHeaderOf(partition, logical)) {
            Sector probe{};
            probe.header = *seen;
            const bool isObsolete = remake(list, releases, probe, true, logical);
            if (probe.header == *seen) {
                if (isObsolete)
                    chain(list, logical);
                return Status::Ok;
            }
            const Result<uint16_t> physical = PhysicalOf(partition, logical);
            KOS_TRY(physical);
            if (const std::optional<Sector> bytes = ReadSeenPageOf(partition, *physical))
                return relinkBytes(list, releases, *bytes, true, *physical, logical);
        }
        HeldSector whole = ReadLogicalSector(partition, logical);
        if (!whole.HasBytes())
            return whole.Error();
        return relink(list, releases, std::move(whole), logical);
    };
    // The release was making the torn member obsolete, unless it held what a file of the tree still uses: then the
    // tree reaches a slot of it, and nothing gives back what it held. Only a survey of the whole tree shows that it
    // reaches none. Otherwise it costs what it holds, as a sector gone bad by itself does: it keeps its place, with
    // the header of a full member of its list and the links that its neighbours give it, and its damage, so that
    // nothing takes a slot of it and the files with a slot in it answer with the damage.
    bool tornMet = false;
    const auto mendTorn = [&](SectorType list, HeldSector member, uint16_t logical) {
        tornMet = true;
        KOS_TRY(marked(logical));
        if (survey == nullptr || survey->badDirectory || survey->badIndex || survey->reached[logical] != 0) {
            member->header.bytes[1] = static_cast<uint8_t>(list);
            member->header.SetBitmap(0xFF);
            return MarkSectorDirty(partition, std::move(member));
        }
        InitSector(*member, SectorType::Obsolete, kNoLink, false);
        ClearDamage(member);
        return MarkSectorDirty(partition, std::move(member));
    };
    for (const SectorType list : kUsedLists) {
        const bool releases = survey != nullptr && list != SectorType::Directory;
        const unsigned before = obsolete;
        tornMet = false;
        state.SetObsoleteHead(list, 0);
        KOS_TRY(ForEachListMember(
            partition, list,
            [&](HeldSector member, uint16_t logical) {
                KOS_TRY(marked(logical));
                return visit(list, releases, std::move(member), logical);
            },
            [&](HeldSector member, uint16_t logical) { return mendTorn(list, std::move(member), logical); },
            Reading::Headers));
        if (!tornMet)
            continue;
        KOS_TRY(WriteByPage(partition, waiting));
        obsolete = before;
        state.SetObsoleteHead(list, 0);
        KOS_TRY(ForEachListMember(
            partition, list,
            [&](HeldSector member, uint16_t logical) { return visit(list, false, std::move(member), logical); },
            nullptr, Reading::Headers));
    }
    KOS_TRY(WriteByPage(partition, waiting));
    partition.Descriptor().usedSlots =
        static_cast<uint16_t>((state.layout.Sectors() - state.freeCount - obsolete) * kSlotsPerSector);
    return Status::Ok;
}

} // namespace KOS
