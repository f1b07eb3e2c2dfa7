// Removing a file. The transaction only takes its entry out of the tree, which needs few copies however full the
// partition is. The commit then releases its clusters in place, and a mount finishes that after a cut.

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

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

// From the end backwards, so that the pending removal names what is left for as long as possible. An index entry
// that has gone bad cannot say which clusters are the file's, so it and all behind it are left as they are: space is
// lost rather than another file's cluster.
Status CKFileSystemDataFlashV3::FreeIndexChain(CKPartition& partition, SlotAddress first)
{
    SlotAddress entry = kNoLink;
    for (SlotAddress next = first; next != kNoLink;) {
        if (const HeldSector sector = ReadTyped(partition, next, SectorType::Index); !sector)
            return sector.Error() == Status::ChecksumMismatch ? ReleaseIndexEntries(partition, entry) : sector.Error();
        entry = next;
        const Result<SlotAddress> after = GetIndexLink(partition, entry, true);
        if (after.Error() == Status::ChecksumMismatch)
            break;
        KOS_TRY(after);
        next = *after;
        if (next == first)
            return Status::Inconsistent;
    }
    return ReleaseIndexEntries(partition, entry);
}

// The clusters go first, and reach the flash before any index entry does: a cut then leaves no cluster taken that
// no entry names, which a mount could not tell from one that an entry in a damaged sector names.
Status CKFileSystemDataFlashV3::ReleaseIndexEntries(CKPartition& partition, SlotAddress last)
{
    for (SlotAddress entry = last; entry != kNoLink;) {
        HeldSector sector = ReadTyped(partition, entry, SectorType::Index);
        KOS_TRY(sector);
        const SlotAddress previous = sector.Index(entry.Slot()).Previous();
        ReleaseSector(partition, std::move(sector));
        KOS_TRY(FreeIndexClusters(partition, entry));
        entry = previous;
    }
    KOS_TRY(partition.Disk().Flush());
    for (SlotAddress entry = last; entry != kNoLink;) {
        HeldSector sector = ReadTyped(partition, entry, SectorType::Index);
        KOS_TRY(sector);
        const SlotAddress previous = sector.Index(entry.Slot()).Previous();
        ReleaseSector(partition, std::move(sector));
        KOS_TRY(ReleaseSlotInPlace(partition, entry, SectorType::Index));
        entry = previous;
    }
    return Status::Ok;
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

struct IndexSlots {
    bool sound = false;
    uint8_t taken = 0;
    std::array<SlotAddress, kSlotsPerSector> previous{};
    std::array<SlotAddress, kSlotsPerSector> next{};
    std::array<std::array<SlotAddress, kClustersPerIndexEntry>, kSlotsPerSector> clusters{};
};

} // namespace

