#include "filesystem/disk/AreaWear.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <limits>

namespace KOS {
namespace {

uint64_t BitOf(uint8_t area)
{
    Require(area <= kLastArea);
    return uint64_t{1} << area;
}

} // namespace

RefreshCursor RefreshCursor::AtStartOf(const IKDataStorage& storage, unsigned area)
{
    if (area > kLastArea)
        return {};
    const auto number = static_cast<uint8_t>(area);
    const uint16_t first = storage.GetAreaFirstPage(number);
    if (first == IKDataStorage::kNoPage)
        return {};
    return {.first = first, .last = storage.GetAreaLastPage(number), .current = first, .area = number};
}

void AreaWear::Load(const AreaWords& counters)
{
    counters_ = stored_ = counters;
    flagged_ = 0;
}

AreaWords AreaWear::ToStore() const
{
    AreaWords stored;
    std::ranges::transform(counters_, stored_, stored.begin(), [](uint16_t a, uint16_t b) { return std::max(a, b); });
    return stored;
}

bool AreaWear::Covers(uint8_t area, unsigned programs) const
{
    // A counter that has reached its top counts no more.
    return area == kTableArea || unsigned{CounterOf(area)} + programs <= stored_[area] ||
           stored_[area] == std::numeric_limits<uint16_t>::max();
}

void AreaWear::Reserve(uint8_t area, unsigned programs)
{
    if (area == kTableArea)
        return;
    // The meter's own software adds its write to the count it finds and rotates the area past the threshold. Room
    // never takes a count there before the programs do: a counter below it is covered one program at a time from
    // there on, and one at it or past it says so itself already.
    const unsigned counter = CounterOf(area);
    const unsigned ceiling = counter > kLastQuietCount ? UINT_MAX : std::max(unsigned{kLastQuietCount}, counter + 1);
    stored_[area] =
        static_cast<uint16_t>(std::min({counter + programs, ceiling, unsigned{std::numeric_limits<uint16_t>::max()}}));
}

uint16_t& AreaWear::CounterOf(uint8_t area)
{
    Require(area <= kLastArea);
    return counters_[area];
}

uint16_t AreaWear::CounterOf(uint8_t area) const
{
    Require(area <= kLastArea);
    return counters_[area];
}

void AreaWear::Increment(uint8_t area)
{
    if (area != kTableArea && CounterOf(area) < std::numeric_limits<uint16_t>::max())
        ++CounterOf(area);
}

void AreaWear::Decrement(uint8_t area)
{
    if (CounterOf(area) > 0)
        --CounterOf(area);
}

void AreaWear::Reset(uint8_t area)
{
    CounterOf(area) = 0;
}

void AreaWear::FlagArea(uint8_t area)
{
    if (area != kTableArea)
        flagged_ |= BitOf(area);
}

void AreaWear::FlagWornAreas(const IKDataStorage& storage)
{
    for (uint8_t area = 1; area <= kLastArea; ++area) {
        if (IsWorn(area) && storage.GetAreaFirstPage(area) != IKDataStorage::kNoPage)
            FlagArea(area);
    }
}

bool AreaWear::CountTableWrite(uint16_t sequence)
{
    if (sequence == 0 || sequence % kWornAt != 0)
        return false;
    flagged_ |= BitOf(kTableArea);
    return true;
}

void AreaWear::ClearFlag(uint8_t area)
{
    flagged_ &= ~BitOf(area);
}

uint8_t AreaWear::FirstFlagged() const
{
    return AnyFlagged() ? static_cast<uint8_t>(std::countr_zero(flagged_)) : kNoArea;
}

void AreaWear::MarkTreated(uint8_t area, uint16_t programsSince)
{
    CounterOf(area) = stored_[area] = programsSince;
    ClearFlag(area);
}

} // namespace KOS
