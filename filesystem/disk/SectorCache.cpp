#include "filesystem/disk/SectorCache.h"

#include "filesystem/core/CKDOS.h"
#include "filesystem/disk/IKDOSDisk.h"

#include <algorithm>

namespace KOS {

void CachedSector::Invalidate()
{
    sector = kNoSector;
    diskLetter = kNoDisk;
    dirty = false;
    damaged = false;
    logicalSector = kNoSector;
}

void HeldSector::Release()
{
    if (entry_ == nullptr)
        return;
    if (!matchesFlash_ && !entry_->dirty)
        entry_->Invalidate();
    cache_->Put(std::exchange(entry_, nullptr));
}

uint8_t SectorCacheList::CountDirty(uint8_t letter) const
{
    return static_cast<uint8_t>(std::count_if(entries_.begin(), entries_.begin() + count_, [&](const auto* entry) {
        return entry->dirty && entry->diskLetter == letter;
    }));
}

bool SectorCacheList::Put(CachedSector* entry)
{
    if (entry == nullptr)
        return false;
    const uint16_t sector = entry->sector;
    for (CachedSector* listed : std::span(entries_).first(count_)) {
        if (listed->sector != sector)
            continue;
        if (listed == entry)
            return true;
        if (listed->diskLetter == entry->diskLetter && count_ < kCapacity && !entry->IsEmpty())
            listed->Invalidate();
    }
    if (count_ == kCapacity)
        return false;
    entries_[count_++] = entry;
    return true;
}

CachedSector* SectorCacheList::TakeSector(uint8_t letter, uint16_t sector)
{
    // From the newest, where the sectors in use are. No sector is listed twice, so the order changes no answer.
    for (unsigned position = count_; position-- > 0;) {
        if (entries_[position]->sector == sector && entries_[position]->diskLetter == letter)
            return TakeAt(position);
    }
    return nullptr;
}

CachedSector* SectorCacheList::TakeNext(uint8_t letter, uint8_t& cursor)
{
    return TakeNextOf(letter, cursor, false);
}

CachedSector* SectorCacheList::TakeNextDirty(uint8_t letter, uint8_t& cursor)
{
    return TakeNextOf(letter, cursor, true);
}

CachedSector* SectorCacheList::TakeNextOf(uint8_t letter, uint8_t& cursor, bool onlyDirty)
{
    for (unsigned position = cursor; position < count_; ++position) {
        if ((entries_[position]->dirty || !onlyDirty) && entries_[position]->diskLetter == letter) {
            cursor = static_cast<uint8_t>(position);
            return TakeAt(position);
        }
    }
    cursor = 0;
    return nullptr;
}

HeldSector SectorCacheList::TakeOldest()
{
    if (count_ == 0)
        return Status::NoMemory;
    // Out of the list while it is written: the write can start a rotation, which works through the list.
    HeldSector oldest(*this, *TakeAt(0));
    if (oldest.Cached().dirty)
        KOS_TRY(WriteBack(oldest.Cached()));
    oldest.Cached().Invalidate();
    return oldest;
}

bool SectorCacheList::Remove(const CachedSector* entry)
{
    for (unsigned position = count_; position-- > 0;) {
        if (entries_[position] == entry)
            return TakeAt(position) != nullptr;
    }
    return false;
}

void SectorCacheList::RemoveAt(uint8_t position)
{
    if (position < count_)
        TakeAt(position);
}

CachedSector* SectorCacheList::TakeAt(unsigned position)
{
    CachedSector* entry = entries_[position];
    std::copy(entries_.begin() + position + 1, entries_.begin() + count_, entries_.begin() + position);
    entries_[--count_] = nullptr;
    return entry;
}

Status SectorCacheList::WriteBack(CachedSector& entry)
{
    IKDOSDisk* disk = CKDOS::Instance().FindDisk(entry.diskLetter);
    if (disk == nullptr)
        return Status::NotFound;
    KOS_TRY(disk->WriteSector(entry.sector, entry.data.Bytes(), kSectorSize));
    disk->WaitReady();
    entry.dirty = false;
    return Status::Ok;
}

} // namespace KOS
