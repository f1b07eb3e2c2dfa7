// Sectors behind a map, the frame of a transaction, and the free list as copy-on-write uses it.

#include "Src/Functions/BitSet.h"
#include "filesystem/drivers/common/CKMappedFileSystem.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace KOS {
namespace {

// One page of the flash, read whole, changed sector by sector and programmed whole. What it read goes with the program,
// for the backup of the page, so that the disk need not read the page again.
class FlashPage {
public:
    explicit FlashPage(IKDOSDisk& disk) : disk_(disk), bytes_(disk.PageSize()), present_(disk.PageSize()) {}

    Status Read(uint16_t page)
    {
        Start(page);
        const Status read = disk_.ReadSector(page, present_.data(), static_cast<uint16_t>(present_.size()));
        disk_.WaitReady();
        bytes_ = present_;
        known_ = read == Status::Ok;
        return read;
    }

    // A page whose every sector is set anew: what it holds now is not needed, so it is not read.
    void Start(uint16_t page)
    {
        page_ = page;
        changed_ = 0;
        known_ = false;
        asWritten_ = false;
    }

    // A page whose every sector is set anew, saved to the backup as the write leaves it rather than as it is, so that
    // it is not read. Only for a page that nothing needs back as it was.
    void StartAsWritten(uint16_t page)
    {
        Start(page);
        asWritten_ = true;
    }

    // A page whose present bytes the caller holds, so that it is not read.
    void Know(uint16_t page, std::span<const uint8_t> present)
    {
        Start(page);
        Require(present.size() == present_.size());
        std::ranges::copy(present, present_.begin());
        bytes_ = present_;
        known_ = true;
    }

    // `sector` lies in the page.
    void Set(unsigned sector, const Sector& bytes)
    {
        const unsigned position = sector % disk_.SectorsPerPage();
        uint8_t* present = bytes_.data() + position * kSectorSize;
        if (known_ && std::equal(bytes.Bytes(), bytes.Bytes() + kSectorSize, present))
            return;
        std::copy_n(bytes.Bytes(), kSectorSize, present);
        changed_ |= 1U << position;
    }

    // One program, after one backup of the page, also where every sector of it was set anew: while a change is shown,
    // the meter's own mount puts the backup page over a page that a cut tore, whichever page it holds.
    Status Write()
    {
        programmed_ = false;
        if (changed_ == 0)
            return Status::Ok;
        const unsigned perPage = disk_.SectorsPerPage();
        const Status written =
            known_ || asWritten_
                ? disk_.WriteWholePage(page_, bytes_, known_ ? std::span<const uint8_t>(present_) : bytes_)
                : disk_.WriteSector(page_, bytes_.data(), static_cast<uint16_t>(bytes_.size()));
        disk_.WaitReady();
        // Past the cache, which must not go on holding what the flash held before.
        for (unsigned sector = page_ * perPage; disk_.Cache() != nullptr && sector < (page_ + 1U) * perPage; ++sector) {
            if (CachedSector* entry = disk_.Cache()->TakeSector(disk_.Letter(), static_cast<uint16_t>(sector))) {
                entry->Invalidate();
                disk_.Cache()->Put(entry);
            }
        }
        changed_ = 0;
        programmed_ = written == Status::Ok;
        if (written == Status::Ok)
            present_ = bytes_;
        known_ = known_ && written == Status::Ok;
        return written;
    }

    // What the last `Write` programmed, which the flash now holds; empty when it programmed nothing.
    std::span<const uint8_t> Programmed() const { return programmed_ ? std::span(bytes_) : std::span<const uint8_t>(); }
    uint16_t Page() const { return page_; }

private:
    IKDOSDisk& disk_;
    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> present_; // What the flash holds, while `known_`.
    uint16_t page_ = 0;
    unsigned changed_ = 0; // A bit for each position set to other bytes.
    bool known_ = false;   // Whether `present_` is what the flash holds.
    bool asWritten_ = false;
    bool programmed_ = false;
};

// The flags belong to the partition, not to its transactions.
void RestoreDescriptor(PartitionDescriptor& descriptor, const PartitionDescriptor& committed)
{
    const uint16_t flags = descriptor.flags;
    descriptor = committed;
    descriptor.flags = flags;
}

} // namespace

