// Taking and giving back whole sectors.
//
// While plenty of sectors are free, an emptied one stays linked in its list as an obsolete sector, on a chain of its
// list's. Copies and new sectors come only from the free list, so obsolete ones are made free before they are needed.

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

#include <algorithm>

namespace KOS {
namespace {

constexpr uint16_t kPlentyOfFreeSectors = 2560;

std::optional<SectorType> ListWithObsolete(const CKFileSystemDataFlashV3DataStorage& state)
{
    for (const SectorType list : {SectorType::Data, SectorType::Index, SectorType::Directory}) {
        if (state.ObsoleteHead(list) != 0)
            return list;
    }
    return std::nullopt;
}

} // namespace

bool CKFileSystemDataFlashV3::BelongsOnList(SectorType sector, SectorType list) const
{
    return sector == list || sector == SectorType::Obsolete;
}

Result<bool> CKFileSystemDataFlashV3::HeadHasRoom(CKPartition& partition, HeldSector& head, SectorType type)
{
    if (head->header.Type() != SectorType::Obsolete)
        return CKMappedFileSystem::HeadHasRoom(partition, head, type);
    // Only the top can leave its chain. It heads its list already, so it is simply taken into use again.
    const uint16_t top = StateOf(partition).ObsoleteHead(type);
    if (top == 0 || top != head.Cached().logicalSector)
        return false;
    PopObsolete(partition, head, type);
    InitSector(*head, type, kNoLink, false);
    CountUsedSectors(partition, 1);
    return true;
}

Result<uint16_t> CKFileSystemDataFlashV3::AllocateSector(CKPartition& partition, SectorType type)
{
    const Result<uint16_t> sector = TakeFreeHead(partition, WriteMode::Direct, type);
    KOS_TRY(sector);
    if (!StateOf(partition).TakeFreeSector())
        return Status::Inconsistent;
    KOS_TRY(MarkRelocated(partition, *sector));
    KOS_TRY(InsertInList(partition, WriteMode::CopyOnWrite, *sector, type, ListEnd::Head));
    CountUsedSectors(partition, 1);
    return sector;
}

Status CKFileSystemDataFlashV3::RetireSector(CKPartition& partition, uint16_t sector, SectorType type)
{
    State& state = StateOf(partition);
    if (state.freeCount > kPlentyOfFreeSectors) {
        KOS_TRY(MakeObsolete(partition, sector, type));
    } else {
        KOS_TRY(FreeSector(partition, sector, type));
        state.GiveFreeSector();
    }
    CountUsedSectors(partition, -1);
    return Status::Ok;
}

Status CKFileSystemDataFlashV3::MakeObsolete(CKPartition& partition, uint16_t sector, SectorType type)
{
    HeldSector held = ReadTyped(partition, MakeSlotAddress(sector), type);
    KOS_TRY(held);
    PushObsolete(partition, held, sector, type);
    return WriteLogicalSector(partition, std::move(held));
}

void CKFileSystemDataFlashV3::PushObsolete(CKPartition& partition, HeldSector& sector, uint16_t logical,
                                           SectorType list)
{
    State& state = StateOf(partition);
    InitSector(*sector, SectorType::Obsolete, kNoLink, false);
    ClearDamage(sector);
    sector->header.SetObsoleteLink(state.ObsoleteHead(list));
    state.SetObsoleteHead(list, logical);
}

void CKFileSystemDataFlashV3::PopObsolete(CKPartition& partition, const HeldSector& top, SectorType list)
{
    StateOf(partition).SetObsoleteHead(list, top->header.ObsoleteLink());
}

Status CKFileSystemDataFlashV3::FreeTopObsolete(CKPartition& partition, SectorType list)
{
    State& state = StateOf(partition);
    const uint16_t sector = state.ObsoleteHead(list);
    HeldSector top = ReadTyped(partition, MakeSlotAddress(sector), SectorType::Obsolete);
    KOS_TRY(top);
    PopObsolete(partition, top, list);
    ReleaseSector(partition, std::move(top));

    KOS_TRY(FreeSector(partition, sector, list));
    state.GiveFreeSector();
    return Status::Ok;
}

Status CKFileSystemDataFlashV3::ReclaimObsolete(CKPartition& partition, uint32_t freeWanted)
{
    const State& state = StateOf(partition);
    const auto nextList = [&] { return state.freeCount < freeWanted ? ListWithObsolete(state) : std::nullopt; };
    // A sound chain is shorter than the data area.
    for (int allowance = state.dataSectors; nextList();) {
        // Freeing a sector borrows up to four (itself, its neighbours, the free list's tail) and brings in one.
        const int batch = std::max((state.freeCount - 2) / 3, 1);
        if (allowance <= 0)
            return Status::Inconsistent;
        KOS_TRY(Attempt(partition, [&] {
            KOS_TRY(BeginTransaction(partition, kNoLink));
            for (int freed = 0; freed < batch && nextList(); ++freed, --allowance)
                KOS_TRY(FreeTopObsolete(partition, *nextList()));
            return EndTransaction(partition);
        }));
    }
    return Status::Ok;
}

} // namespace KOS
