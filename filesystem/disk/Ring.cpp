// The ring of partition-table copies, as far as both layouts treat it alike.
#include "filesystem/disk/IKDOSDisk.h"

#include "filesystem/format/Sequence.h"

#include <algorithm>

namespace KOS {
namespace {

// The position of the first entry behind `count` present ones; `kRingEntries` when there is none.
unsigned PositionBehind(RingLayout layout, const Sector& copy, unsigned count)
{
    for (unsigned position = 0; position < kRingEntries; ++position) {
        if (RingEntries::IsPresent(layout, copy, position) && count-- == 0)
            return position;
    }
    return kRingEntries;
}

} // namespace

Status IKDOSDisk::EncodeTable(RingLayout layout, const PartitionTable& table, Sector& copy)
{
    copy = Sector{};
    copy.header.SetSequence(tableSequence_);
    copy.header.SetFormatWord(static_cast<uint16_t>(layout));
    for (unsigned position = 0; position < table.Count(); ++position)
        RingEntries::Set(layout, copy, position, table.At(position));
    return SetLastError(Status::Ok);
}

Status IKDOSDisk::DecodeTable(RingLayout layout, PartitionTable& table, const Sector& copy)
{
    table.Clear();
    for (unsigned position = 0; position < kRingEntries; ++position) {
        if (!RingEntries::IsPresent(layout, copy, position))
            continue;
        const std::optional<PartitionDescriptor> descriptor = RingEntries::Get(layout, copy, position);
        if (!descriptor)
            return SetLastError(Status::ChecksumMismatch);
        if (!table.Add(*descriptor))
            return SetLastError(Status::BadArgument);
    }
    return SetLastError(Status::Ok);
}

// A slot that cannot be read may hold the newest copy, so the search fails rather than settle for an older one.
Result<IKDOSDisk::RingCopy> IKDOSDisk::FindNewestCopy()
{
    WaitReady();
    Result<RingCopy> newest = Status::NotFound;
    heldPageRecord_.reset();
    for (RingCopy copy; copy.slot < kRingSlots; ++copy.slot) {
        if (SetLastError(ReadVerified(copy.slot, copy.sector)) == Status::ChecksumMismatch)
            continue;
        KOS_TRY(lastError_);
        if (IsHeldPageRecord(copy.sector) && IsLaterRecord(copy.sector, heldPageRecord_)) {
            heldPageRecord_ = copy.sector;
            heldPageRecordSlot_ = copy.slot;
        }
        if (copy.sector.header.Type() == SectorType::PartitionTable &&
            (!newest || CompareSequence16(newest->sector.header.Sequence(), copy.sector.header.Sequence()) < 0))
            newest = copy;
    }
    return newest;
}

bool IKDOSDisk::IsHeldPageRecord(const Sector& sector)
{
    return sector.header.Type() == SectorType::Reserved && sector.header.FormatWord() == kHeldPageMark;
}

bool IKDOSDisk::IsLaterRecord(const Sector& record, const std::optional<Sector>& than)
{
    if (!than)
        return true;
    const int bySequence = CompareSequence16(than->header.Sequence(), record.header.Sequence());
    return bySequence < 0 ||
           (bySequence == 0 && CompareSequence16(LoadBigEndian16(&than->payload[kRecordNumber]),
                                                 LoadBigEndian16(&record.payload[kRecordNumber])) < 0);
}

Result<Sector> IKDOSDisk::LoadNewestCopy()
{
    const Result<RingCopy> newest = FindNewestCopy();
    // What is known of the ring stays as it is when nothing was learnt.
    if (!newest && newest.Error() != Status::NotFound)
        return newest.Error();

    currentCopy_ = newest ? newest->slot : kRingSlots - 1;
    tableSequence_ = newest ? newest->sector.header.Sequence() : 0;
    newestCopy_ = newest ? std::optional(newest->slot) : std::nullopt;
    storeInDoubt_ = false;
    undecoded_ = {};
    KOS_TRY(newest);
    return newest->sector;
}

Status IKDOSDisk::AdoptCopy(RingLayout layout, PartitionTable& table, const Sector& copy)
{
    const Status decoded = DecodePartitionTable(table, copy);
    undecoded_.firstPosition = PositionBehind(layout, copy, table_.Count());
    undecoded_.payloadOffset = undecoded_.firstPosition * RingEntries::Size(layout);
    undecoded_.bytes.assign(copy.payload.begin() + undecoded_.payloadOffset,
                            copy.payload.begin() + kRingEntries * RingEntries::Size(layout));
    return decoded;
}

Sector IKDOSDisk::ComposeCopy(const PartitionTable& table)
{
    Sector copy;
    // Encoding only places the entries, which cannot fail.
    (void)EncodePartitionTable(table, copy);
    copy.header.SetSequence(static_cast<uint16_t>(tableSequence_ + 1));
    if (&table == &table_ && table.Count() <= undecoded_.firstPosition)
        std::ranges::copy(undecoded_.bytes, copy.payload.begin() + undecoded_.payloadOffset);
    return copy;
}

Result<bool> IKDOSDisk::IsStored(const Sector& copy)
{
    if (!newestCopy_ || storeInDoubt_)
        return false;
    Sector stored;
    const Status read = ReadVerified(*newestCopy_, stored);
    if (read == Status::DeviceLost)
        return read;
    return read == Status::Ok && stored.header.Type() == SectorType::PartitionTable && stored.payload == copy.payload;
}

Status IKDOSDisk::StoreCopy(uint8_t slot, Sector& copy)
{
    // The number is used up even by a write that fails, so that the next copy is newer than whatever arrived.
    tableSequence_ = copy.header.Sequence();
    StampChecksum(copy);
    ForgetSectors(slot, 1, Forget::All);
    storeInDoubt_ = true;
    KOS_TRY(WriteWithRetries(slot, copy));
    WaitReady();
    storeInDoubt_ = false;
    newestCopy_ = currentCopy_ = slot;
    return Status::Ok;
}

bool IKDOSDisk::HoldsNewestCopy(uint16_t page)
{
    return newestCopy_ && *newestCopy_ / SectorsPerPage() == page;
}

bool IKDOSDisk::ProbeRing(RingLayout layout)
{
    if (Storage() == nullptr || !Storage()->Open())
        return false;
    const Result<RingCopy> newest = FindNewestCopy();
    return Storage()->Close() && newest && RingLayout{newest->sector.header.FormatWord()} == layout;
}

} // namespace KOS
