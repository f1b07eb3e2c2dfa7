#pragma once

#include "commons/sources/hardware/dataflash/ChdDataFlash.h"
#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/disk/IKDOSDiskFlashAT45XXX.h"
#include "filesystem/disk/IKDOSDiskFlashAT45XXXV3.h"
#include "filesystem/format/Sequence.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <limits>

// A disk on a chip in memory whose transfers can be counted, failed and torn.
namespace DiskTests {

using namespace KOS;
using Bytes = std::vector<uint8_t>;

// What a failing write leaves in its page.
enum class Tear { Nothing, Everything, Garbage, Erased, FirstSector, AllButLastSector, GarbageAtTheEnd };

// Fails `count` transfers of one direction after letting `after` pass. `DeviceLost` fails all that follow too.
struct Fault {
    unsigned after = 0;
    unsigned count = 0;
    Status status = Status::TransferIncomplete;
    Tear tear = Tear::Nothing;

    static constexpr unsigned kAlways = std::numeric_limits<unsigned>::max();
    static Fault Cut(unsigned after, Tear tear = Tear::Nothing) { return {after, 1, Status::DeviceLost, tear}; }
};

// Like the real chip, it programs whole pages from buffer 1.
class MemoryChip : public KME::ChdDataFlash {
public:
    // The smallest chip with that many sectors a page.
    explicit MemoryChip(unsigned perPage) : bytes(kSectorSize * 2048 * perPage * perPage, 0xFF) { SelectGeometry(); }

    bool Open() override { return isOpen = true; }
    bool Close() override { return !(isOpen = false); }
    uint32_t GetTotalSize() override { return static_cast<uint32_t>(bytes.size()); }
    bool IsAvailable() override { return true; }

    bool ReadPage(uint16_t page, uint16_t offset, uint8_t* destination, uint16_t length) override
    {
        ++reads;
        if (!Admits(page, offset, length) || Strikes(readFault))
            return false;
        std::copy_n(PageAt(page) + offset, length, destination);
        return true;
    }

    bool WritePage(uint16_t page, uint16_t offset, const uint8_t* source, uint16_t length) override
    {
        return Admits(page, offset, length) && WriteBuffer(0, offset, source, length) && ProgramBufferToPage(page, 0);
    }

    bool LoadPageToBuffer(uint16_t page) override { return ReadPage(page, 0, Buffer1().data(), GetPageSize()); }

    bool ProgramBufferToPage(uint16_t page, uint16_t /*offset*/) override
    {
        if (!Admits(page, 0, 0))
            return false;
        written.push_back(page);
        const bool fails = Strikes(writeFault);
        Program(PageAt(page), fails ? writeFault.tear : Tear::Everything);
        return !fails;
    }

    uint8_t* PageAt(unsigned page) { return &bytes.at(page * GetPageSize()); }

    Sector Get(unsigned sector) const
    {
        Sector data;
        std::memcpy(data.Bytes(), &bytes.at(sector * kSectorSize), kSectorSize);
        return data;
    }

    void Set(unsigned sector, const Sector& data) { std::memcpy(&bytes.at(sector * kSectorSize), &data, kSectorSize); }

    // Power back on, no fault pending, nothing counted.
    void Restart()
    {
        lost = false;
        readFault = writeFault = {};
        reads = 0;
        written.clear();
    }

    Bytes bytes;
    bool isOpen = false;
    bool lost = false;
    Fault readFault;
    Fault writeFault;
    unsigned reads = 0;
    std::vector<uint16_t> written; // Pages, those that failed included.

private:
    bool Admits(uint16_t page, uint16_t offset, uint16_t length)
    {
        if (lost || !isOpen)
            return Finish(Status::DeviceLost);
        return Finish(page < GetPageCount() && FitsPage(offset, length) ? Status::Ok : Status::OutOfRange);
    }

    bool Strikes(Fault& fault)
    {
        if (fault.count == 0 || (fault.after > 0 && fault.after-- > 0))
            return false;
        --fault.count;
        lost = fault.status == Status::DeviceLost;
        return !Finish(fault.status);
    }

    void Program(uint8_t* page, Tear tear)
    {
        const unsigned size = GetPageSize();
        switch (tear) {
        case Tear::Nothing:
            break;
        case Tear::Everything:
            std::copy_n(Buffer1().data(), size, page);
            break;
        case Tear::FirstSector:
            std::copy_n(Buffer1().data(), kSectorSize, page);
            break;
        case Tear::AllButLastSector:
            std::copy_n(Buffer1().data(), size - kSectorSize, page);
            break;
        case Tear::Garbage:
            std::fill_n(page, size, 0x58);
            break;
        case Tear::Erased:
            std::fill_n(page, size, 0xFF);
            break;
        case Tear::GarbageAtTheEnd:
            std::fill_n(page + size - 100, 100, 0x58);
            break;
        }
    }
};

template <class AT45>
class DiskOn : public AT45 {
public:
    explicit DiskOn(MemoryChip& chip) : AT45('E'), chip_(chip) {}
    IKDataStorage* Storage() override { return &chip_; }

private:
    MemoryChip& chip_;
};

inline PartitionDescriptor Partition(char key, uint16_t firstPage, uint16_t lastPage, uint16_t flags = 0x0E)
{
    return {.typeId = kFileSystemV3,
            .key = static_cast<uint16_t>(key),
            .firstPage = firstPage,
            .lastPage = lastPage,
            .flags = flags};
}

inline PartitionTable TableOf(std::initializer_list<PartitionDescriptor> descriptors)
{
    PartitionTable table;
    for (const PartitionDescriptor& descriptor : descriptors)
        EXPECT_TRUE(table.Add(descriptor));
    return table;
}

// The chip, the registry's cache entries and the disk, which is registered at first with partition A on pages 8..2047.
template <class AT45>
class BenchOf {
public:
    explicit BenchOf(unsigned sectorsPerPage) : perPage(sectorsPerPage), chip(sectorsPerPage)
    {
        for (CachedSector& entry : entries_)
            cache.Put(&entry);
        EXPECT_EQ(Boot(), Status::Ok);
        EXPECT_EQ(disk->SetPartitionTable(TableOf({Partition('A', 8, 2047)})), Status::Ok);
        chip.Restart();
    }

