/*
 * Translates the payload of a partition table sector to and from descriptors, in a V1 layout with
 * 48-byte entries and a V3 layout with 16-byte ones. Each layout has one walk over its fields,
 * driven by either a reader or a writer, so decoding and encoding cannot disagree about an offset.
 * Entry fields are big-endian and closed by a CRC, which is checked when an entry is fetched by
 * position. The words kept per area are little-endian and lie outside the entries' CRCs.
 */
#include "filesystem/format/PartitionSector.h"

#include "Src/Functions/Crc16.h"

#include <algorithm>

namespace KOS {
namespace {

// Payload offsets.
constexpr unsigned kCountersV1 = 192;
constexpr unsigned kCountersV3 = 64;
constexpr unsigned kRotationOffsets = 128;
// The V1 counters start at this same offset, so the rotation words belong to V3 copies only;
// storing the rotating area in a V1 copy would overwrite the counter of area 1.
constexpr unsigned kRotatingArea = 192;

// Entry offsets.
constexpr unsigned kTypeId = 0;
constexpr unsigned kFirstPageV1 = 14;
constexpr unsigned kPaddingV1 = 38;
constexpr unsigned kCrcV1 = 46;
constexpr unsigned kFirstPageV3 = 6;
constexpr unsigned kPaddingV3 = 10;
constexpr unsigned kCrcV3 = 14;

// Each calls `visit(offset, field)` for the fields of an entry behind its type id, for reading and for writing.
void ForEachFieldV1(auto& descriptor, auto visit)
{
    visit(2, descriptor.key);
    visit(8, descriptor.flags);
    visit(kFirstPageV1, descriptor.firstPage);
    visit(16, descriptor.lastPage);
    // The type id must be set before the walk, because it decides here whether the file system's
    // fields take part. For other types a reader leaves them at 0, and a writer leaves their bytes
    // as they were, though the CRC still covers them.
    if (descriptor.typeId != kFileSystemV1 && descriptor.typeId != kFileSystemV2)
        return;
    visit(6, descriptor.usedSlots);
    visit(10, descriptor.generation);
    visit(12, descriptor.root);
    unsigned offset = 18;
    // The order is part of the stored format: the lists start at bytes 18, 22, 26 and 30, so the
    // last tail ends right before byte 34.
    for (auto* list : {&descriptor.freeList, &descriptor.directoryList, &descriptor.dataList, &descriptor.indexList}) {
        visit(offset, list->head);
        visit(offset + 2, list->tail);
        offset += 4;
    }
    visit(34, descriptor.upperControlSector);
    visit(36, descriptor.lowerControlSector);
}

void ForEachFieldV3(auto& descriptor, auto visit)
{
    visit(2, descriptor.key);
    visit(4, descriptor.flags);
    visit(kFirstPageV3, descriptor.firstPage);
    visit(8, descriptor.lastPage);
}

// The type of the field selects the overload, so a walk can pass plain words and slot addresses
// alike.
struct FieldReader {
    const uint8_t* entry;

    void operator()(unsigned offset, uint16_t& field) const { field = LoadBigEndian16(entry + offset); }
    void operator()(unsigned offset, SlotAddress& field) const { field = SlotAddress::Load(entry + offset); }
};

struct FieldWriter {
    uint8_t* entry;

