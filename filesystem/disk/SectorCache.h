#pragma once

#include "filesystem/Status.h"
#include "filesystem/format/Sector.h"

#include <array>
#include <cstdint>
#include <utility>

namespace KOS {

// One buffer of the sector cache.
struct CachedSector {
    static constexpr uint16_t kNoSector = 0xFFFF;
    static constexpr uint8_t kNoDisk = 0xFF;

    CachedSector() { BlankSector(data); }

    // Forgets what the buffer holds; the bytes stay.
    void Invalidate();
    void Assign(const CachedSector& other) { *this = other; }
    bool IsEmpty() const { return sector == kNoSector && diskLetter == kNoDisk; }

    uint16_t sector = kNoSector; // On its disk.
    uint8_t diskLetter = kNoDisk;
    bool dirty = false;
    // The bytes failed their checksum and were kept as they are, so a hit must verify them again. Every other entry
    // was verified when it was read, or stamped when it was marked dirty.
    bool damaged = false;
    uint16_t logicalSector = kNoSector; // What a file system read it as.
    Sector data;
};

class SectorCacheList;

// An entry taken out of the cache, which it cannot be evicted from meanwhile. It goes back when the handle ends.
//
// A handle with an error has no entry, except after `ChecksumMismatch`: then it has the bytes as read, and the cache
// forgets them unless they are marked dirty, so that a later read cannot take them for good.
class [[nodiscard]] HeldSector {
public:
    HeldSector(Status error) : error_(error) {}
    HeldSector(SectorCacheList& cache, CachedSector& entry, Status error = Status::Ok)
        : cache_(&cache), entry_(&entry), error_(error), matchesFlash_(error == Status::Ok)
    {}
    HeldSector(HeldSector&& other) noexcept
        : cache_(other.cache_), entry_(std::exchange(other.entry_, nullptr)), error_(other.error_),
          matchesFlash_(other.matchesFlash_)
    {}
    HeldSector& operator=(HeldSector&&) = delete;
    ~HeldSector() { Release(); }

    explicit operator bool() const { return error_ == Status::Ok; }
    Status Error() const { return error_; }
    bool HasBytes() const { return entry_ != nullptr; }

    CachedSector& Cached() const { return *entry_; }
    Sector& operator*() const { return entry_->data; }
    Sector* operator->() const { return &entry_->data; }
    DirectoryEntry Entry(unsigned slot) const { return DirectoryEntry(SlotArray::Slot(entry_->data, slot)); }
    IndexEntry Index(unsigned slot) const { return IndexEntry(SlotArray::Slot(entry_->data, slot)); }

    // For bytes that are not those on the flash.
    void ForgetUnlessDirty() { matchesFlash_ = false; }
    // After the entry was filled from the flash.
    void SetReadOutcome(Status outcome)
    {
        error_ = outcome;
        matchesFlash_ = outcome == Status::Ok;
    }
    // Gives the entry back before the handle ends.
    void Release();

private:
    SectorCacheList* cache_ = nullptr;
    CachedSector* entry_ = nullptr;
    Status error_;
    bool matchesFlash_ = false;
};

// The entries that nobody holds, shared by all disks and ordered by the time they came back. The list owns none of
// them: the meter object lends them.
class SectorCacheList {
public:
    static constexpr unsigned kCapacity = 128;

    uint8_t Count() const { return count_; }
    uint8_t CountDirty(uint8_t letter) const;

    // Lists the entry as the newest, unless it is listed already, and invalidates any other copy of its sector.
    // False for a null entry or a full list.
    bool Put(CachedSector* entry);

    // Each takes an entry out of the list; null when there is none.
    CachedSector* TakeSector(uint8_t letter, uint16_t sector);
    // `cursor` starts at 0 and is 0 again after the null that ends the scan.
    CachedSector* TakeNext(uint8_t letter, uint8_t& cursor);
    CachedSector* TakeNextDirty(uint8_t letter, uint8_t& cursor);

    // The oldest entry, emptied for reuse and written back first when dirty. When that fails the entry stays listed and
    // dirty and the answer is the write's status; `NoMemory` when the list is empty.
    HeldSector TakeOldest();

    bool Remove(const CachedSector* entry);
    void RemoveAt(uint8_t position);

    // Writes the entry to its disk, and marks it clean only when that succeeded. `NotFound` when no registered disk has
    // its letter.
    Status WriteBack(CachedSector& entry);

private:
    CachedSector* TakeAt(unsigned position);
    CachedSector* TakeNextOf(uint8_t letter, uint8_t& cursor, bool onlyDirty);

    std::array<CachedSector*, kCapacity> entries_{};
    uint8_t count_ = 0;
};

} // namespace KOS
