#pragma once

#include "filesystem/Status.h"
#include "filesystem/disk/AreaWear.h"

#include <cstdint>
#include <vector>

// Nothing on the flash says how far a rotation got; the pages themselves have to show it.
//
// The spare and the area's pages form a circle with one page too many. That page, the gap, is the target of the next
// copy, and each copy moves it on by one: from the spare through the area and back to the spare. The gap repeats the
// page before it, or shows the marks of a write that was cut off.
namespace KOS {

class IKDOSDisk;

// Fixed, because the meter may have to complete what was started here.
inline constexpr uint16_t kSparePage = 2;

// A physical page, sector by sector.
struct PageImage {
    std::vector<Sector> sectors;
    bool intact = false; // Every sector verifies, which an erased one never does.

    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(sectors.data()); }
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(sectors.data()); }
};

// As with a sector, only a second mismatch counts.
Result<PageImage> ReadPageImage(IKDOSDisk& disk, uint16_t page);

struct RotationProgress {
    uint16_t nextPage = 0;      // The area's first page: nothing has moved. Behind its last: everything has.
    bool lastPageMoved = false; // Of the last step only the copy from the spare is left.
};

// Whether the area, at rest, has no page that could be taken for the gap.
Result<bool> IsRotationResumable(IKDOSDisk& disk, const RefreshCursor& area);

// Certain for an area that passed `IsRotationResumable` and a spare that was erased. Of any other rotation, the first
// page that looks like the gap is taken for it.
Result<RotationProgress> FindRotationProgress(IKDOSDisk& disk, const RefreshCursor& area);

} // namespace KOS