CKMappedDataStorage& CKMappedFileSystem::MappedState(const CKPartition& partition)
{
    Require(partition.DataStorage() != nullptr);
    return static_cast<CKMappedDataStorage&>(*partition.DataStorage());
}

auto CKMappedFileSystem::GetControlSectors(const CKPartition& partition) -> ControlSectors
{
    const PartitionDescriptor& descriptor = partition.Descriptor();
    if ((descriptor.generation & 1) != 0)
        return {descriptor.lowerControlSector, descriptor.upperControlSector};
    return {descriptor.upperControlSector, descriptor.lowerControlSector};
}

uint16_t CKMappedFileSystem::PhysicalSectorOf(const CKPartition& partition, const HeldSector& sector)
{
    return static_cast<uint16_t>(sector.Cached().sector - partition.FirstSector());
}

void CKMappedFileSystem::Retarget(const CKPartition& partition, HeldSector& sector, uint16_t physical)
{
    sector.Cached().sector = static_cast<uint16_t>(partition.FirstSector() + physical);
}

HeldSector CKMappedFileSystem::ReadReserved(CKPartition& partition, uint16_t sector, SectorRole role)
{
    HeldSector held = ReadPhysical(partition, sector);
    KOS_TRY(held);
    if (!held->header.HasRole(role))
        return Status::Inconsistent;
    return held;
}

bool CKMappedFileSystem::IsControlState(CKPartition& partition, uint8_t state)
{
    if (state > kControlOpen) {
        (void)SetLastError(Status::BadArgument);
        return false;
    }
    const HeldSector control = ReadReserved(partition, CurrentControlSector(partition), SectorRole::Control);
    (void)SetLastError(control.Error());
    return control ? control->header.State() == state : control.Error() != Status::Inconsistent;
}

Status CKMappedFileSystem::ClearUnusedControlWords(CKPartition& partition, unsigned end)
{
    const uint16_t place = CurrentControlSector(partition);
    HeldSector held = ReadPhysical(partition, place);
    KOS_TRY(held);
    Sector control = *held;
    ReleaseSector(partition, std::move(held));
    for (unsigned word = kMaxMapSectors; word < end; ++word)
        PayloadWords::Set(control, word, PayloadWords::kUnused);
    return WritePhysical(partition, place, control, Rewrite::IfChanged);
}

void CKMappedFileSystem::FillIdentityMap(Sector& sector, unsigned mapIndex, unsigned dataSectors)
{
    for (unsigned entry = 0; entry < kEntriesPerMapSector; ++entry) {
        const unsigned logical = mapIndex * kEntriesPerMapSector + entry;
        PayloadWords::Set(sector, entry, logical < dataSectors ? logical : PayloadWords::kUnused);
    }
}

// What the cache holds comes first, as for any read; then a page that the search kept, whose sectors it saw sound.
HeldSector CKMappedFileSystem::ReadSeenOrPhysical(CKPartition& partition, uint16_t sector)
{
    IKDOSDisk& disk = partition.Disk();
    const unsigned perPage = disk.SectorsPerPage();
    const uint32_t place = partition.FirstSector() + sector;
    // Outside a recovery nothing is kept, and a read is a read.
    if (MappedState(partition).seenPages.pages.empty() || sector >= partition.SectorCount() || disk.Cache() == nullptr)
        return ReadPhysical(partition, sector);
    if (CachedSector* cached = disk.Cache()->TakeSector(disk.Letter(), static_cast<uint16_t>(place))) {
        disk.Cache()->Put(cached);
        return ReadPhysical(partition, sector);
    }
    const std::span<const uint8_t> page = SeenPageBytes(partition, static_cast<uint16_t>(place / perPage));
    if (page.empty())
        return ReadPhysical(partition, sector);
    HeldSector held = NewPhysical(partition, sector);
    if (!held.HasBytes())
        return held;
    *held = SectorOfPage(page, place % perPage);
    held.SetReadOutcome(Status::Ok);
    (void)disk.SetLastError(Status::Ok);
    (void)partition.SetLastError(Status::Ok);
    return held;
}

