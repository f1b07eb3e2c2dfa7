#pragma once

#include "filesystem/format/Entries.h"
#include "filesystem/format/SlotAddress.h"

#include <array>
#include <cstdint>
#include <span>

namespace KOS {

inline constexpr unsigned kSectorSize = 264;
inline constexpr unsigned kPayloadSize = 256;

enum class SectorType : uint8_t {
    PartitionTable = 0,
    Index = 1,
    Directory = 2,
    Free = 3,
    Data = 4,
    Reserved = 5, // A map, control or log sector.
    Obsolete = 6,
    Erased = 255,
};

enum class SectorRole : uint16_t { Map = 0, Control = 1, Log = 76 };

// What the first six bytes mean depends on the sector's type. The checksum covers the payload only.
struct SectorHeader {
    std::array<uint8_t, 8> bytes;

    SectorType Type() const { return (bytes[1] & 7) == 7 ? SectorType::Erased : static_cast<SectorType>(bytes[1] & 7); }
    uint16_t Checksum() const { return LoadBigEndian16(&bytes[6]); }
    void SetChecksum(uint16_t checksum) { StoreBigEndian16(&bytes[6], checksum); }

    // Members of a list. Bit k of the bitmap: slot k is in use.
    uint8_t Bitmap() const { return bytes[0]; }
    SlotAddress NextLink() const { return SlotAddress::Load(&bytes[2]); }
    SlotAddress PrevLink() const { return SlotAddress::Load(&bytes[4]); }
    void SetBitmap(unsigned bitmap) { bytes[0] = static_cast<uint8_t>(bitmap); }
    void SetNextLink(SlotAddress link) { link.Store(&bytes[2]); }
    void SetPrevLink(SlotAddress link) { link.Store(&bytes[4]); }

    // Obsolete sectors: the number of the next sector on the chain, in 13 bits around the type.
    uint16_t ObsoleteLink() const { return static_cast<uint16_t>((bytes[1] >> 3) << 8 | bytes[0]); }
    void SetObsoleteLink(uint16_t sector);

    // Map, control and log sectors.
    uint8_t State() const { return bytes[0]; }
    uint16_t Generation() const { return LoadBigEndian16(&bytes[2]); }
    SectorRole Role() const { return SectorRole{LoadBigEndian16(&bytes[4])}; }
    bool HasRole(SectorRole role) const { return Type() == SectorType::Reserved && Role() == role; }
    void SetState(uint8_t state) { bytes[0] = state; }
    void SetGeneration(unsigned generation) { StoreBigEndian16(&bytes[2], static_cast<uint16_t>(generation)); }
    void SetRole(SectorRole role) { StoreBigEndian16(&bytes[4], static_cast<uint16_t>(role)); }

    // Partition-table sectors.
    uint16_t Sequence() const { return LoadBigEndian16(&bytes[2]); }
    uint16_t FormatWord() const { return LoadBigEndian16(&bytes[4]); }
    void SetSequence(uint16_t sequence) { StoreBigEndian16(&bytes[2], sequence); }
    void SetFormatWord(uint16_t format) { StoreBigEndian16(&bytes[4], format); }

    bool operator==(const SectorHeader&) const = default;
};

// The 264 bytes of a sector as they lie on the flash.
struct Sector {
    SectorHeader header;
    std::array<uint8_t, kPayloadSize> payload;

    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this); }

    bool operator==(const Sector&) const = default;
};
static_assert(sizeof(Sector) == kSectorSize);

// Erased flash.
void BlankSector(Sector& sector);

// Gives the sector its type, an empty bitmap and the type's empty payload (a free or obsolete sector keeps its
// payload). With `setLinks`, both list links become `address`. The checksum is left to the disk.
void InitSector(Sector& sector, SectorType type, SlotAddress address, bool setLinks);

// The payload as eight slots. A slot number above 7 is the fatal assertion.
struct SlotArray {
    static SlotBytes Slot(Sector& sector, unsigned slot);
    static SlotAddress GetParentLink(Sector& sector, unsigned slot);
    static SlotAddress GetSiblingLink(Sector& sector, unsigned slot);
    static SlotAddress GetCluster(Sector& sector, unsigned slot, unsigned index);
};

// The payload as 128 big-endian words.
struct PayloadWords {
    static constexpr unsigned kCount = 128;
    static constexpr uint16_t kUnused = 0xFFFF;

    static uint16_t Get(const Sector& sector, unsigned word)
    {
        Require(word < kCount);
        return LoadBigEndian16(&sector.payload[2 * word]);
    }

    static void Set(Sector& sector, unsigned word, unsigned value)
    {
        Require(word < kCount);
        StoreBigEndian16(&sector.payload[2 * word], static_cast<uint16_t>(value));
    }
};

// The links of a slot that may not hold a file or directory. For such a slot the getters answer `kNotAnEntry`
// (`GetEntryFirstChild`: `kNoLink`), and only `SetEntryParent` writes.
inline constexpr SlotAddress kNotAnEntry{0xFFFF};
SlotAddress GetEntryParent(Sector& sector, unsigned slot);
SlotAddress GetEntryNextSibling(Sector& sector, unsigned slot);
SlotAddress GetEntryFirstChild(Sector& sector, unsigned slot);
void SetEntryParent(Sector& sector, unsigned slot, SlotAddress link);
void SetEntryNextSibling(Sector& sector, unsigned slot, SlotAddress link);
void SetEntryFirstChild(Sector& sector, unsigned slot, SlotAddress link);

// Both take only `Index` or `Directory` as the type.
void SetRecordLink(SlotBytes record, SectorType type, SlotAddress link);
void ClearSlotRecord(Sector& sector, SectorType type, unsigned slot);

} // namespace KOS
