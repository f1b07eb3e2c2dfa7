// Removing a file. The transaction only takes its entry out of the tree, which needs few copies however full the
// partition is. The commit then releases its clusters in place, and a mount finishes that after a cut.

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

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

Status CKFileSystemDataFlashV3::ReleaseIndexEntries(CKPartition& partition, SlotAddress last)
{
    for (SlotAddress entry = last; entry != kNoLink;) {
        HeldSector sector = ReadTyped(partition, entry, SectorType::Index);
        KOS_TRY(sector);
        const SlotAddress previous = sector.Index(entry.Slot()).Previous();
        ReleaseSector(partition, std::move(sector));
        KOS_TRY(FreeIndexClusters(partition, entry));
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

Status CKFileSystemDataFlashV3::SurveyFile(CKPartition& partition, SlotAddress first, std::vector<uint8_t>& reached)
{
    for (SlotAddress entry = first; entry != kNoLink;) {
        KOS_TRY(MarkReached(partition, entry, SectorType::Index, reached));
        const HeldSector sector = ReadTyped(partition, entry, SectorType::Index);
        KOS_TRY(sector);
        const IndexEntry index = sector.Index(entry.Slot());
        for (unsigned cluster = 0; cluster < kClustersPerIndexEntry && index.GetCluster(cluster) != kNoLink; ++cluster)
            KOS_TRY(MarkReached(partition, index.GetCluster(cluster), SectorType::Data, reached));
        entry = index.Next();
    }
    return Status::Ok;
}

Result<std::vector<uint8_t>> CKFileSystemDataFlashV3::SurveyTree(CKPartition& partition)
{
    std::vector<uint8_t> reached(StateOf(partition).dataSectors);
    for (std::vector<SlotAddress> remaining{kRootAddress}; !remaining.empty();) {
        const SlotAddress address = remaining.back();
        remaining.pop_back();
        const HeldSector sector = ReadTyped(partition, address, SectorType::Directory);
        KOS_TRY(sector);
        const DirectoryEntry entry = sector.Entry(address.Slot());

        const bool isFile = entry.Kind() == EntryKind::File;
        if (isFile)
            KOS_TRY(SurveyFile(partition, entry.ChildLink(), reached));
        for (const SlotAddress link : {entry.SiblingLink(), isFile ? kNoLink : entry.ChildLink()}) {
            if (link == kNoLink)
                continue;
            KOS_TRY(MarkReached(partition, link, SectorType::Directory, reached));
            remaining.push_back(link);
        }
    }
    return reached;
}

// Leaves the chains and the used count to `RecountUsed`.
Status CKFileSystemDataFlashV3::ReleaseUnreachable(CKPartition& partition)
{
    // A damaged tree cannot show what is unreachable. Then space is lost rather than a file.
    const Result<std::vector<uint8_t>> reached = SurveyTree(partition);
    if (!reached)
        return IsDamage(reached.Error()) ? Status::Ok : reached.Error();

    for (const SectorType list : {SectorType::Index, SectorType::Data}) {
        KOS_TRY(ForEachListMember(partition, list, [&](HeldSector member, uint16_t logical) {
            const uint8_t inUse = (*reached)[logical];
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
