#pragma once

// The meter's own software, as far as it meets the flash after a cut: its load of the partition-table ring, the save it
// makes at its first write, the rotation it would start or resume, and the V3 mount's restore of a torn page from the
// partition's backup page. It is written from the format alone and knows nothing of this library: no record of a
// refresh, no holding copy in area 0, no judgement of a page sector by sector. It works on the bytes of the volume,
// where each 264-byte sector of the flash lies at the start of a 512-byte disk sector.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace MeterModel {

inline constexpr size_t kDiskSector = 512;
inline constexpr size_t kSectorBytes = 264;
inline constexpr unsigned kRingSlots = 8;
inline constexpr unsigned kTablePages = 8;
// A counter above this flags its area, and the meter starts rotating it.
inline constexpr unsigned kLastQuietCount = 9499;
inline constexpr uint16_t kNoRotation = 255;

struct Geometry {
    unsigned perPage;
    unsigned pages;

    size_t PageBytes() const { return perPage * kDiskSector; }
    // Area 0 is the first 8 pages, area 1 the next 248, area 2 the next 256, and every further area has the chip's
    // common size: 512 pages on the small chips and on 528 x 8192 (whose areas 1 and 2 are twice as big), else 256.
    unsigned AreaPages(unsigned area) const
    {
        const bool doubled = perPage == 2 && pages == 8192;
        if (area == 0)
            return kTablePages;
        if (area == 1)
            return doubled ? 504 : 248;
        if (area == 2)
            return doubled ? 512 : 256;
        return perPage == 1 || doubled ? 512 : 256;
    }
    unsigned AreaFirstPage(unsigned area) const
    {
        unsigned first = 0;
        for (unsigned below = 0; below < area; ++below)
            first += AreaPages(below);
        return first;
    }
    unsigned AreaOfPage(unsigned page) const
    {
        unsigned area = 0;
        while (AreaFirstPage(area + 1) <= page)
            ++area;
        return area;
    }
};

// CRC-16/MODBUS, which the V3 sectors carry low byte first in header bytes 6..7.
inline uint16_t Crc(const uint8_t* bytes, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t at = 0; at < length; ++at) {
        crc ^= bytes[at];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

inline uint16_t Big16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}
inline uint16_t Little16(const uint8_t* at)
{
    return static_cast<uint16_t>(at[1] << 8 | at[0]);
}

inline uint8_t* SectorAt(std::vector<uint8_t>& volume, size_t sector)
{
    return &volume[sector * kDiskSector];
}
inline const uint8_t* SectorAt(const std::vector<uint8_t>& volume, size_t sector)
{
    return &volume[sector * kDiskSector];
}

inline bool Verifies(const uint8_t* sector)
{
    const uint16_t crc = Crc(sector + 8, kSectorBytes - 8);
    return sector[6] == (crc & 0xFF) && sector[7] == crc >> 8;
}

inline void Stamp(uint8_t* sector)
{
    const uint16_t crc = Crc(sector + 8, kSectorBytes - 8);
    sector[6] = static_cast<uint8_t>(crc & 0xFF);
    sector[7] = static_cast<uint8_t>(crc >> 8);
}

// A ring copy: a sector of slots 0..7 that verifies and has type 0.
inline bool IsRingCopy(const uint8_t* sector)
{
    return Verifies(sector) && (sector[1] & 7) == 0;
}

// The newest copy by the wrap-around order of sequence numbers; the lowest slot among equals.
inline std::optional<unsigned> NewestSlot(const std::vector<uint8_t>& volume)
{
    std::optional<unsigned> newest;
    for (unsigned slot = 0; slot < kRingSlots; ++slot) {
        if (!IsRingCopy(SectorAt(volume, slot)))
            continue;
        const uint16_t sequence = Big16(SectorAt(volume, slot) + 2);
        if (!newest || static_cast<int16_t>(sequence - Big16(SectorAt(volume, *newest) + 2)) > 0)
            newest = slot;
    }
    return newest;
}

inline uint16_t CounterOf(const uint8_t* copy, unsigned area)
{
    return Little16(copy + 72 + 2 * (area - 1));
}
inline uint16_t OffsetOf(const uint8_t* copy, unsigned area)
{
    return Little16(copy + 136 + 2 * (area - 1));
}

struct Partition {
    unsigned firstPage;
    unsigned lastPage;
    uint16_t flags;

    unsigned Sectors(const Geometry& geometry) const { return (lastPage - firstPage + 1) * geometry.perPage; }
    // The page in front of the map area.
    unsigned BackupPage(const Geometry& geometry) const
    {
        const unsigned p = geometry.perPage;
        const auto n = static_cast<uint16_t>(Sectors(geometry));
        const auto c = static_cast<uint16_t>(n - 2 * p);
        const auto m = static_cast<uint16_t>(c - (2 * (c / 128) + 2));
        const auto k = static_cast<uint16_t>(2 * (m / 128) + 2);
        const auto reserved = static_cast<uint16_t>(2 * p + p * ((k + p - 1) / p));
        const auto data = static_cast<uint16_t>(n - reserved - p);
        return (data + firstPage * p) / p;
    }
};

