/*
 * Reads and writes names, public entry data and cluster links directly in the bytes of a 32-byte
 * slot. A name is changed by copying the public part out of the slot, altering it and copying it
 * back, so the other fields keep their values.
 */
#include "filesystem/format/Entries.h"

#include <algorithm>
#include <cstring>

namespace KOS {

std::string_view EntryInfo::Name() const
{
    return {name.begin(), std::ranges::find(name, '\0')};
}

void StoreName16(NameField& field, std::string_view name)
{
    // Built aside, so that `name` may even be a view into `field`; the copy stops after 16
    // characters and the rest stays zero.
    NameField padded{};
    name.copy(padded.data(), padded.size());
    field = padded;
}

void InitEntryInfo(EntryInfo& info, std::string_view name, EntryKind kind, uint8_t flag, uint8_t attributes)
{
    StoreName16(info.name, name);
    info.kind = kind;
    info.flag = flag;
    info.attributes = attributes;
    info.SetSize(0);
}

EntryInfo DirectoryEntry::Info() const
{
    EntryInfo info;
    std::memcpy(&info, &slot_[kInfoOffset], sizeof info);
    return info;
}

void DirectoryEntry::SetInfo(const EntryInfo& info)
{
    std::memcpy(&slot_[kInfoOffset], &info, sizeof info);
}

void DirectoryEntry::SetName(std::string_view name)
{
    EntryInfo info = Info();
    StoreName16(info.name, name);
    SetInfo(info);
}

uint8_t* IndexEntry::LaterCluster(unsigned index) const
{
    Require(index < kClustersPerIndexEntry);
    // Cluster 1 lies at byte 10 and cluster 11 at byte 30, the last two bytes of the slot. Index 0
    // must not come here, since its cluster is the child link.
    return &slot_[10 + 2 * (index - 1)];
}

SlotAddress IndexEntry::GetCluster(unsigned index) const
{
    return index == 0 ? ChildLink() : SlotAddress(LoadLittleEndian16(LaterCluster(index)));
}

void IndexEntry::SetCluster(unsigned index, SlotAddress cluster)
{
    if (index == 0)
        SetChildLink(cluster);
    else
        StoreLittleEndian16(LaterCluster(index), cluster.Value());
}

} // namespace KOS
