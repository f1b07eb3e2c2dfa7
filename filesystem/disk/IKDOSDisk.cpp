// The disk's life and its sector traffic through the cache.
#include "filesystem/disk/IKDOSDisk.h"

#include "Src/Functions/Crc16.h"
#include "filesystem/core/CKPartition.h"

#include <algorithm>

namespace KOS {
namespace {

constexpr int kWriteAttempts = 3;

// The load read the whole ring, whatever it found there.
bool RingWasRead(Status load)
{
    return load == Status::Ok || load == Status::NotFound || load == Status::BadArgument ||
           load == Status::ChecksumMismatch;
}

} // namespace

IKDOSDisk::IKDOSDisk(uint8_t letter) : letter_(letter) {}

IKDOSDisk::~IKDOSDisk() = default;

Status IKDOSDisk::Open()
{
    if (Storage() == nullptr)
        return SetLastError(Status::NotFound);
    if (!Storage()->Open())
        return SetLastError(Status::Busy);

    DestroyPartitions();
    const Status load = LoadPartitionTable(table_);
    if (RingWasRead(load))
        return CreatePartitions();
    DropCachedSectors();
    // The failed load is the answer, also when the store does not close.
    (void)Close();
    return SetLastError(load);
}

Status IKDOSDisk::Close()
{
    ForgetSeen();
    DestroyPartitions();
    table_.Clear();
    if (Storage() != nullptr && !Storage()->Close())
        return SetLastError(Status::Busy);
    // The owner learns from the last error that the device was lost.
    if (lastError_ != Status::DeviceLost)
        (void)SetLastError(Status::Ok);
    return Status::Ok;
}

void IKDOSDisk::WaitReady()
{
    if (IKDataStorage* storage = Storage())
        storage->WaitReady();
}

bool IKDOSDisk::IsStorageAvailable()
{
    if (Storage() == nullptr)
        return false;
    Storage()->IsAvailable();
    return true;
}

void IKDOSDisk::SetBackupBeforeWrite(bool enabled)
{
    if (Storage() != nullptr)
        Storage()->SetBackupBeforeWrite(enabled);
}

bool IKDOSDisk::IsBackupBeforeWrite()
{
    return Storage() != nullptr && Storage()->IsBackupBeforeWrite();
}

// Without a backup page there is nothing to save the present bytes to.
Status IKDOSDisk::WriteWholePage(uint16_t page, std::span<const uint8_t> bytes, std::span<const uint8_t> present)
{
    Require(bytes.size() == PageSize() && present.size() == PageSize());
    return WriteSector(page, bytes.data(), PageSize());
}

uint16_t IKDOSDisk::Checksum(const uint8_t* bytes, uint32_t length) const
{
    return Crc16Ccitt(bytes, length, kCcittInitial);
}

void IKDOSDisk::StampChecksum(Sector& sector) const
{
    sector.header.SetChecksum(Checksum(sector.payload.data(), kPayloadSize));
}

Status IKDOSDisk::VerifyChecksum(const Sector& sector) const
{
    return VerifyChecksumAgainst(sector, Checksum(sector.payload.data(), kPayloadSize));
}

Status IKDOSDisk::VerifyChecksumAgainst(const Sector& sector, uint16_t checksum) const
{
    return sector.header.Checksum() == checksum ? Status::Ok : Status::ChecksumMismatch;
}

bool IKDOSDisk::IsIntact(const Sector& sector)
{
    const IKDataStorage& storage = *Storage();
    return Status::Ok == (storage.HasFixedChecksum() ? VerifyChecksumAgainst(sector, storage.FixedChecksum())
                                                     : VerifyChecksum(sector));
}

HeldSector IKDOSDisk::GetSector(uint16_t sector)
{
    HeldSector held = FetchSector(sector);
    (void)SetLastError(held.Error());
    return held;
}

HeldSector IKDOSDisk::FetchSector(uint16_t sector)
{
    if (Storage() == nullptr)
        return Status::NotFound;
    if (cache_ == nullptr)
        return Status::NoMemory;
    if (CachedSector* cached = cache_->TakeSector(letter_, sector))
        return HeldSector(*cache_, *cached);

    HeldSector entry = ClaimEntry(sector);
    KOS_TRY(entry);
    const Status read = ReadVerified(sector, *entry);
    if (read != Status::Ok && read != Status::ChecksumMismatch)
        return read;
    entry.SetReadOutcome(read);
    return entry;
}

HeldSector IKDOSDisk::NewSector(uint16_t sector)
{
    if (cache_ == nullptr)
        return SetLastError(Status::NoMemory);
    CachedSector* cached = cache_->TakeSector(letter_, sector);
    HeldSector entry = cached != nullptr ? HeldSector(*cache_, *cached) : ClaimEntry(sector);
    entry.ForgetUnlessDirty();
    (void)SetLastError(entry.Error());
    return entry;
}

HeldSector IKDOSDisk::ClaimEntry(uint16_t sector)
{
    WaitReady();
    HeldSector entry = cache_->TakeOldest();
    KOS_TRY(entry);
    entry.Cached().diskLetter = letter_;
    entry.Cached().sector = sector;
    entry.ForgetUnlessDirty();
    return entry;
}

// A mismatch may come from the transfer, so only a second one counts.
Status IKDOSDisk::ReadVerified(uint16_t sector, Sector& data)
{
    KOS_TRY(ReadSector(sector, data.Bytes(), kSectorSize));
    WaitReady();
    if (IsIntact(data))
        return Status::Ok;
    KOS_TRY(ReadSector(sector, data.Bytes(), kSectorSize));
    WaitReady();
    return VerifyChecksum(data);
}

void IKDOSDisk::MarkDirty(HeldSector sector)
{
    Require(sector.HasBytes());
    StampChecksum(*sector);
    // From now on the cache holds what the flash is to hold.
    ForgetSeen(sector.Cached().sector, kSectorSize);
    sector.Cached().dirty = true;
    sector.Cached().damaged = false;
    sector.Release();
}

Status IKDOSDisk::Flush(bool reportProgress)
{
    KOS_TRY(WriteDirtySectors(reportProgress));
    WaitReady();
    if (lastError_ != Status::DeviceLost)
        (void)SetLastError(Status::Ok);
    return Status::Ok;
}

// Any write can start a rotation, which comes here too and writes the rest. So no position in the list and no count
// is good for longer than one write.
Status IKDOSDisk::WriteDirtySectors(bool reportProgress)
{
    const unsigned total = cache_ != nullptr ? cache_->CountDirty(letter_) : 0;
    for (unsigned done = 0; done < total;) {
        uint8_t cursor = 0;
        CachedSector* entry = cache_->TakeNextDirty(letter_, cursor);
        if (entry != nullptr) {
            const HeldSector whileWritten(*cache_, *entry);
            KOS_TRY(WriteWithRetries(entry->sector, entry->data));
            entry->dirty = false;
        }
        done = entry != nullptr ? done + 1 : total;
        if (reportProgress)
            ReportRatio(done, total);
    }
    return Status::Ok;
}

Status IKDOSDisk::WriteWithRetries(uint16_t sector, const Sector& data)
{
    for (int attempt = 1;; ++attempt) {
        const Status status = WriteSector(sector, data.Bytes(), kSectorSize);
        if (status == Status::Ok || status == Status::DeviceLost || attempt == kWriteAttempts)
            return SetLastError(status);
    }
}

void IKDOSDisk::DropCachedSectors()
{
    if (cache_ == nullptr)
        return;
    // Counted, because with the letter that marks empty entries the scan would meet each of them again.
    uint8_t cursor = 0;
    for (unsigned left = cache_->Count(); left > 0; --left) {
        CachedSector* entry = cache_->TakeNext(letter_, cursor);
        if (entry == nullptr)
            return;
        entry->Invalidate();
        cache_->Put(entry);
    }
}

Status IKDOSDisk::WriteBackAndDrop()
{
    KOS_TRY(Flush());
    DropCachedSectors();
    return Status::Ok;
}

void IKDOSDisk::StartSeeing(uint16_t first, uint16_t count)
{
    seenFirst_ = first;
    seen_.assign(count, SeenSector{{}, 0});
}

void IKDOSDisk::NoteSeen(uint16_t sector, const Sector& bytes, uint8_t marks)
{
    if (sector < seenFirst_ || size_t{sector} - seenFirst_ >= seen_.size())
        return;
    SeenSector& seen = seen_[sector - seenFirst_];
    std::copy_n(bytes.Bytes(), seen.head.size(), seen.head.begin());
    seen.marks = marks;
}

std::optional<IKDOSDisk::SeenSector> IKDOSDisk::Seen(uint16_t sector) const
{
    if (sector < seenFirst_ || size_t{sector} - seenFirst_ >= seen_.size() || seen_[sector - seenFirst_].marks == 0)
        return std::nullopt;
    return seen_[sector - seenFirst_];
}

void IKDOSDisk::ForgetSeen(uint16_t sector, uint16_t size)
{
    const unsigned sectors = std::max(1U, unsigned{size} / kSectorSize);
    for (unsigned each = sector * sectors; each < (sector + 1U) * sectors; ++each) {
        if (each >= seenFirst_ && each - seenFirst_ < seen_.size())
            seen_[each - seenFirst_].marks = 0;
    }
}

void IKDOSDisk::ForgetSectors(unsigned first, unsigned count, Forget which)
{
    for (unsigned sector = first; cache_ != nullptr && sector < first + count; ++sector) {
        CachedSector* entry = cache_->TakeSector(letter_, static_cast<uint16_t>(sector));
        if (entry != nullptr && (which == Forget::All || !entry->dirty))
            entry->Invalidate();
        cache_->Put(entry);
    }
}

Status IKDOSDisk::CopyPage(uint16_t destination, uint16_t source)
{
    if (cache_ == nullptr)
        return SetLastError(Status::NoMemory);
    if (destination >= PageCount() || source >= PageCount())
        return SetLastError(Status::OutOfRange);
    const HeldSector buffer = cache_->TakeOldest();
    KOS_TRY(SetLastError(buffer.Error()));

    const unsigned perPage = SectorsPerPage();
    ForgetSectors(destination * perPage, perPage, Forget::All);
    for (unsigned i = 0; i < perPage; ++i) {
        KOS_TRY(ReadSector(static_cast<uint16_t>(source * perPage + i), buffer->Bytes(), kSectorSize));
        KOS_TRY(WriteSector(static_cast<uint16_t>(destination * perPage + i), buffer->Bytes(), kSectorSize));
    }
    return SetLastError(Status::Ok);
}

// Past the cache, since the question is what the flash holds.
Result<uint16_t> IKDOSDisk::FindCorruptPage(uint16_t first, uint16_t last, uint16_t skipped)
{
    for (unsigned page = first; cache_ != nullptr && page <= last; ++page) {
        if (page == skipped)
            continue;
        if (page >= PageCount())
            return SetLastError(Status::OutOfRange);
        Sector data;
        const auto lastSector = static_cast<uint16_t>((page + 1) * SectorsPerPage() - 1);
        if (SetLastError(ReadVerified(lastSector, data)) == Status::ChecksumMismatch)
            return static_cast<uint16_t>(page);
        KOS_TRY(lastError_);
    }
    return uint16_t{0};
}

Status IKDOSDisk::PutBackFromBackup(uint16_t page, std::span<const Sector> backup, unsigned positions)
{
    const WithoutBackup overTheirSource(*this);
    const unsigned perPage = SectorsPerPage();
    for (unsigned position = 0; position < perPage; ++position) {
        if ((positions & 1U << position) != 0)
            KOS_TRY(
                WriteSector(static_cast<uint16_t>(page * perPage + position), backup[position].Bytes(), kSectorSize));
    }
    return Status::Ok;
}

} // namespace KOS
