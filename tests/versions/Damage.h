/*
 * Builds damage to a mounted volume out of small functions: a Place finds a sector, a SectorEdit
 * changes it, and Edit joins the two into a Damage. Nothing is looked up until the Damage runs, so
 * a table of them can be built before the volume is in the state to be damaged. The lambdas
 * capture their arguments by copy and may outlive them.
 */
#pragma once

#include "filesystem/drivers/common/CKMappedFileSystem.h"
#include "tests/fixtures/TestVolume.h"

#include <functional>

namespace KOS::Testing {

using Damage = std::function<void(TestVolume&)>;
using SectorEdit = std::function<void(Sector&)>;
// Finds a physical sector of a mounted partition.
using Place = std::function<uint16_t(TestVolume&)>;

inline uint16_t CurrentControl(TestVolume& volume)
{
    return CKMappedFileSystem::GetControlSectors(volume.Partition()).current;
}

inline uint16_t OtherControl(TestVolume& volume)
{
    return CKMappedFileSystem::GetControlSectors(volume.Partition()).other;
}

// V2 only.
inline Place FirstMapOf(const Place& control)
{
    return [=](TestVolume& volume) { return PayloadWords::Get(volume.RawSector(control(volume)), 0); };
}

// The cache entry tells which sector of the disk was read for the logical one. Subtracting the
// first sector of the partition gives the numbering that EditSector and RawBytes use here.
inline uint16_t PhysicalPlace(TestVolume& volume, SlotAddress address)
{
    const HeldSector sector = volume.LogicalSector(address.Sector());
    return static_cast<uint16_t>(sector.Cached().sector - volume.Partition().FirstSector());
}

inline Place EndOf(SectorType list, SlotAddress ListEnds::*end)
{
    return [=](TestVolume& volume) {
        return PhysicalPlace(volume, GetListEnds(volume.Partition().Descriptor(), list).*end);
    };
}

inline Damage Edit(const Place& place, const SectorEdit& edit)
{
    return [=](TestVolume& volume) { volume.EditSector(place(volume), edit); };
}

// The order counts, because `second` looks up its places in a volume that `first` has already
// damaged.
inline Damage Both(const Damage& first, const Damage& second)
{
    return [=](TestVolume& volume) {
        first(volume);
        second(volume);
    };
}

// The flipped bit goes past the cache, so the cache has to be emptied first. A cached copy would
// otherwise hide the damage from later reads.
inline Damage BreakChecksum(const Place& place)
{
    return [=](TestVolume& volume) {
        const uint16_t sector = place(volume);
        volume.EditSector(sector, [](Sector&) {}); // Empties the cache.
        volume.RawBytes(sector).back() ^= 1;
    };
}

inline Damage SetState(const Place& control, uint8_t state)
{
    return Edit(control, [=](Sector& sector) { sector.header.SetState(state); });
}

inline Damage SetWrongRole(const Place& place)
{
    return Edit(place, [](Sector& sector) { sector.header.SetRole(SectorRole::Log); });
}

// Adding one changes the parity of any generation, as from 4 to 5.
inline Damage FlipParity(const Place& control)
{
    return Edit(control, [](Sector& sector) { sector.header.SetGeneration(sector.header.Generation() + 1U); });
}

// The sectors behind the first `length` are then on no list. The used count stays, so no space check notices.
inline void CutFreeList(TestVolume& volume, unsigned length)
{
    ListEnds& free = volume.Partition().Descriptor().freeList;
    free.tail = free.head;
    // For a length of 3 the loop takes two steps and stops at the third member. The list must have
    // at least `length` members.
    for (unsigned member = 1; member < length; ++member)
        free.tail = volume.LogicalSector(free.tail.Sector())->header.NextLink();
    volume.EditSector(PhysicalPlace(volume, free.tail), [](Sector& tail) { tail.header.SetNextLink(kNoLink); });
}

// Puts several sectors on every list, with sector 0 not at the head of the directory list.
inline FileTree Populate()
{
    FileTree tree;
    for (unsigned file = 0; file < 10; ++file) {
        const std::string path = "EA:f" + std::to_string(file);
        tree[path] = Pattern(600, file);
        // A fatal assertion needs a function that returns void, so a failed write is recorded and
        // the loop goes on.
        EXPECT_EQ(WriteFile(path, tree[path]), Status::Ok);
    }
    return tree;
}

inline bool IsFlaggedConsistent(TestVolume& volume)
{
    return volume.Partition().Descriptor().HasFlag(PartitionDescriptor::kConsistent);
}

} // namespace KOS::Testing
