#include "filesystem/drivers/common/CKPartitionChecker.h"

#include "filesystem/drivers/common/CKMappedFileSystem.h"

#include <algorithm>
#include <utility>

namespace KOS {

bool CKPartitionChecker::SectorMap::Mark(uint16_t sector, SectorType type)
{
    return sector < letters_.size() && std::exchange(letters_[sector], TypeToLetter(type)) == 0;
}

bool CKPartitionChecker::SectorMap::AllMarkedBelow(uint16_t end) const
{
    return std::count(letters_.begin(), letters_.begin() + end, 0) == 0;
}

CheckCode CKPartitionChecker::CheckIdentity(const CKPartition* partition) const
{
    if (partition == nullptr)
        return CheckCode::NoPartition;
    return partition->Descriptor().typeId == typeId_ ? CheckCode::Consistent : CheckCode::WrongFileSystem;
}

CheckCode CKPartitionChecker::Check(CKPartition* partition)
{
    if (const CheckCode identity = CheckIdentity(partition); identity != CheckCode::Consistent)
        return identity;
    SectorMap map(partition->SectorCount());
    return CheckSectors(*partition, map);
}

bool CKPartitionChecker::IsValid(CKPartition& partition)
{
    if (CheckIdentity(&partition) != CheckCode::Consistent)
        return false;
    const uint16_t sectors = PrepareDataArea(partition);
    for (uint16_t logical = 0; logical < sectors; ++logical) {
        if (!ReadLogical(partition, logical))
            return false;
    }
    return Check(&partition) == CheckCode::Consistent;
}

HeldSector CKPartitionChecker::ReadLogical(CKPartition& partition, uint16_t logical)
{
    const Result<uint16_t> physical = PhysicalOf(partition, logical);
    KOS_TRY(physical);
    return CKFileSystemDataFlash::ReadPhysical(partition, *physical);
}

Status CKPartitionChecker::CheckList(CKPartition& partition, SectorMap& map, SectorType type, ListCounts& counts)
{
    const ListEnds ends = GetListEnds(partition.Descriptor(), type);
    if (std::max(ends.head.Sector(), ends.tail.Sector()) >= partition.SectorCount())
        return Status::Inconsistent;

    return WalkList(ends, type, [&](SlotAddress address, SlotAddress previous) -> Result<SlotAddress> {
        const HeldSector sector = ReadLogical(partition, address.Sector());
        KOS_TRY(sector);
        const SectorHeader& header = sector->header;
        const bool obsolete = AllowsObsolete() && header.Type() == SectorType::Obsolete;
        const bool endsRight = address.Sector() != ends.tail.Sector() || header.NextLink() == kNoLink;
        if (!map.Mark(static_cast<uint16_t>(sector.Cached().sector - partition.FirstSector()), type) ||
            (header.Type() != type && !obsolete) || header.PrevLink() != previous || !endsRight)
            return Status::Inconsistent;

        if (type == SectorType::Free)
            ++counts.free;
        else if (!obsolete)
            ++counts.used;
        return header.NextLink();
    });
}

CheckCode CKPartitionChecker::CheckLists(CKPartition& partition, SectorMap& map, ListCounts& counts)
{
    constexpr std::pair<SectorType, CheckCode> kLists[] = {
        {SectorType::Free, CheckCode::FreeListBroken},
        {SectorType::Directory, CheckCode::DirectoryListBroken},
        {SectorType::Data, CheckCode::DataListBroken},
        {SectorType::Index, CheckCode::IndexListBroken},
    };
    for (const auto& [type, broken] : kLists) {
        if (CheckList(partition, map, type, counts) != Status::Ok)
            return broken;
    }
    return CheckCode::Consistent;
}

CheckCode CKPartitionChecker::CheckControlSectors(CKPartition& partition, SectorMap& map)
{
    const auto [current, other] = CKMappedFileSystem::GetControlSectors(partition);
    if (const CheckCode code = CheckControlSector(partition, map, current, true); code != CheckCode::Consistent)
        return code;
    return CheckControlSector(partition, map, other, false) == CheckCode::Consistent
               ? CheckCode::Consistent
               : CheckCode::OtherControlSectorWrong;
}

CheckCode CKPartitionChecker::CheckControlSector(CKPartition& partition, SectorMap& map, uint16_t sector,
                                                 bool isCurrent)
{
    const HeldSector control = CKFileSystemDataFlash::ReadPhysical(partition, sector);
    if (!control)
        return CheckCode::ControlSectorUnreadable;
    const SectorHeader& header = control->header;
    if (!header.HasRole(SectorRole::Control))
        return CheckCode::WrongTypeOrRole;
    if (CKMappedFileSystem::HasCurrentParity(partition, header) != isCurrent)
        return CheckCode::WrongParity;
    if (header.State() != kControlIdle)
        return header.State() == kControlOpen ? CheckCode::UpdateOpen : CheckCode::CommitUnfinished;
    return CheckControlPayload(partition, map, sector, *control);
}

CheckCode CKPartitionChecker::CheckControlPayload(CKPartition& /*partition*/, SectorMap& map, uint16_t sector,
                                                  const Sector& /*control*/)
{
    return map.Mark(sector, SectorType::Reserved) ? CheckCode::Consistent : CheckCode::ControlEntriesWrong;
}

bool CKPartitionChecker::WordsUnused(const Sector& sector, unsigned first, unsigned end)
{
    for (unsigned word = first; word < end; ++word) {
        if (PayloadWords::Get(sector, word) != PayloadWords::kUnused)
            return false;
    }
    return true;
}

CheckCode CKListEndsChecker::CheckListsCoverAll(CKPartition& partition, SectorMap& map)
{
    ListCounts counts;
    if (const CheckCode code = CheckLists(partition, map, counts); code != CheckCode::Consistent)
        return code;
    return map.AllMarkedBelow(partition.SectorCount()) ? CheckCode::Consistent : CheckCode::SectorOnNoList;
}

} // namespace KOS