    ~BenchOf()
    {
        registry.AbandonDisk(*disk);
        registry.SetMaintenance(true, false);
        for (CachedSector& entry : entries_)
            EXPECT_TRUE(cache.Remove(&entry)) << "an entry never came back";
    }

    // A new disk object that knows only what is on the chip. Pending faults stay.
    Status Boot()
    {
        if (disk)
            registry.AbandonDisk(*disk);
        disk = std::make_unique<DiskOn<AT45>>(chip);
        return registry.AddDisk(disk.get());
    }

    Status Reboot()
    {
        chip.Restart();
        return Boot();
    }

    // An intact data sector that no other number gives.
    Sector Marked(unsigned number) const
    {
        Sector sector{};
        InitSector(sector, SectorType::Data, kNoLink, true);
        StoreBigEndian32(&sector.payload[0], number);
        StoreBigEndian32(&sector.payload[kPayloadSize - 4], ~number);
        disk->StampChecksum(sector);
        return sector;
    }

    // Each sector marked with its own number.
    void Fill(unsigned firstPage, unsigned lastPage)
    {
        for (unsigned sector = firstPage * perPage; sector < (lastPage + 1) * perPage; ++sector)
            chip.Set(sector, Marked(sector));
    }

    Status Write(unsigned sector, unsigned mark)
    {
        return disk->WriteSector(static_cast<uint16_t>(sector), Marked(mark).Bytes(), kSectorSize);
    }

    Sector Read(unsigned sector)
    {
        Sector data{};
        EXPECT_EQ(disk->ReadSector(static_cast<uint16_t>(sector), data.Bytes(), kSectorSize), Status::Ok);
        return data;
    }

    void Dirty(unsigned sector, unsigned mark)
    {
        HeldSector held = disk->NewSector(static_cast<uint16_t>(sector));
        ASSERT_EQ(held.Error(), Status::Ok);
        *held = Marked(mark);
        disk->MarkDirty(std::move(held));
    }

    void SetCount(uint8_t area, uint16_t count)
    {
        AreaWords counters = disk->Wear().Counters();
        counters[area] = count;
        disk->Wear().Load(counters);
    }

    uint16_t Count(uint8_t area) const { return disk->Wear().Counters()[area]; }

    // A save that has something new to say.
    Status SaveChange()
    {
        disk->Table().At(0).flags ^= 0x100;
        return disk->SaveOwnPartitionTable();
    }

    // Has the ring's newest copy cover the programs to come, so that the traffic seen is that of the writes alone.
    void CoverLaterPrograms()
    {
        for (uint8_t area = 1; area <= kLastArea; ++area)
            disk->Wear().Reserve(area, 1000);
        EXPECT_EQ(disk->SaveOwnPartitionTable(), Status::Ok);
        chip.Restart();
    }

    // Changes the newest copy on the chip, and leaves it intact. A save that had nothing new to say wrote none, and
    // only moved the disk's current copy on.
    void EditCurrentCopy(const std::function<void(Sector&)>& edit)
    {
        uint8_t newest = disk->CurrentCopy();
        for (uint8_t slot = 0; slot < kRingSlots; ++slot) {
            const Sector copy = chip.Get(slot);
            if (disk->VerifyChecksum(copy) == Status::Ok && copy.header.Type() == SectorType::PartitionTable &&
                CompareSequence16(chip.Get(newest).header.Sequence(), copy.header.Sequence()) < 0)
                newest = slot;
        }
        Sector copy = chip.Get(newest);
        edit(copy);
        disk->StampChecksum(copy);
        chip.Set(newest, copy);
    }

    const unsigned perPage;
    CKDOS& registry = CKDOS::Instance();
    SectorCacheList& cache = registry.Cache();
    MemoryChip chip;
    std::unique_ptr<DiskOn<AT45>> disk;

private:
    std::vector<CachedSector> entries_{SectorCacheList::kCapacity};
};

using Bench = BenchOf<IKDOSDiskFlashAT45XXXV3>;
using BenchV1 = BenchOf<IKDOSDiskFlashAT45XXX>;

// The percentages that a disk reports.
inline std::vector<int>& WatchProgress(IKDOSDisk& disk)
{
    static std::vector<int> reports;
    reports.clear();
    disk.SetCallback([](int percent) { reports.push_back(percent); });
    return reports;
}

} // namespace DiskTests