inline std::vector<Partition> PartitionsOf(const uint8_t* copy)
{
    std::vector<Partition> partitions;
    for (unsigned entry = 0; entry < 4; ++entry) {
        const uint8_t* at = copy + 8 + 16 * entry;
        if (Big16(at + 6) > 7)
            partitions.push_back({Big16(at + 6), Big16(at + 8), Big16(at + 4)});
    }
    return partitions;
}

// Logical page to physical page through its area's rotation offset.
inline unsigned Physical(const Geometry& geometry, const uint8_t* copy, unsigned page)
{
    const unsigned area = geometry.AreaOfPage(page);
    if (area == 0)
        return page;
    const unsigned first = geometry.AreaFirstPage(area);
    const unsigned pages = geometry.AreaPages(area);
    return first + ((page + OffsetOf(copy, area) - first) % 65536) % pages;
}

// What the meter would do on its own that this library must never lead it to: resume a rotation that the ring
// records, or start one at its first write into an area whose counter is at the threshold. Empty when nothing.
inline std::string RotationItWouldMake(const Geometry& geometry, const std::vector<uint8_t>& volume)
{
    const std::optional<unsigned> newest = NewestSlot(volume);
    if (!newest)
        return "no ring copy";
    const uint8_t* copy = SectorAt(volume, *newest);
    const uint16_t rotating = Little16(copy + 200);
    if (rotating != kNoRotation)
        return "the ring records a rotation of area " + std::to_string(rotating);
    for (unsigned area = 1; geometry.AreaFirstPage(area) < geometry.pages && area <= 32; ++area) {
        if (CounterOf(copy, area) >= kLastQuietCount)
            return "area " + std::to_string(area) + " counts " + std::to_string(CounterOf(copy, area));
    }
    return {};
}

// The save that the meter makes at its first write into `area`: the slot after the newest copy, the next sequence
// number, one more count.
inline void SaveRing(std::vector<uint8_t>& volume, unsigned area)
{
    constexpr std::array<unsigned, kRingSlots> kSuccessor = {4, 5, 6, 7, 1, 2, 3, 0};
    const std::optional<unsigned> newest = NewestSlot(volume);
    if (!newest)
        return;
    std::array<uint8_t, kSectorBytes> save;
    std::copy_n(SectorAt(volume, *newest), kSectorBytes, save.begin());
    const auto sequence = static_cast<uint16_t>(Big16(&save[2]) + 1);
    save[2] = static_cast<uint8_t>(sequence >> 8);
    save[3] = static_cast<uint8_t>(sequence & 0xFF);
    const auto counter = static_cast<uint16_t>(CounterOf(save.data(), area) + 1);
    save[72 + 2 * (area - 1)] = static_cast<uint8_t>(counter & 0xFF);
    save[73 + 2 * (area - 1)] = static_cast<uint8_t>(counter >> 8);
    Stamp(save.data());
    std::ranges::copy(save, SectorAt(volume, kSuccessor[*newest]));
}

// The control sector of a page: its last sector that verifies and has type 5 and role 1.
inline std::optional<uint8_t> ControlStateOf(const Geometry& geometry, const std::vector<uint8_t>& volume,
                                             unsigned physicalPage)
{
    std::optional<uint8_t> state;
    for (unsigned position = 0; position < geometry.perPage; ++position) {
        const uint8_t* sector = SectorAt(volume, physicalPage * geometry.perPage + position);
        if (Verifies(sector) && (sector[1] & 7) == 5 && Big16(sector + 4) == 1)
            state = sector[0];
    }
    return state;
}

enum class Restore { Nothing, Restored, Refused };

// The mount's first step: with 2 or 4 sectors a page, a formatted partition whose control sectors do not both show
// idle has its first page whose last sector fails given the backup page's bytes; a backup page that fails itself makes
// the mount refuse.
inline Restore RestoreTornPage(const Geometry& geometry, std::vector<uint8_t>& volume, const Partition& partition)
{
    constexpr uint16_t kFormatted = 4;
    const std::optional<unsigned> newest = NewestSlot(volume);
    if (geometry.perPage == 1 || !newest || (partition.flags & kFormatted) == 0)
        return Restore::Nothing;
    const uint8_t* copy = SectorAt(volume, *newest);
    const std::optional<uint8_t> upper = ControlStateOf(geometry, volume, Physical(geometry, copy, partition.lastPage));
    const std::optional<uint8_t> lower =
        ControlStateOf(geometry, volume, Physical(geometry, copy, partition.lastPage - 1));
    if (upper == 0 && lower == 0)
        return Restore::Nothing;
    const auto lastSectorVerifies = [&](unsigned page) {
        return Verifies(SectorAt(volume, (Physical(geometry, copy, page) + 1) * geometry.perPage - 1));
    };
    const unsigned backup = partition.BackupPage(geometry);
    for (unsigned page = partition.firstPage; page <= partition.lastPage; ++page) {
        if (page == backup || lastSectorVerifies(page))
            continue;
        if (!lastSectorVerifies(backup))
            return Restore::Refused;
        const size_t bytes = geometry.PageBytes();
        const std::vector<uint8_t> held(volume.begin() + Physical(geometry, copy, backup) * bytes,
                                        volume.begin() + (Physical(geometry, copy, backup) + 1) * bytes);
        std::ranges::copy(held, volume.begin() + Physical(geometry, copy, page) * bytes);
        return Restore::Restored;
    }
    return Restore::Nothing;
}