HeldSector CKMappedFileSystem::ReadLogicalSector(CKPartition& partition, uint16_t sector)
{
    const Result<uint16_t> physical = PhysicalOf(partition, sector);
    KOS_TRY(physical);
    HeldSector held = ReadSeenOrPhysical(partition, *physical);
    if (!held.HasBytes())
        return held;
    held.Cached().logicalSector = sector;
    // The payload of a free or obsolete sector holds nothing, so damage there costs nothing.
    const SectorType type = held->header.Type();
    if (held.Error() == Status::ChecksumMismatch && (type == SectorType::Free || type == SectorType::Obsolete))
        ClearDamage(held);
    return held;
}

Status CKMappedFileSystem::CheckRoom(const CKPartition& partition, uint32_t sectors)
{
    return partition.FreeSectors() < sectors ? Status::NoSpace : Status::Ok;
}

Status CKMappedFileSystem::CheckRoomForEntry(CKPartition& partition)
{
    return CheckRoom(partition, SectorsNeeded(MappedState(partition).reservedSectors, 0));
}

Status CKMappedFileSystem::Attempt(CKPartition& partition, const Steps& transaction)
{
    using Stage = CKMappedDataStorage::Stage;
    KOS_TRY(Settle(partition));
    CKMappedDataStorage& state = MappedState(partition);
    state.committed = partition.Descriptor();
    state.unsettled = true;
    state.stage = Stage::Unwritten;
    const Status status = transaction();
    if (status == Status::Ok) {
        state.unsettled = false;
        return status;
    }

    RestoreDescriptor(partition.Descriptor(), state.committed);
    if (state.stage == Stage::Unwritten) {
        state.unsettled = false;
        return status;
    }
    // Without a device the next operation, or the next mount, settles the partition.
    if (status == Status::DeviceLost)
        return status;
    const bool commitBegun = state.stage != Stage::Open;
    const Status settled = Settle(partition);
    if (settled == Status::DeviceLost)
        return settled;
    // Like 14, a failed transfer's 1 leaves open whether the change was made. Any other answer says that it was not.
    if (status == Status::Busy || !commitBegun || state.stage == Stage::Undone)
        return status;
    if (state.stage == Stage::Made && settled == Status::Ok)
        return Status::Ok;
    // The flash may hold the change, and the next mount decides.
    return settled == Status::Busy ? Status::Busy : Status::DeviceLost;
}

Status CKMappedFileSystem::Settle(CKPartition& partition)
{
    CKMappedDataStorage& state = MappedState(partition);
    if (!state.unsettled)
        return Status::Ok;

    // An eviction could have written any dirty sector of the dead transaction, so writing them all is as safe, and it
    // completes one that a failed transfer left half written. After that only the flash counts.
    IKDOSDisk& disk = partition.Disk();
    KOS_TRY(disk.Flush());
    disk.DropCachedSectors();
    if (const Status recovery = RecoverFromFailure(partition); recovery != Status::Ok) {
        RestoreDescriptor(partition.Descriptor(), state.committed);
        return recovery;
    }
    KOS_TRY(RefreshOpenObjects(partition));
    state.unsettled = false;
    return Status::Ok;
}

auto CKMappedFileSystem::PopFreeSector(CKPartition& partition) -> Result<FreeSectorPlace>
{
    const Result<SlotAddress> end = FreeEndToTake(partition);
    KOS_TRY(end);
    const HeldSector taken = ReadTyped(partition, *end, SectorType::Free);
    KOS_TRY(taken);
    const FreeSectorPlace place{end->Sector(), PhysicalSectorOf(partition, taken)};
    ListEnds& free = partition.Descriptor().freeList;
    if (*end == free.head)
        free.head = taken->header.NextLink();
    else
        free.tail = taken->header.PrevLink();
    return place;
}

