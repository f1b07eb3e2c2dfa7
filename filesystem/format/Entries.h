#pragma once

#include "filesystem/format/SlotAddress.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace KOS {

inline constexpr unsigned kSlotSize = 32;
inline constexpr unsigned kMaxNameLength = 16;
inline constexpr unsigned kClustersPerIndexEntry = 12;

using SlotBytes = std::span<uint8_t, kSlotSize>;
using NameField = std::array<char, kMaxNameLength>;

enum class EntryKind : uint8_t { None = 0, File = 1, Directory = 2 };

inline constexpr uint8_t kAttributeRead = 1;
inline constexpr uint8_t kAttributeWrite = 2;
inline constexpr uint8_t kAttributeReadWrite = kAttributeRead | kAttributeWrite;
// What every record built here carries in `EntryInfo::flag`.
inline constexpr uint8_t kEntryFlag = 1;

// The public part of a directory entry, byte for byte as on the flash.
struct EntryInfo {
    NameField name{}; // Zero-padded; no terminator when 16 long.
    EntryKind kind = EntryKind::None;
    uint8_t flag = 0;
    uint8_t attributes = 0;
    uint8_t reserved = 0;
    std::array<uint8_t, 4> bigEndianSize{};

    std::string_view Name() const;
    uint32_t Size() const { return LoadBigEndian32(bigEndianSize.data()); }
    void SetSize(uint32_t size) { StoreBigEndian32(bigEndianSize.data(), size); }
};
static_assert(sizeof(EntryInfo) == 24);

// A longer name is cut.
void StoreName16(NameField& field, std::string_view name);
// Size 0; the reserved byte stays.
void InitEntryInfo(EntryInfo& info, std::string_view name, EntryKind kind, uint8_t flag, uint8_t attributes);

// The three links at bytes 2 to 7 of a directory or index slot. This and the two classes below are views: they own
// nothing and change the slot they were made from.
class EntryLinks {
public:
    explicit EntryLinks(SlotBytes slot) : slot_(slot) {}

    SlotAddress ParentLink() const { return SlotAddress::Load(&slot_[2]); }
    SlotAddress SiblingLink() const { return SlotAddress::Load(&slot_[4]); }
    SlotAddress ChildLink() const { return SlotAddress::Load(&slot_[6]); }
    void SetParentLink(SlotAddress link) { link.Store(&slot_[2]); }
    void SetSiblingLink(SlotAddress link) { link.Store(&slot_[4]); }
    void SetChildLink(SlotAddress link) { link.Store(&slot_[6]); }

protected:
    SlotBytes slot_;
};

// The child link of a file names its first index entry.
class DirectoryEntry : public EntryLinks {
public:
    using EntryLinks::EntryLinks;

    uint16_t Stamp() const { return LoadBigEndian16(slot_.data()); }
    void SetStamp(uint16_t stamp) { StoreBigEndian16(slot_.data(), stamp); }

    EntryInfo Info() const;
    void SetInfo(const EntryInfo& info);

    EntryKind Kind() const { return EntryKind{slot_[kInfoOffset + offsetof(EntryInfo, kind)]}; }
    uint32_t Size() const { return Info().Size(); }
    void SetKind(EntryKind kind) { slot_[kInfoOffset + offsetof(EntryInfo, kind)] = static_cast<uint8_t>(kind); }
    void SetAttributes(uint8_t attributes) { slot_[kInfoOffset + offsetof(EntryInfo, attributes)] = attributes; }
    void SetSize(uint32_t size) { StoreBigEndian32(&slot_[kInfoOffset + offsetof(EntryInfo, bigEndianSize)], size); }
    void SetName(std::string_view name);

private:
    static constexpr size_t kInfoOffset = 8;
};

// Twelve clusters of a file, in a doubly linked chain.
class IndexEntry : private EntryLinks {
public:
    explicit IndexEntry(SlotBytes slot) : EntryLinks(slot) {}

    SlotAddress Next() const { return ParentLink(); }
    SlotAddress Previous() const { return SiblingLink(); }
    void SetNext(SlotAddress link) { SetParentLink(link); }
    void SetPrevious(SlotAddress link) { SetSiblingLink(link); }

    // Cluster 0 is stored big-endian and the others little-endian; files in the field depend on that.
    SlotAddress GetCluster(unsigned index) const;
    void SetCluster(unsigned index, SlotAddress cluster);

private:
    uint8_t* LaterCluster(unsigned index) const;
};

} // namespace KOS
