#pragma once

#include "filesystem/disk/IKDataStorage.h"
#include "filesystem/format/PartitionSector.h"

#include <cstdint>

namespace KOS {

// The erase area under maintenance and the next page to treat.
struct RefreshCursor {
    uint16_t first = 0;
    uint16_t last = 0;
    uint16_t current = 0;
    uint8_t area = kNoArea;

    // Idle when the chip has no such area.
    static RefreshCursor AtStartOf(const IKDataStorage& storage, unsigned area);

    bool IsIdle() const { return area == kNoArea; }
    bool HasPageLeft() const { return !IsIdle() && current <= last; }
};

// How often each erase area has been written since its last maintenance, and which areas wait for the next.
// An area above 32 is the fatal assertion, except in `IsWorn`.
class AreaWear {
public:
    static constexpr uint16_t kWornAt = 9500;
    // A page keeps its data only while its area takes fewer programs than this since the page's own last one.
    static constexpr uint16_t kAgeLimit = 10000;
    // The highest count in the ring that the meter's own software, counting its next write on top, leaves unflagged.
    static constexpr uint16_t kLastQuietCount = kWornAt - 2;

    const AreaWords& Counters() const { return counters_; }
    // Also clears the flags. The counters are taken to be stored as they are.
    void Load(const AreaWords& counters);

    // What the ring's newest copy holds for each area, never below the counter. A ring copy may hold more than the
    // counter: room for programs still to come, so that a cable pulled before the next copy loses none of them.
    AreaWords ToStore() const;
    // Whether the newest copy covers this many more programs of the area. Area 0 has no counter, and always does.
    bool Covers(uint8_t area, unsigned programs) const;
    // The next copy leaves room for this many more programs of the area, but none past `kLastQuietCount` that the
    // counter has not reached.
    void Reserve(uint8_t area, unsigned programs);
    // The next copy holds the counters as they are, with no room for more.
    void ReleaseReserves() { stored_ = counters_; }
    // For a copy that may not have arrived: the room it was to make is taken back, and the counts stay.
    const AreaWords& Reserves() const { return stored_; }
    void TakeBackReserves(const AreaWords& reserves) { stored_ = reserves; }

    // Area 0 has no counter.
    void Increment(uint8_t area);
    void Decrement(uint8_t area);
    void Reset(uint8_t area);
    bool IsWorn(uint8_t area) const { return area <= kLastArea && counters_[area] >= kWornAt; }

    // Area 0 is flagged only by `CountTableWrite`.
    void FlagArea(uint8_t area);
    // Only areas that the chip has: the counters come from the flash.
    void FlagWornAreas(const IKDataStorage& storage);
    // The count of area 0 is the ring's sequence number, which nothing may reset. So that area is flagged each time
    // the number reaches a multiple of the limit, and not whenever it is above. True when it was.
    bool CountTableWrite(uint16_t sequence);
    void ClearFlag(uint8_t area);
    bool AnyFlagged() const { return flagged_ != 0; }
    // The lowest; `kNoArea` when there is none.
    uint8_t FirstFlagged() const;

    // The area's count starts again, from the programs that its treatment made after the first page it rewrote.
    void MarkTreated(uint8_t area, uint16_t programsSince = 0);

private:
    uint16_t& CounterOf(uint8_t area);
    uint16_t CounterOf(uint8_t area) const;

    AreaWords counters_{};
    AreaWords stored_{};   // Raised only with a copy on its way; the counter may have passed it since.
    uint64_t flagged_ = 0; // Bit a: area a.
};

} // namespace KOS
