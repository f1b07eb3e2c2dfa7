/*
 * Prepares sectors in memory and edits the 32-byte records in their payloads. Record access goes
 * through SlotArray::Slot, which yields a view into the sector, so setters change it in place. The
 * entry functions first check the slot's kind, except SetEntryParent. Nothing here updates the
 * checksum or the header's bitmap.
 */
#include "filesystem/format/Sector.h"

#include <algorithm>

namespace KOS {
namespace {

bool HoldsRecords(SectorType type)
{
    return type == SectorType::Index || type == SectorType::Directory;
}

bool HoldsEntry(Sector& sector, unsigned slot)
{
    const EntryKind kind = DirectoryEntry(SlotArray::Slot(sector, slot)).Kind();
    return kind == EntryKind::File || kind == EntryKind::Directory;
}

EntryLinks LinksOf(Sector& sector, unsigned slot)
{
    return EntryLinks(SlotArray::Slot(sector, slot));
}

} // namespace

// Keeps the type in the low three bits, so the type must be set first: InitSector overwrites both
// bytes. For an obsolete sector, link 0x1234 gives bytes 0x34 and 0x96 (0x12 << 3 | 6). Bits above
// the thirteenth are lost.
void SectorHeader::SetObsoleteLink(uint16_t sector)
{
    bytes[0] = static_cast<uint8_t>(sector);
    bytes[1] = static_cast<uint8_t>((sector >> 8) << 3 | (bytes[1] & 7));
}

void BlankSector(Sector& sector)
{
    sector.header.bytes.fill(0xFF);
    sector.payload.fill(0xFF);
}

void InitSector(Sector& sector, SectorType type, SlotAddress address, bool setLinks)
{
    Require(type <= SectorType::Obsolete || type == SectorType::Erased);
    sector.header.bytes[0] = 0;
    // Erased (255) sets all eight bits; Type() recognises it by the low three.
    sector.header.bytes[1] = static_cast<uint8_t>(type);
    if (type == SectorType::Obsolete)
        return;

    // Generation and role occupy the same bytes as the list links, so `setLinks` has no effect
    // here.
    if (type == SectorType::Reserved) {
        sector.header.SetGeneration(0);
        sector.header.SetRole(SectorRole::Map);
    } else if (setLinks) {
        sector.header.SetNextLink(address);
        sector.header.SetPrevLink(address);
    }
    if (type != SectorType::Free)
        sector.payload.fill(type == SectorType::Reserved || type == SectorType::Erased ? 0xFF : 0);
}

// Slot 7 covers payload bytes 224 to 255. The view is usable only as long as the sector exists.
SlotBytes SlotArray::Slot(Sector& sector, unsigned slot)
{
    Require(slot < kSlotsPerSector);
    return SlotBytes(&sector.payload[slot * kSlotSize], kSlotSize);
}

SlotAddress SlotArray::GetParentLink(Sector& sector, unsigned slot)
{
    return LinksOf(sector, slot).ParentLink();
}

SlotAddress SlotArray::GetSiblingLink(Sector& sector, unsigned slot)
{
    return LinksOf(sector, slot).SiblingLink();
}

SlotAddress SlotArray::GetCluster(Sector& sector, unsigned slot, unsigned index)
{
    return IndexEntry(Slot(sector, slot)).GetCluster(index);
}

SlotAddress GetEntryParent(Sector& sector, unsigned slot)
{
    return HoldsEntry(sector, slot) ? SlotArray::GetParentLink(sector, slot) : kNotAnEntry;
}

SlotAddress GetEntryNextSibling(Sector& sector, unsigned slot)
{
    return HoldsEntry(sector, slot) ? SlotArray::GetSiblingLink(sector, slot) : kNotAnEntry;
}

SlotAddress GetEntryFirstChild(Sector& sector, unsigned slot)
{
    return HoldsEntry(sector, slot) ? LinksOf(sector, slot).ChildLink() : kNoLink;
}

void SetEntryParent(Sector& sector, unsigned slot, SlotAddress link)
{
    LinksOf(sector, slot).SetParentLink(link);
}

void SetEntryNextSibling(Sector& sector, unsigned slot, SlotAddress link)
{
    if (HoldsEntry(sector, slot))
        LinksOf(sector, slot).SetSiblingLink(link);
}

void SetEntryFirstChild(Sector& sector, unsigned slot, SlotAddress link)
{
    if (HoldsEntry(sector, slot))
        LinksOf(sector, slot).SetChildLink(link);
}

// Index and directory records keep this link in the same place, so one setter serves both.
void SetRecordLink(SlotBytes record, SectorType type, SlotAddress link)
{
    Require(HoldsRecords(type));
    EntryLinks(record).SetSiblingLink(link);
}

// The slot's bit in the header's bitmap stays set until the caller clears it.
void ClearSlotRecord(Sector& sector, SectorType type, unsigned slot)
{
    Require(HoldsRecords(type));
    std::ranges::fill(SlotArray::Slot(sector, slot), 0);
}

} // namespace KOS
