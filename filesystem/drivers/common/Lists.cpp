// The typed sector lists, and the slots and clusters handed out from them.

#include "filesystem/drivers/common/CKFileSystemDataFlash.h"

#include <algorithm>
#include <bit>

namespace KOS {
namespace {

constexpr uint8_t kFull = 0xFF;
// Sector 0 doubles as "none" in the links, although it is itself a member of the directory list.
constexpr uint16_t kNoSector = kNoLink.Sector();

} // namespace

void CKFileSystemDataFlash::InitListSector(Sector& sector, SectorType type)
{
    InitSector(sector, type, kNoLink, true);
}

// An absent argument leaves that link alone, while kNoSector clears it. A sector out of reach
// counts as done, so that one such neighbour does not block changes to the rest of the list.
Status CKFileSystemDataFlash::SetSectorLinks(CKPartition& partition, WriteMode mode, uint16_t sector,
                                             std::optional<uint16_t> previous, std::optional<uint16_t> next)
{
    // The links lie outside what the checksum covers, and a damaged sector keeps its damage when written.
    HeldSector held = ReadLogicalSector(partition, sector);
    if (!held.HasBytes())
        return IsOutOfReach(partition, sector, held.Error()) ? Status::Ok : held.Error();
    if (previous)
        held->header.SetPrevLink(MakeSlotAddress(*previous));
    if (next)
        held->header.SetNextLink(MakeSlotAddress(*next));
    return WriteAs(partition, std::move(held), mode);
}

// The sector must not be in a list already. The links are written before the ends change, so a
// failure leaves the ends as they were. Putting 12 in front of a list from 5 to 9 sets the
// previous link of 5 to 12, then the next link of 12 to 5, and then makes 12 the head.
Status CKFileSystemDataFlash::InsertInList(CKPartition& partition, WriteMode mode, uint16_t sector, SectorType type,
                                           ListEnd end)
{
    ListEnds& ends = GetListEnds(partition.Descriptor(), type);
    const SlotAddress address = MakeSlotAddress(sector);
    if (IsListEmpty(ends, type)) {
        KOS_TRY(SetSectorLinks(partition, mode, sector, kNoSector, kNoSector));
        ends = {address, address};
    } else if (end == ListEnd::Head) {
        KOS_TRY(SetSectorLinks(partition, mode, ends.head.Sector(), sector, std::nullopt));
        KOS_TRY(SetSectorLinks(partition, mode, sector, kNoSector, ends.head.Sector()));
        ends.head = address;
    } else {
        KOS_TRY(SetSectorLinks(partition, mode, ends.tail.Sector(), std::nullopt, sector));
        KOS_TRY(SetSectorLinks(partition, mode, sector, ends.tail.Sector(), kNoSector));
        ends.tail = address;
    }
    return Status::Ok;
}

// Joins the two neighbours: taking 7 out of 4, 7, 9 leads 4 on to 9 and 9 back to 4. The links of
// the removed sector itself stay as they are until InsertInList sets them. A list's only member
// has no neighbours to write, and both ends become 0.
Status CKFileSystemDataFlash::UnlinkFromList(CKPartition& partition, WriteMode mode, uint16_t sector, SectorType type)
{
    HeldSector held = ReadLogicalSector(partition, sector);
    if (!held.HasBytes())
        return held.Error();
    // The ends say whether there is a neighbour. A link of 0 cannot: it may name sector 0, and the free list's head
    // keeps a stale previous link until its transaction ends.
    ListEnds& ends = GetListEnds(partition.Descriptor(), type);
    const ListEnds before = ends;
    const bool isHead = sector == ends.head.Sector();
    const bool isTail = sector == ends.tail.Sector();
    const uint16_t previous = isHead ? kNoSector : held->header.PrevLink().Sector();
    const uint16_t next = isTail ? kNoSector : held->header.NextLink().Sector();
    ReleaseSector(partition, std::move(held));

    // The ends change first, so that a copy made for a neighbour cannot take this sector off the free list.
    if (isHead)
        ends.head = MakeSlotAddress(next);
    if (isTail)
        ends.tail = MakeSlotAddress(previous);
    Status status = isHead ? Status::Ok : SetSectorLinks(partition, mode, previous, std::nullopt, next);
    if (status == Status::Ok && !isTail)
        status = SetSectorLinks(partition, mode, next, previous, std::nullopt);
    // The ends were changed ahead of the writes, so a failure has to put them back.
    if (status != Status::Ok)
        ends = before;
    return status;
}

Status CKFileSystemDataFlash::MoveInList(CKPartition& partition, uint16_t sector, SectorType type, ListEnd end)
{
    KOS_TRY(UnlinkFromList(partition, WriteMode::CopyOnWrite, sector, type));
    return InsertInList(partition, WriteMode::CopyOnWrite, sector, type, end);
}

// Past a member out of reach the list goes on where no walk from the head can follow, and so it is taken from its
// tail towards that member.
Result<SlotAddress> CKFileSystemDataFlash::FreeEndToTake(CKPartition& partition)
{
    const ListEnds free = partition.Descriptor().freeList;
    if (IsListEmpty(free, SectorType::Free))
        return Status::NoSpace;
    const HeldSector head = ReadTyped(partition, free.head, SectorType::Free);
    if (head.HasBytes())
        return free.head;
    if (!IsOutOfReach(partition, free.head.Sector(), head.Error()))
        return head.Error();
    // With a single member, or no tail, there is no other end to turn to.
    if (free.tail.Sector() == free.head.Sector() || free.tail.Sector() == kNoSector)
        return Status::NoSpace;
    const HeldSector tail = ReadTyped(partition, free.tail, SectorType::Free);
    if (!tail.HasBytes() && IsOutOfReach(partition, free.tail.Sector(), tail.Error()))
        return Status::NoSpace;
    // An error other than being out of reach is not reported here; TakeFreeHead meets it when it
    // reads the sector.
    return free.tail;
}

// Despite its name it may take the tail, as FreeEndToTake decides. The sector is read before it is
// unlinked, so that an unusable one is refused while the list is still whole. On return it has its
// new type but belongs to no list.
Result<uint16_t> CKFileSystemDataFlash::TakeFreeHead(CKPartition& partition, WriteMode unlinkMode, SectorType type)
{
    const Result<SlotAddress> end = FreeEndToTake(partition);
    KOS_TRY(end);
    KOS_TRY(ReadTyped(partition, *end, SectorType::Free));
    KOS_TRY(UnlinkFromList(partition, unlinkMode, end->Sector(), SectorType::Free));

    HeldSector sector = ReadTyped(partition, *end, SectorType::Free);
    KOS_TRY(sector);
    InitListSector(*sector, type);
    KOS_TRY(MarkSectorDirty(partition, std::move(sector)));
    return end->Sector();
}

Status CKFileSystemDataFlash::FreeSector(CKPartition& partition, uint16_t sector, SectorType type)
{
    if (sector == kRootAddress.Sector())
        return Status::Busy;
    KOS_TRY(UnlinkFromList(partition, WriteMode::CopyOnWrite, sector, type));

    HeldSector held = ReadLogicalSector(partition, sector);
    KOS_TRY(held);
    // A sector that is already free must not be freed again.
    if (held->header.Type() == SectorType::Free)
        return Status::Inconsistent;
    InitListSector(*held, SectorType::Free);
    KOS_TRY(WriteLogicalSector(partition, std::move(held)));
    // Freed sectors join the tail while TakeFreeHead normally takes from the head, so a sector
    // just freed is the last in line to be used again.
    return InsertInList(partition, WriteMode::CopyOnWrite, sector, SectorType::Free, ListEnd::Tail);
}

void CKFileSystemDataFlash::CountUsedSlots(CKPartition& partition, int slots)
{
    uint16_t& used = partition.Descriptor().usedSlots;
    // A negative count gives slots back: 10 with -8 becomes 2. The sum is not checked against 0 or
    // the range of 16 bits.
    used = static_cast<uint16_t>(used + slots);
}

void CKFileSystemDataFlash::CountUsedSectors(CKPartition& partition, int sectors)
{
    CountUsedSlots(partition, sectors * int{kSlotsPerSector});
}

// Gives the bitmap bits of the record or cluster at the address. With clusters of two slots, slot
// 2 gives 3 << 2, which is 0x0C, and slot 3 is refused because no cluster starts there. The root's
// own slot is refused as well.
Result<uint8_t> CKFileSystemDataFlash::SlotBits(const CKPartition& partition, SlotAddress address, SectorType type)
{
    const uint32_t size = type == SectorType::Data ? partition.Descriptor().ClusterSize() : kSlotSize;
    if (address == kRootAddress || address.Slot() % SlotsPerCluster(size) != 0)
        return Status::Inconsistent;
    return static_cast<uint8_t>(ClusterSlotMask(size) << address.Slot());
}

Result<bool> CKFileSystemDataFlash::HeadHasRoom(CKPartition& /*partition*/, HeldSector& head, SectorType type)
{
    if (head->header.Type() != type)
        return Status::Inconsistent;
    return head->header.Bitmap() != kFull;
}

bool CKFileSystemDataFlash::LooksFree(Sector& sector, SectorType /*type*/, unsigned slot) const
{
    return std::ranges::all_of(SlotArray::Slot(sector, slot), [](uint8_t byte) { return byte == 0; });
}

std::optional<unsigned> CKFileSystemDataFlash::FindFreeSlot(Sector& head, SectorType type) const
{
    const uint8_t bitmap = head.header.Bitmap();
    if (type != SectorType::Directory && type != SectorType::Index)
        return std::countr_one(bitmap);
    for (unsigned slot = 0; slot < kSlotsPerSector; ++slot) {
        // A clear bit alone is not enough for a record; its bytes have to look unused too. If no
        // slot passes, AllocateSlot adds a sector even though the bitmap shows room.
        if ((bitmap >> slot & 1) == 0 && LooksFree(head, type, slot))
            return slot;
    }
    return std::nullopt;
}

// The sector passed in must be the head of its list, because the address is made from the head in
// the descriptor.
Result<SlotAddress> CKFileSystemDataFlash::TakeSlot(CKPartition& partition, HeldSector head, SectorType type,
                                                    unsigned slot)
{
    const PartitionDescriptor& descriptor = partition.Descriptor();
    const uint16_t sector = GetListEnds(partition.Descriptor(), type).head.Sector();
    const SlotAddress address = MakeSlotAddress(sector, slot);
    const Result<uint8_t> bits = SlotBits(partition, address, type);
    KOS_TRY(bits);

    const unsigned bitmap = head->header.Bitmap() | *bits;
    head->header.SetBitmap(bitmap);
    const uint32_t cleared = type == SectorType::Data ? BytesClearedInNewCluster(descriptor.ClusterSize()) : kSlotSize;
    std::fill_n(&head->payload[address.Slot() * kSlotSize], cleared, 0);
    KOS_TRY(WriteLogicalSector(partition, std::move(head)));
    // Only after the sector has been written is it moved, since the move reads it again to change
    // its links.
    if (bitmap == kFull)
        KOS_TRY(MoveInList(partition, sector, type, ListEnd::Tail));
    return address;
}

// Only the head of a list is looked at: a sector that fills up goes to the tail, and a full one that loses a slot
// comes back to the head. A damaged head, or one out of reach, is left aside as if it were full: a new sector goes in
// front of it.
Result<SlotAddress> CKFileSystemDataFlash::AllocateSlot(CKPartition& partition, SectorType type)
{
    Require(type != SectorType::Free);
    if (const ListEnds ends = GetListEnds(partition.Descriptor(), type); !IsListEmpty(ends, type)) {
        HeldSector head = ReadLogicalSector(partition, ends.head.Sector());
        // Damage and being out of reach are the two errors that lead to a new sector. Any other
        // one ends the allocation.
        if (head.Error() != Status::ChecksumMismatch && !IsOutOfReach(partition, ends.head.Sector(), head.Error()))
            KOS_TRY(head);
        const Result<bool> hasRoom = head ? HeadHasRoom(partition, head, type) : Result<bool>(false);
        KOS_TRY(hasRoom);
        const std::optional<unsigned> slot = *hasRoom ? FindFreeSlot(*head, type) : std::nullopt;
        if (slot)
            return TakeSlot(partition, std::move(head), type, *slot);
    }

    const Result<uint16_t> added = AllocateSector(partition, type);
    KOS_TRY(added);
    const SlotAddress address = MakeSlotAddress(*added);
    HeldSector sector = ReadTyped(partition, address, type);
    KOS_TRY(sector);
    // Slot 0 is the start of a cluster whatever the cluster size, and the added sector is not the
    // root's, so the result is used without a check.
    sector->header.SetBitmap(*SlotBits(partition, address, type));
    KOS_TRY(WriteLogicalSector(partition, std::move(sector)));
    return address;
}

Status CKFileSystemDataFlash::FreeSlot(CKPartition& partition, SlotAddress address, SectorType type)
{
    if (address == kRootAddress)
        return Status::Busy;
    const Result<uint8_t> bits = SlotBits(partition, address, type);
    KOS_TRY(bits);
    HeldSector sector = ReadTyped(partition, address, type);
    KOS_TRY(sector);

    // The old bitmap is kept to tell afterwards whether the sector was full.
    const uint8_t before = sector->header.Bitmap();
    const unsigned after = before & ~*bits;
    sector->header.SetBitmap(after);
    // Records are cleared because FindFreeSlot looks at their bytes. Data stays until TakeSlot
    // hands the cluster out again.
    if (type != SectorType::Data)
        ClearRecord(*sector, type, address.Slot());
    KOS_TRY(WriteLogicalSector(partition, std::move(sector)));

    // The root's sector stays whatever its bitmap says.
    if (after == 0 && address.Sector() != kRootAddress.Sector())
        return RetireSector(partition, address.Sector(), type);
    // A full sector stands aside at the tail, and its first free slot brings it back to the head,
    // where AllocateSlot looks. Freeing bits 0x0C turns 0xFF into 0xF3 and moves it; freeing more
    // from 0xF3 leaves it where it is.
    return before == kFull ? MoveInList(partition, address.Sector(), type, ListEnd::Head) : Status::Ok;
}

} // namespace KOS