Status CKMappedFileSystem::RepairFreeHead(CKPartition& partition)
{
    const Result<SlotAddress> end = FreeEndToTake(partition);
    // A head out of reach keeps its links; the sectors were taken from the tail.
    if (end.Error() == Status::NoSpace || (end && *end != partition.Descriptor().freeList.head))
        return Status::Ok;
    KOS_TRY(end);
    HeldSector head = ReadTyped(partition, *end, SectorType::Free);
    KOS_TRY(head);
    head->header.SetPrevLink(kNoLink);
    return MarkSectorDirty(partition, std::move(head));
}

Status CKMappedFileSystem::AppendToFreeList(CKPartition& partition, HeldSector sector, uint16_t logical)
{
    if (!sector.HasBytes())
        return sector.Error();
    // What it held was copied elsewhere, so its damage, if any, goes with it.
    ClearDamage(sector);
    InitListSector(*sector, SectorType::Free);
    KOS_TRY(MarkSectorDirty(partition, std::move(sector)));
    return InsertInList(partition, WriteMode::Direct, logical, SectorType::Free, ListEnd::Tail);
}

std::optional<SectorHeader> CKMappedFileSystem::SeenHeaderOf(CKPartition& partition, uint16_t logical)
{
    const Result<uint16_t> physical = PhysicalOf(partition, logical);
    if (!physical || *physical >= partition.SectorCount())
        return std::nullopt;
    IKDOSDisk& disk = partition.Disk();
    const auto place = static_cast<uint16_t>(partition.FirstSector() + *physical);
    const std::optional<IKDOSDisk::SeenSector> seen = disk.Seen(place);
    if (!seen || (seen->marks & kSeenSound) == 0)
        return std::nullopt;
    SectorHeader header{};
    std::ranges::copy(seen->head, header.bytes.begin());
    return header;
}

namespace {

// What the pages kept for a recovery hold at most, about what the rest of it holds; the search leaves room for the
// pages that the recovery reads and writes.
constexpr size_t kMostKeptBytes = size_t{288} * 1024;
constexpr size_t kMostBytesKeptBySearch = size_t{224} * 1024;

// Keeps the page, or replaces what was kept of it.
void StorePage(CKMappedDataStorage::SeenPages& kept, uint16_t page, std::span<const uint8_t> bytes)
{
    std::vector<uint8_t>& stored = kept.pages[page];
    kept.bytes += stored.empty() ? bytes.size() : 0;
    stored.assign(bytes.begin(), bytes.end());
}

} // namespace

void CKMappedFileSystem::KeepSeenPage(CKPartition& partition, uint16_t page, std::span<const uint8_t> bytes)
{
    CKMappedDataStorage::SeenPages& kept = MappedState(partition).seenPages;
    IKDOSDisk& disk = partition.Disk();
    const unsigned perPage = disk.SectorsPerPage();
    if (bytes.size() != disk.PageSize() || kept.bytes + bytes.size() > kMostBytesKeptBySearch)
        return;
    bool changes = false;
    bool allFree = true;
    for (unsigned position = 0; position < perPage; ++position) {
        const std::optional<IKDOSDisk::SeenSector> seen = disk.Seen(static_cast<uint16_t>(page * perPage + position));
        if (!seen || (seen->marks & kSeenSound) == 0)
            return;
        const auto type = static_cast<SectorType>(seen->head[1] & 7);
        changes = changes || type == SectorType::Free || type == SectorType::Obsolete || type == SectorType::Index ||
                  type == SectorType::Directory;
        allFree = allFree && (seen->marks & kSeenFreeAsRebuilt) != 0;
    }
    if (!changes || allFree)
        return;
    StorePage(kept, page, bytes);
}