// A sector that does not verify still has its header, so it is known which slots it holds, but not what they link to.
// Its entries may name any cluster and any index entry whose previous link points back to them, and a directory
// sector's entries any chain of index entries that begins at the root address. Every index chain is doubly linked and
// every cluster has one owner, so an entry that nothing reached is proven unreachable only when its chain leads back,
// through entries that verify, to the pending removal, to a released slot, or to a first entry that no directory
// entry in a bad sector can name; and a cluster only when such an entry names it, or when no index sector is bad.
Status CKFileSystemDataFlashV3::KeepWhatDamageMayReach(CKPartition& partition, Survey& survey)
{
    std::unordered_map<uint16_t, IndexSlots> sectors;
    bool anyBadIndex = false;
    KOS_TRY(ForEachListMember(partition, SectorType::Index, [&](HeldSector member, uint16_t logical) {
        // An obsolete one holds no entry: what it held was released.
        if (member->header.Type() == SectorType::Obsolete)
            sectors[logical].sound = true;
        if (member->header.Type() != SectorType::Index)
            return Status::Ok;
        IndexSlots& slots = sectors[logical];
        slots.sound = static_cast<bool>(member);
        slots.taken = member->header.Bitmap();
        anyBadIndex = anyBadIndex || !slots.sound;
        for (unsigned slot = 0; slot < kSlotsPerSector && slots.sound; ++slot) {
            const IndexEntry index = member.Index(slot);
            slots.previous[slot] = index.Previous();
            slots.next[slot] = index.Next();
            for (unsigned cluster = 0; cluster < kClustersPerIndexEntry; ++cluster)
                slots.clusters[slot][cluster] = index.GetCluster(cluster);
        }
        return Status::Ok;
    }));

    const SlotAddress pending = StateOf(partition).pendingRemoval;
    std::vector<uint8_t>& reached = survey.reached;
    const auto isReached = [&](SlotAddress entry) {
        return entry.Sector() < reached.size() && (reached[entry.Sector()] >> entry.Slot() & 1) != 0;
    };
    enum : uint8_t { kUnknown, kOnTheWay, kUnreachable, kKept };
    std::vector<uint8_t> verdicts(size_t{kAddressableSectors} * kSlotsPerSector, kUnknown);
    // Back through the previous links; whatever cannot be explained is kept, a loop too.
    const auto judge = [&](SlotAddress entry) {
        std::vector<SlotAddress> chain;
        uint8_t verdict = kKept;
        for (SlotAddress at = entry;;) {
            if (verdicts[at.Value()] != kUnknown) {
                verdict = verdicts[at.Value()] == kOnTheWay ? uint8_t{kKept} : verdicts[at.Value()];
                break;
            }
            verdicts[at.Value()] = kOnTheWay;
            chain.push_back(at);
            if (at == pending) {
                verdict = kUnreachable;
                break;
            }
            const SlotAddress previous = sectors.at(at.Sector()).previous[at.Slot()];
            if (previous == kNoLink) {
                verdict = survey.badDirectory ? kKept : kUnreachable;
                break;
            }
            const auto found = sectors.find(previous.Sector());
            if (found == sectors.end() || isReached(previous))
                break;
            const IndexSlots& before = found->second;
            if ((before.taken >> previous.Slot() & 1) == 0) {
                // Released already, by the run that the cut stopped.
                verdict = kUnreachable;
                break;
            }
            if (!before.sound) {
                verdict = previous == pending ? kUnreachable : kKept;
                break;
            }
            if (before.next[previous.Slot()] != at)
                break;
            at = previous;
        }
        for (const SlotAddress at : chain)
            verdicts[at.Value()] = verdict;
        return verdict;
    };

    // The clusters of entries proven unreachable, and of those kept.
    std::vector<uint8_t> released(reached.size());
    std::vector<uint8_t> kept(reached.size());
    for (const auto& [logical, slots] : sectors) {
        for (unsigned slot = 0; slot < kSlotsPerSector; ++slot) {
            const SlotAddress entry = MakeSlotAddress(logical, slot);
            if ((slots.taken >> slot & 1) == 0 || isReached(entry))
                continue;
            const bool unreachable = slots.sound && judge(entry) == kUnreachable;
            if (!unreachable)
                reached[logical] = static_cast<uint8_t>(reached[logical] | 1U << slot);
            for (unsigned cluster = 0; slots.sound && cluster < kClustersPerIndexEntry; ++cluster) {
                const SlotAddress address = slots.clusters[slot][cluster];
                const Result<uint8_t> bits = SlotBits(partition, address, SectorType::Data);
                if (address == kNoLink || !bits || address.Sector() >= reached.size())
                    break;
                (unreachable ? released : kept)[address.Sector()] |= *bits;
            }
        }
    }
    for (size_t sector = 0; sector < reached.size(); ++sector) {
        if (sectors.contains(static_cast<uint16_t>(sector)))
            continue;
        const uint8_t named = anyBadIndex ? static_cast<uint8_t>(~released[sector]) : uint8_t{0};
        reached[sector] = static_cast<uint8_t>(reached[sector] | kept[sector] | named);
    }
    return Status::Ok;
}

// Leaves the chains and the used count to `RecountUsed`.
Status CKFileSystemDataFlashV3::ReleaseUnreachable(CKPartition& partition)
{
    // A broken tree cannot show what is unreachable. Then space is lost rather than a file.
    Result<Survey> survey = SurveyTree(partition);
    if (survey && (survey->badDirectory || survey->badIndex)) {
        if (const Status kept = KeepWhatDamageMayReach(partition, *survey); kept != Status::Ok)
            survey = kept;
    }
    if (!survey)
        return UnlessDamage(survey.Error());
    const std::vector<uint8_t>& reached = survey->reached;

    for (const SectorType list : {SectorType::Index, SectorType::Data}) {
        KOS_TRY(ForEachListMember(partition, list, [&](HeldSector member, uint16_t logical) {
            const auto inUse = static_cast<uint8_t>(member->header.Bitmap() & reached[logical]);
            const unsigned released = member->header.Bitmap() & ~inUse;
            // Writing a damaged sector would give what others have in it a good checksum.
            if (member->header.Type() != list || released == 0 || (!member && inUse != 0))
                return Status::Ok;

            for (unsigned slot = 0; slot < kSlotsPerSector && list == SectorType::Index; ++slot) {
                if ((released >> slot & 1) != 0)
                    ClearSlotRecord(*member, list, slot);
            }
            member->header.SetBitmap(inUse);
            if (inUse == 0) {
                InitSector(*member, SectorType::Obsolete, kNoLink, false);
                ClearDamage(member);
            }
            return MarkSectorDirty(partition, std::move(member));
        }));
    }
    return Status::Ok;
}

Status CKFileSystemDataFlashV3::RecountUsed(CKPartition& partition)
{
    State& state = StateOf(partition);
    unsigned obsolete = 0;
    for (const SectorType list : kUsedLists) {
        state.SetObsoleteHead(list, 0);
        KOS_TRY(ForEachListMember(partition, list, [&](HeldSector member, uint16_t logical) {
            if (member->header.Type() != SectorType::Obsolete)
                return Status::Ok;
            ++obsolete;
            PushObsolete(partition, member, logical, list);
            return MarkSectorDirty(partition, std::move(member));
        }));
    }
    partition.Descriptor().usedSlots =
        static_cast<uint16_t>((state.layout.Sectors() - state.freeCount - obsolete) * kSlotsPerSector);
    return Status::Ok;
}

} // namespace KOS