// Whether the format's restore would put a page back whole if `write` were cut: while a partition shows a change, a
// program of one of its pages other than the backup page needs the backup page to hold the page as it is before the
// write, or as the write leaves it. A page whose last sector fails already is torn before the write, and the restore's
// own writes go there. Empty when it would; else what the backup holds instead.
inline std::string BackupMissing(const Geometry& geometry, const std::vector<uint8_t>& volume, size_t offset,
                                 std::span<const uint8_t> bytes)
{
    const std::optional<unsigned> newest = NewestSlot(volume);
    if (geometry.perPage == 1 || !newest)
        return {};
    const uint8_t* copy = SectorAt(volume, *newest);
    const size_t pageBytes = geometry.PageBytes();
    const size_t physical = offset / pageBytes;
    for (const Partition& partition : PartitionsOf(copy)) {
        const unsigned backup = Physical(geometry, copy, partition.BackupPage(geometry));
        if (physical == backup)
            continue;
        std::optional<unsigned> logical;
        for (unsigned page = partition.firstPage; page <= partition.lastPage; ++page) {
            if (Physical(geometry, copy, page) == physical)
                logical = page;
        }
        if (!logical)
            continue;
        const std::optional<uint8_t> upper =
            ControlStateOf(geometry, volume, Physical(geometry, copy, partition.lastPage));
        const std::optional<uint8_t> lower =
            ControlStateOf(geometry, volume, Physical(geometry, copy, partition.lastPage - 1));
        if ((upper == 0 && lower == 0) || !Verifies(SectorAt(volume, (physical + 1) * geometry.perPage - 1)))
            return {};
        const auto held = volume.begin() + static_cast<ptrdiff_t>(backup * pageBytes);
        const auto before = volume.begin() + static_cast<ptrdiff_t>(physical * pageBytes);
        std::vector<uint8_t> after(before, before + static_cast<ptrdiff_t>(pageBytes));
        std::ranges::copy(bytes, after.begin() + static_cast<ptrdiff_t>(offset - physical * pageBytes));
        if (std::equal(held, held + static_cast<ptrdiff_t>(pageBytes), before) ||
            std::equal(held, held + static_cast<ptrdiff_t>(pageBytes), after.begin()))
            return {};
        for (unsigned page = 0; page < geometry.pages; ++page) {
            if (std::equal(held, held + static_cast<ptrdiff_t>(pageBytes),
                           volume.begin() + static_cast<ptrdiff_t>(page * pageBytes)) &&
                page != backup)
                return "page " + std::to_string(physical) + " is programmed with a change shown and the backup page " +
                       std::to_string(backup) + " holding page " + std::to_string(page);
        }
        return "page " + std::to_string(physical) + " is programmed with a change shown and the backup page " +
               std::to_string(backup) + " holding another page";
    }
    return {};
}

// What the format holds and nothing more: area 0 keeps only its ring copies.
inline void ForgetAllButTheFormat(const Geometry& geometry, std::vector<uint8_t>& volume)
{
    for (size_t sector = 0; sector < kTablePages * geometry.perPage; ++sector) {
        if (sector >= kRingSlots || !IsRingCopy(SectorAt(volume, sector)))
            std::fill_n(SectorAt(volume, sector), kSectorBytes, uint8_t{0xFF});
    }
}

// Every partition's backup page erased, so that nothing can be put back from it any more.
inline void EraseBackupPages(const Geometry& geometry, std::vector<uint8_t>& volume)
{
    const std::optional<unsigned> newest = NewestSlot(volume);
    if (geometry.perPage == 1 || !newest)
        return;
    const std::vector<uint8_t> copy(SectorAt(volume, *newest), SectorAt(volume, *newest) + kSectorBytes);
    for (const Partition& partition : PartitionsOf(copy.data())) {
        const size_t backup = Physical(geometry, copy.data(), partition.BackupPage(geometry));
        std::fill_n(volume.begin() + static_cast<ptrdiff_t>(backup * geometry.PageBytes()), geometry.PageBytes(),
                    uint8_t{0xFF});
    }
}

} // namespace MeterModel