std::optional<Sector> CKMappedFileSystem::ReadSeenPageOf(CKPartition& partition, uint16_t sector)
{
    IKDOSDisk& disk = partition.Disk();
    const unsigned perPage = disk.SectorsPerPage();
    const uint32_t place = partition.FirstSector() + sector;
    const auto page = static_cast<uint16_t>(place / perPage);
    if (sector >= partition.SectorCount())
        return std::nullopt;
    if (const std::span<const uint8_t> kept = SeenPageBytes(partition, page); !kept.empty())
        return SectorOfPage(kept, place % perPage);
    CKMappedDataStorage::SeenPages& kept = MappedState(partition).seenPages;
    if (kept.bytes + disk.PageSize() > kMostKeptBytes)
        return std::nullopt;
    // Only a page that the flash still holds as the search saw it sound: what is kept counts only while so.
    for (unsigned position = 0; position < perPage; ++position) {
        const std::optional<IKDOSDisk::SeenSector> seen = disk.Seen(static_cast<uint16_t>(page * perPage + position));
        if (!seen || (seen->marks & kSeenSound) == 0)
            return std::nullopt;
    }
    std::vector<uint8_t> bytes(disk.PageSize());
    const Status read = disk.ReadSector(page, bytes.data(), static_cast<uint16_t>(bytes.size()));
    disk.WaitReady();
    if (read != Status::Ok)
        return std::nullopt;
    // A transfer that garbled the page must not be taken for what the flash holds.
    for (unsigned position = 0; position < perPage; ++position) {
        const Sector each = SectorOfPage(bytes, position);
        const std::optional<IKDOSDisk::SeenSector> seen = disk.Seen(static_cast<uint16_t>(page * perPage + position));
        if (disk.VerifyChecksum(each) != Status::Ok || !std::equal(seen->head.begin(), seen->head.end(), each.Bytes()))
            return std::nullopt;
    }
    StorePage(kept, page, bytes);
    return SectorOfPage(bytes, place % perPage);
}

void CKMappedFileSystem::NoteWrittenPage(CKPartition& partition, uint16_t page, std::span<const uint8_t> bytes)
{
    CKMappedDataStorage::SeenPages& kept = MappedState(partition).seenPages;
    const bool isKept = kept.pages.contains(page);
    IKDOSDisk& disk = partition.Disk();
    const unsigned perPage = disk.SectorsPerPage();
    // Only pages of the data area have seen notes, and only while the disk keeps what the search saw.
    if (!disk.IsSeeing() || (!isKept && kept.bytes + bytes.size() > kMostKeptBytes) ||
        (page + 1U) * perPage > partition.FirstSector() + MappedState(partition).dataSectors ||
        page * perPage < partition.FirstSector())
        return;
    for (unsigned position = 0; position < perPage; ++position) {
        if (disk.VerifyChecksum(SectorOfPage(bytes, position)) != Status::Ok)
            return;
    }
    for (unsigned position = 0; position < perPage; ++position) {
        const Sector each = SectorOfPage(bytes, position);
        disk.NoteSeen(static_cast<uint16_t>(page * perPage + position), each, SeenMarks(disk, each));
    }
    StorePage(kept, page, bytes);
}

std::span<const uint8_t> CKMappedFileSystem::SeenPageBytes(CKPartition& partition, uint16_t page)
{
    const CKMappedDataStorage::SeenPages& kept = MappedState(partition).seenPages;
    const auto found = kept.pages.find(page);
    if (found == kept.pages.end())
        return {};
    IKDOSDisk& disk = partition.Disk();
    const unsigned perPage = disk.SectorsPerPage();
    for (unsigned position = 0; position < perPage; ++position) {
        if (!disk.Seen(static_cast<uint16_t>(page * perPage + position)))
            return {};
    }
    return found->second;
}

void CKMappedFileSystem::ForgetSeenPages(const CKPartition& partition)
{
    CKMappedDataStorage::SeenPages& kept = MappedState(partition).seenPages;
    kept.pages.clear();
    kept.bytes = 0;
}