    void operator()(unsigned offset, uint16_t field) const { StoreBigEndian16(entry + offset, field); }
    void operator()(unsigned offset, SlotAddress field) const { field.Store(entry + offset); }
};

uint16_t CrcV1(const uint8_t* entry)
{
    return Crc16Ccitt(entry, kCrcV1, kCcittInitial);
}

uint16_t CrcV3(const uint8_t* entry)
{
    return Crc16Modbus(entry, kCrcV3, kModbusInitial);
}

template <unsigned kSize>
auto EntryAt(auto& copy, unsigned position)
{
    // Position 2 starts at payload byte 96 in V1 and at byte 32 in V3.
    Require(position < kRingEntries);
    return std::span(copy.payload).subspan(position * kSize).template first<kSize>();
}

// Areas count from 1, so element 0 has no place in the sector and reads as 0. With the V3 counters
// at 64, area 3 is the word at byte 68.
AreaWords GetAreaWords(const Sector& copy, unsigned offset)
{
    AreaWords words{};
    for (unsigned area = 1; area <= kLastArea; ++area)
        words[area] = LoadLittleEndian16(&copy.payload[offset + 2 * (area - 1)]);
    return words;
}

void SetAreaWords(Sector& copy, unsigned offset, const AreaWords& words)
{
    for (unsigned area = 1; area <= kLastArea; ++area)
        StoreLittleEndian16(&copy.payload[offset + 2 * (area - 1)], words[area]);
}

} // namespace

void EncodePartitionEntryV1(std::span<uint8_t, kPartitionEntryV1Size> entry, const PartitionDescriptor& descriptor)
{
    StoreBigEndian16(&entry[kTypeId], static_cast<uint16_t>(descriptor.typeId));
    ForEachFieldV1(descriptor, FieldWriter{entry.data()});
    // The CRC runs over everything before it, padding included, so it has to be computed after the
    // last of these bytes is written.
    std::fill(&entry[kPaddingV1], &entry[kCrcV1], 0);
    StoreBigEndian16(&entry[kCrcV1], CrcV1(entry.data()));
}

void EncodePartitionEntryV3(std::span<uint8_t, kPartitionEntryV3Size> entry, const PartitionDescriptor& descriptor)
{
    StoreBigEndian16(&entry[kTypeId], static_cast<uint16_t>(descriptor.typeId));
    ForEachFieldV3(descriptor, FieldWriter{entry.data()});
    std::fill(&entry[kPaddingV3], &entry[kCrcV3], 0);
    StoreBigEndian16(&entry[kCrcV3], CrcV3(entry.data()));
}

PartitionDescriptor PartitionDescriptor::FromEntryV1(std::span<const uint8_t, kPartitionEntryV1Size> entry)
{
    // The type id goes in first, since the walk looks at it. The CRC is not checked here;
    // `RingEntries::Get` does that before it decodes.
    PartitionDescriptor descriptor{.typeId = LoadBigEndian16(&entry[kTypeId])};
    ForEachFieldV1(descriptor, FieldReader{entry.data()});
    return descriptor;
}

PartitionDescriptor PartitionDescriptor::FromEntryV3(std::span<const uint8_t, kPartitionEntryV3Size> entry)
{
    PartitionDescriptor descriptor{.typeId = LoadBigEndian16(&entry[kTypeId])};
    ForEachFieldV3(descriptor, FieldReader{entry.data()});
    return descriptor;
}

unsigned RingEntries::Size(RingLayout layout)
{
    return layout == RingLayout::V1 ? kPartitionEntryV1Size : kPartitionEntryV3Size;
}

bool RingEntries::IsPresent(RingLayout layout, const Sector& copy, unsigned position)
{
    // Only the first page is looked at: a value inside the table's own pages marks an empty
    // position. The CRC plays no part, so an entry can be present and `Get` still return nothing
    // for it.
    const uint8_t* firstPage = layout == RingLayout::V1 ? &EntryAt<kPartitionEntryV1Size>(copy, position)[kFirstPageV1]
                                                        : &EntryAt<kPartitionEntryV3Size>(copy, position)[kFirstPageV3];
    return LoadBigEndian16(firstPage) >= kTableAreaPages;
}

std::optional<PartitionDescriptor> RingEntries::Get(RingLayout layout, const Sector& copy, unsigned position)
{
    if (layout == RingLayout::V1) {
        const auto entry = EntryAt<kPartitionEntryV1Size>(copy, position);
        if (LoadBigEndian16(&entry[kCrcV1]) == CrcV1(entry.data()))
            return PartitionDescriptor::FromEntryV1(entry);
    } else {
        const auto entry = EntryAt<kPartitionEntryV3Size>(copy, position);
        if (LoadBigEndian16(&entry[kCrcV3]) == CrcV3(entry.data()))
            return PartitionDescriptor::FromEntryV3(entry);
    }
    return std::nullopt;
}

void RingEntries::Set(RingLayout layout, Sector& copy, unsigned position, const PartitionDescriptor& descriptor)
{
    if (layout == RingLayout::V1)
        EncodePartitionEntryV1(EntryAt<kPartitionEntryV1Size>(copy, position), descriptor);
    else
        EncodePartitionEntryV3(EntryAt<kPartitionEntryV3Size>(copy, position), descriptor);
}

AreaWords RingWear::GetCounters(RingLayout layout, const Sector& copy)
{
    return GetAreaWords(copy, layout == RingLayout::V1 ? kCountersV1 : kCountersV3);
}

void RingWear::SetCounters(RingLayout layout, Sector& copy, const AreaWords& counters)
{
    SetAreaWords(copy, layout == RingLayout::V1 ? kCountersV1 : kCountersV3, counters);
}

AreaWords RingWear::GetRotationOffsets(const Sector& copy)
{
    return GetAreaWords(copy, kRotationOffsets);
}

void RingWear::SetRotationOffsets(Sector& copy, const AreaWords& offsets)
{
    SetAreaWords(copy, kRotationOffsets, offsets);
}

uint16_t RingWear::GetRotatingArea(const Sector& copy)
{
    return LoadLittleEndian16(&copy.payload[kRotatingArea]);
}

void RingWear::SetRotatingArea(Sector& copy, uint16_t area)
{
    StoreLittleEndian16(&copy.payload[kRotatingArea], area);
}

} // namespace KOS
