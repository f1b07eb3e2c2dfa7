#pragma once

#include "filesystem/core/CKPartition.h"
#include "filesystem/core/IKPartitionChecker.h"
#include "filesystem/disk/SectorCache.h"

#include <array>
#include <cstdint>
#include <vector>

namespace KOS {

// The frame of a check and the list walk, the same in all versions.
class CKPartitionChecker : public IKPartitionChecker {
public:
    CheckCode Check(CKPartition* partition) override;
    bool IsValid(CKPartition& partition) override;

protected:
    // For each physical sector the letter of what it was found on, or 0. It lives as long as one check.
    class SectorMap {
    public:
        explicit SectorMap(uint16_t sectors) : letters_(sectors) {}

        // False when the sector is marked already or lies outside the partition.
        bool Mark(uint16_t sector, SectorType type);
        bool AllMarkedBelow(uint16_t end) const;

    private:
        std::vector<char> letters_;
    };

    struct ListCounts {
        unsigned free = 0;
        unsigned used = 0; // On the other three lists and not obsolete.
    };

    explicit CKPartitionChecker(uint16_t typeId) : typeId_(typeId) {}

    // Makes the logical sectors readable and answers their number; 0 when the partition has no such layout.
    virtual uint16_t PrepareDataArea(CKPartition& partition) = 0;
    virtual Result<uint16_t> PhysicalOf(CKPartition& partition, uint16_t logical) = 0;
    virtual CheckCode CheckSectors(CKPartition& partition, SectorMap& map) = 0;
    virtual bool AllowsObsolete() const { return false; }

    CheckCode CheckIdentity(const CKPartition* partition) const;
    HeldSector ReadLogical(CKPartition& partition, uint16_t logical);
    // The first broken list decides.
    CheckCode CheckLists(CKPartition& partition, SectorMap& map, ListCounts& counts);

    // Both control sectors, the current one first. `CheckControlPayload` gets each that is idle and of the right
    // parity, and marks it.
    CheckCode CheckControlSectors(CKPartition& partition, SectorMap& map);
    virtual CheckCode CheckControlPayload(CKPartition& partition, SectorMap& map, uint16_t sector,
                                          const Sector& control);
    static bool WordsUnused(const Sector& sector, unsigned first, unsigned end);

private:
    Status CheckList(CKPartition& partition, SectorMap& map, SectorType type, ListCounts& counts);
    CheckCode CheckControlSector(CKPartition& partition, SectorMap& map, uint16_t sector, bool isCurrent);

    uint16_t typeId_;
};

// The checker of a version whose list ends are kept in the partition table, with a snapshot of those.
class CKListEndsChecker : public CKPartitionChecker {
public:
    void SaveListEnds(const PartitionDescriptor& descriptor) { snapshot_ = EndsOf(descriptor); }
    bool MatchesSavedListEnds(const PartitionDescriptor& descriptor) const { return snapshot_ == EndsOf(descriptor); }
    static bool HaveSameListEnds(const CKPartition& a, const CKPartition& b)
    {
        return EndsOf(a.Descriptor()) == EndsOf(b.Descriptor());
    }

protected:
    using CKPartitionChecker::CKPartitionChecker;

    // The lists, then that every sector of the partition was met.
    CheckCode CheckListsCoverAll(CKPartition& partition, SectorMap& map);

private:
    using Snapshot = std::array<ListEnds, 4>;

    static Snapshot EndsOf(const PartitionDescriptor& d)
    {
        return {d.freeList, d.dataList, d.directoryList, d.indexList};
    }

    Snapshot snapshot_{};
};

} // namespace KOS