Status CKMappedFileSystem::ForEachListMember(CKPartition& partition, SectorType list, const MemberVisit& visit,
                                             const MemberVisit& visitTorn, Reading reading)
{
    const ListEnds ends = GetListEnds(partition.Descriptor(), list);
    // A torn member that the walk from the head came to, and the neighbour whose next link named it.
    std::optional<uint16_t> torn;
    SlotAddress beforeTorn = kNoLink;
    // Reads a member that the walk came to from `from`, the neighbour whose link named it; nothing when it is out of
    // reach. The checksum does not cover the links. One damaged payload must not keep every other file from being
    // recovered, so its header is trusted as long as it fits its place in the list.
    const auto read = [&](SlotAddress address, SlotAddress from, bool forward) -> Result<std::optional<SectorHeader>> {
        // A sound member is no torn one, and the walk needs no more of it than its header.
        if (const std::optional<SectorHeader> seen =
                reading == Reading::Headers ? SeenHeaderOf(partition, address.Sector()) : std::nullopt) {
            if (!BelongsOnList(seen->Type(), list))
                return Status::Inconsistent;
            KOS_TRY(visit(HeldSector(Status::Ok), address.Sector()));
            return seen;
        }
        HeldSector member = ReadLogicalSector(partition, address.Sector());
        if (!member.HasBytes()) {
            if (IsOutOfReach(partition, address.Sector(), member.Error()))
                return std::optional<SectorHeader>();
            return member.Error();
        }
        const SectorHeader header = member->header;
        const bool belongs = BelongsOnList(header.Type(), list);
        const bool fits = belongs && (forward ? header.PrevLink() : header.NextLink()) == from;
        // A torn page is garbage, header and all, and its header may even name a type whose payload does not count.
        // Its next link cannot be trusted, so only the walk from the tail can tell what follows it.
        if (!fits && forward && !torn && MayHoldTornMember(partition) &&
            partition.Disk().VerifyChecksum(*member) != Status::Ok) {
            torn = address.Sector();
            beforeTorn = from;
            return std::optional<SectorHeader>();
        }
        if (!member && !fits)
            return member.Error();
        if (!belongs)
            return Status::Inconsistent;
        KOS_TRY(visit(std::move(member), address.Sector()));
        return std::optional<SectorHeader>(header);
    };

    // A bit for each sector that a link can name.
    std::vector<bool> visited(size_t{1} << 16);
    std::optional<uint16_t> stop;
    const Status forward = WalkList(ends, list, [&](SlotAddress address, SlotAddress previous) -> Result<SlotAddress> {
        const Result<std::optional<SectorHeader>> header = read(address, previous, true);
        KOS_TRY(header);
        if (!*header) {
            stop = address.Sector();
            return Status::Inconsistent;
        }
        visited[address.Sector()] = true;
        return (*header)->NextLink();
    });
    if (!stop)
        return forward;
    LoopGuard guard;
    SlotAddress address = ends.tail;
    SlotAddress later = kNoLink;
    while (address.Sector() != *stop && !guard.Revisits(address)) {
        if (visited[address.Sector()])
            return Status::Inconsistent;
        const Result<std::optional<SectorHeader>> header = read(address, later, false);
        KOS_TRY(header);
        // A walk that ends before it meets the torn member has not shown where that one lies.
        if (!*header || address.Sector() == ends.head.Sector())
            return torn ? Status::Inconsistent : Status::Ok;
        visited[address.Sector()] = true;
        later = address;
        address = (*header)->PrevLink();
    }
    if (address.Sector() != *stop)
        return Status::Inconsistent;
    if (!torn || !visitTorn)
        return Status::Ok;
    HeldSector member = ReadLogicalSector(partition, *torn);
    if (!member.HasBytes())
        return member.Error();
    // The walk has read it, and a hit in the cache is not verified: it must come with its damage, or a write of it
    // would give the cut's garbage a good checksum.
    if (partition.Disk().VerifyChecksum(*member) != Status::Ok)
        member.SetReadOutcome(Status::ChecksumMismatch);
    // The links that it gets are not what the flash holds, unless the visit writes them.
    member.ForgetUnlessDirty();
    member->header.SetPrevLink(beforeTorn);
    member->header.SetNextLink(later);
    return visitTorn(std::move(member), *torn);
}

