/*
 * Reads the control state of a version 3 partition from the flash and holds the partition's lists,
 * obsolete chains and counters against it. CheckSectors runs the whole check and stops at the
 * first finding. Its order matters: LoadControlState sets the descriptor that later reads go by,
 * and the control and list checks get the sector map and counts that the last comparisons need.
 * Lookups and physical reads go through the driver's own functions.
 */
#include "filesystem/drivers/v3/CKPartitionCheckerV3.h"

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"
#include "filesystem/format/Sequence.h"

namespace KOS {
namespace {

using Driver = CKFileSystemDataFlashV3;

// The words that must be unused in an idle control sector.
constexpr unsigned kFirstUnusedWord = 64;
constexpr unsigned kEndOfUnusedWords = 122;

} // namespace

CheckCode CKPartitionCheckerV3::LoadControlState(CKPartition& partition)
{
    const V3Layout layout(partition);
    if (!layout.IsUsable())
        return CheckCode::NoPartition;
    if (!partition.IsMounted())
        partition.SetDataStorage(std::make_unique<Driver::State>(layout));
    const Result<Driver::ControlPlaces> places = Driver::FindControlSectors(partition);
    if (!places)
        return CheckCode::NoPartition;

    // An unreadable control sector is passed over; with both unreadable the descriptor keeps its
    // generation. A plain comparison would fail where the 16-bit count wraps: 0 comes right after
    // 0xFFFF.
    std::optional<uint16_t> newest;
    for (const uint16_t place : {places->lower, places->upper}) {
        const HeldSector control = Driver::ReadPhysical(partition, place);
        if (control && (!newest || CompareSequence16(control->header.Generation(), *newest) > 0))
            newest = control->header.Generation();
    }
    PartitionDescriptor& descriptor = partition.Descriptor();
    descriptor.upperControlSector = places->upper;
    descriptor.lowerControlSector = places->lower;
    descriptor.generation = newest.value_or(descriptor.generation);
    // Loading the snapshot would replace the lists that a mounted partition is working with.
    if (partition.IsMounted())
        return CheckCode::Consistent;

    // The current sector is picked from the partition alone, so its places and generation must be
    // in the descriptor by now.
    const HeldSector current = Driver::ReadPhysical(partition, Driver::CurrentControlSector(partition));
    if (!current)
        return CheckCode::ControlSectorUnreadable;
    if (current->header.Type() != SectorType::Reserved)
        return CheckCode::WrongTypeOrRole;
    // With another root address no link can be told from "none".
    return Driver::LoadSnapshot(partition, *current) == Status::Ok ? CheckCode::Consistent
                                                                   : CheckCode::DirectoryListBroken;
}

uint16_t CKPartitionCheckerV3::PrepareDataArea(CKPartition& partition)
{
    return LoadControlState(partition) == CheckCode::Consistent ? V3Layout(partition).DataSectors() : 0;
}

Result<uint16_t> CKPartitionCheckerV3::PhysicalOf(CKPartition& partition, uint16_t logical)
{
    const Result<Driver::MapEntry> entry = Driver::MapLookup(partition, logical);
    KOS_TRY(entry);
    return entry->physical;
}

CheckCode CKPartitionCheckerV3::CheckControlPayload(CKPartition& partition, SectorMap& map, uint16_t sector,
                                                    const Sector& control)
{
    // A removal still noted here is reported before anything else in the payload is looked at.
    if (SlotAddress(PayloadWords::Get(control, V3Control::kPendingRemoval)) != kNoLink)
        return CheckCode::RemovalPending;
    if (!WordsUnused(control, kFirstUnusedWord, kEndOfUnusedWords))
        return CheckCode::ControlEntriesWrong;
    return CKPartitionChecker::CheckControlPayload(partition, map, sector, control);
}

bool CKPartitionCheckerV3::IsObsoleteChainSound(CKPartition& partition, uint16_t head)
{
    // A head of 0, or one above the sector count, is an empty chain and counts as sound; a link
    // with such a value ends the chain. The guard turns a chain that runs in a circle into a
    // broken one.
    LoopGuard guard;
    for (uint16_t sector = head; sector != 0 && sector <= partition.SectorCount();) {
        const HeldSector member = ReadLogical(partition, sector);
        if (!member || member->header.Type() != SectorType::Obsolete || guard.Revisits(MakeSlotAddress(sector)))
            return false;
        sector = member->header.ObsoleteLink();
    }
    return true;
}

CheckCode CKPartitionCheckerV3::CheckObsoleteChains(CKPartition& partition, const Sector& control)
{
    // With several chains broken, the first in this table gives the code. The heads lie in another
    // order on the flash: directory, index, data.
    constexpr std::pair<unsigned, CheckCode> kChains[] = {
        {V3Control::kObsoleteHeads, CheckCode::DirectoryChainBroken},
        {V3Control::kObsoleteHeads + 2, CheckCode::DataChainBroken},
        {V3Control::kObsoleteHeads + 1, CheckCode::IndexChainBroken},
    };
    for (const auto& [word, broken] : kChains) {
        if (!IsObsoleteChainSound(partition, PayloadWords::Get(control, word)))
            return broken;
    }
    return CheckCode::Consistent;
}

CheckCode CKPartitionCheckerV3::CheckSectors(CKPartition& partition, SectorMap& map)
{
    ListCounts counts;
    CheckCode code = LoadControlState(partition);
    if (code == CheckCode::Consistent)
        code = CheckControlSectors(partition, map);
    if (code == CheckCode::Consistent)
        code = CheckLists(partition, map, counts);
    if (code != CheckCode::Consistent)
        return code;

    const HeldSector control = Driver::ReadPhysical(partition, Driver::CurrentControlSector(partition));
    if (!control)
        return CheckCode::ControlSectorUnreadable;
    if (code = CheckObsoleteChains(partition, *control); code != CheckCode::Consistent)
        return code;

    const V3Layout layout(partition);
    // The chain check gets no map, so members of obsolete chains must have been marked by the
    // checks before it.
    if (!map.AllMarkedBelow(layout.DataSectors()))
        return CheckCode::SectorOnNoList;
    if (PayloadWords::Get(*control, V3Control::kFreeCount) != counts.free)
        return CheckCode::FreeCountWrong;
    // Sectors behind the data area count as used too. With 8 sectors per page, 40 reserved and 100
    // on the used lists, the control sector must account for 148; the division drops any odd
    // slots.
    const unsigned used = layout.SectorsPerPage() + layout.ReservedSectors() + counts.used;
    return PayloadWords::Get(*control, V3Control::kUsedSlots) / kSlotsPerSector == used ? CheckCode::Consistent
                                                                                        : CheckCode::UsedCountWrong;
}

} // namespace KOS
