#include "filesystem/drivers/v2/CKPartitionCheckerV2.h"

#include "filesystem/drivers/v2/CKFileSystemDataFlashV2.h"

namespace KOS {

using Driver = CKFileSystemDataFlashV2;

CheckCode CKPartitionCheckerV2::CheckListsOnly(CKPartition* partition)
{
    if (const CheckCode identity = CheckIdentity(partition); identity != CheckCode::Consistent)
        return identity;
    SectorMap map(partition->SectorCount());
    ListCounts counts;
    return CheckLists(*partition, map, counts);
}

uint16_t CKPartitionCheckerV2::PrepareDataArea(CKPartition& partition)
{
    const uint16_t sectors = partition.SectorCount();
    return Driver::HasLayout(sectors) ? static_cast<uint16_t>(sectors - Driver::ReservedSectors(sectors)) : 0;
}

Result<uint16_t> CKPartitionCheckerV2::PhysicalOf(CKPartition& partition, uint16_t logical)
{
    return Driver::ReadMapEntry(partition, logical);
}

CheckCode CKPartitionCheckerV2::CheckSectors(CKPartition& partition, SectorMap& map)
{
    const CheckCode code = CheckControlSectors(partition, map);
    return code != CheckCode::Consistent ? code : CheckListsCoverAll(partition, map);
}

CheckCode CKPartitionCheckerV2::CheckControlPayload(CKPartition& partition, SectorMap& map, uint16_t sector,
                                                    const Sector& control)
{
    if (!map.Mark(sector, SectorType::Reserved))
        return CheckCode::ControlEntriesWrong;
    unsigned word = 0;
    for (; word < Driver::kMaxMapSectors && PayloadWords::Get(control, word) != PayloadWords::kUnused; ++word) {
        const uint16_t place = PayloadWords::Get(control, word);
        const HeldSector mapSector = Driver::ReadPhysical(partition, place);
        if (mapSector && !mapSector->header.HasRole(SectorRole::Map))
            return CheckCode::WrongTypeOrRole;
        if (!mapSector || !map.Mark(place, SectorType::Reserved))
            return CheckCode::ControlEntriesWrong;
    }
    return WordsUnused(control, word, PayloadWords::kCount) ? CheckCode::Consistent : CheckCode::ControlEntriesWrong;
}

} // namespace KOS