Status CKMappedFileSystem::MarkListMembers(CKPartition& partition, const MemberMark& mark)
{
    const auto visit = [&](HeldSector, uint16_t logical) { return mark(logical); };
    // A torn member stays where its neighbours' links name it.
    for (const SectorType list : kUsedLists)
        KOS_TRY(ForEachListMember(partition, list, visit, visit, Reading::Headers));
    return Status::Ok;
}

Status CKMappedFileSystem::RebuildFreeList(CKPartition& partition)
{
    BitSet used(MappedState(partition).dataSectors, true);
    KOS_TRY(MarkListMembers(partition, [&](uint16_t logical) {
        if (used.Test(logical))
            return Status::Inconsistent;
        used.Set(logical);
        return Status::Ok;
    }));
    if (!used.Test(kRootAddress.Sector()))
        return Status::Inconsistent;
    return WriteFreeList(partition, used);
}

Status CKMappedFileSystem::WriteFreeList(CKPartition& partition, const BitSet& used)
{
    // Sector 0 is in use, so it can stand for "none" here as it does in the links.
    const auto nextFree = [&](uint16_t after) {
        return static_cast<uint16_t>(std::max(used.FindNext(after, false), 0));
    };
    // Most free sectors are already what the rebuild makes of them. Once the cache is flushed the flash tells which,
    // and only the others are written: the flash ends the same, without the programs. The map scatters the list over
    // the flash, so the sectors are compared in the order of their places, and each page is read once.
    struct FreeSector {
        uint16_t physical;
        uint16_t previous;
        uint16_t next;
    };
    std::vector<FreeSector> free;
    uint16_t previous = 0;
    for (uint16_t sector = nextFree(0); sector != 0;) {
        const uint16_t next = nextFree(sector);
        const Result<uint16_t> physical = PhysicalOf(partition, sector);
        KOS_TRY(physical);
        free.push_back({*physical, previous, next});
        previous = sector;
        sector = next;
    }
    std::ranges::sort(free, {}, &FreeSector::physical);

    // A page whose several free sectors change is programmed once, after one backup. One that the mount's search for a
    // torn page read as it is to be is not read again.
    IKDOSDisk& disk = partition.Disk();
    const auto seen = [&](const FreeSector& sector) {
        return disk.Seen(static_cast<uint16_t>(partition.FirstSector() + sector.physical));
    };
    const auto asSeen = [&](const FreeSector& sector) {
        const std::optional<IKDOSDisk::SeenSector> found = seen(sector);
        return found && (found->marks & kSeenFreeAsRebuilt) != 0 &&
               SlotAddress::Load(&found->head[4]) == MakeSlotAddress(sector.previous) &&
               SlotAddress::Load(&found->head[2]) == MakeSlotAddress(sector.next);
    };
    KOS_TRY(disk.Flush());
    FlashPage page(disk);
    const unsigned perPage = disk.SectorsPerPage();
    for (auto sector = free.begin(); sector != free.end();) {
        const auto pageNumber = static_cast<uint16_t>((partition.FirstSector() + sector->physical) / perPage);
        const auto end = std::find_if(sector, free.end(), [&](const FreeSector& each) {
            return (partition.FirstSector() + each.physical) / perPage != pageNumber;
        });
        if (std::all_of(sector, end, asSeen)) {
            sector = end;
            continue;
        }
        // A page of free sectors alone is made whole from the list, so it is not read: its backup holds it as the
        // write leaves it, which a mount may as well put back over it after a cut, since a mount that follows the
        // format puts the backup page over a torn page whichever page it holds. Only a page that the search has shown
        // to change is written so; one that it did not read is read, so that it is not programmed if it is as it is
        // to be already.
        const bool onlyFree = static_cast<unsigned>(end - sector) == perPage &&
                              std::all_of(sector, end, [&](const FreeSector& each) { return seen(each).has_value(); });
        if (onlyFree)
            page.StartAsWritten(pageNumber);
        else if (const std::span<const uint8_t> seenPage = SeenPageBytes(partition, pageNumber); !seenPage.empty())
            page.Know(pageNumber, seenPage);
        else
            KOS_TRY(page.Read(pageNumber));
        for (; sector != end; ++sector) {
            Sector wanted = FreeSectorLinking(sector->previous, sector->next);
            disk.StampChecksum(wanted);
            page.Set(partition.FirstSector() + sector->physical, wanted);
        }
        KOS_TRY(page.Write());
        if (const std::span<const uint8_t> programmed = page.Programmed(); !programmed.empty())
            NoteWrittenPage(partition, page.Page(), programmed);
    }
    partition.Descriptor().freeList = {MakeSlotAddress(nextFree(0)), MakeSlotAddress(previous)};
    return Status::Ok;
}

Sector CKMappedFileSystem::SectorOfPage(std::span<const uint8_t> page, unsigned position)
{
    Sector sector;
    std::copy_n(page.begin() + static_cast<ptrdiff_t>(position * kSectorSize), kSectorSize, sector.Bytes());
    return sector;
}

uint8_t CKMappedFileSystem::SeenMarks(IKDOSDisk& disk, const Sector& sector)
{
    if (disk.VerifyChecksum(sector) != Status::Ok)
        return kSeenDamaged;
    const SlotAddress previous = sector.header.PrevLink();
    const SlotAddress next = sector.header.NextLink();
    if (sector.header.Type() != SectorType::Free || previous.Slot() != 0 || next.Slot() != 0)
        return kSeenSound;
    Sector wanted = FreeSectorLinking(previous.Sector(), next.Sector());
    disk.StampChecksum(wanted);
    return wanted == sector ? kSeenSound | kSeenFreeAsRebuilt : kSeenSound;
}

Status CKMappedFileSystem::WriteByPage(CKPartition& partition, std::vector<PlacedSector>& sectors)
{
    IKDOSDisk& disk = partition.Disk();
    // What the cache holds dirty reaches the flash first, since each page is read and programmed past it.
    KOS_TRY(disk.Flush());
    std::ranges::stable_sort(sectors, {}, &PlacedSector::physical);
    const unsigned perPage = disk.SectorsPerPage();
    const auto pageOf = [&](const PlacedSector& sector) {
        return (partition.FirstSector() + sector.physical) / perPage;
    };
    FlashPage page(disk);
    std::vector<uint8_t> present(disk.PageSize());
    for (auto sector = sectors.begin(); sector != sectors.end();) {
        const auto pageNumber = static_cast<uint16_t>(pageOf(*sector));
        const auto end =
            std::find_if(sector, sectors.end(), [&](const PlacedSector& s) { return pageOf(s) != pageNumber; });
        unsigned positions = 0;
        for (auto each = sector; each != end; ++each) {
            const unsigned position = (partition.FirstSector() + each->physical) % perPage;
            positions |= 1U << position;
            std::copy_n(each->present.Bytes(), kSectorSize, present.begin() + position * kSectorSize);
        }
        // A page whose every sector is written once is known from what was read of it, for its backup.
        if (positions == (1U << perPage) - 1 && static_cast<unsigned>(end - sector) == perPage)
            page.Know(pageNumber, present);
        else if (positions == (1U << perPage) - 1)
            page.Start(pageNumber);
        else if (const std::span<const uint8_t> seenPage = SeenPageBytes(partition, pageNumber); !seenPage.empty())
            page.Know(pageNumber, seenPage);
        else
            KOS_TRY(page.Read(pageNumber));
        for (; sector != end; ++sector) {
            disk.StampChecksum(sector->bytes);
            page.Set(partition.FirstSector() + sector->physical, sector->bytes);
        }
        KOS_TRY(page.Write());
        if (const std::span<const uint8_t> programmed = page.Programmed(); !programmed.empty())
            NoteWrittenPage(partition, page.Page(), programmed);
    }
    sectors.clear();
    return Status::Ok;
}

} // namespace KOS
