/*
 * Keeps each descriptor in an allocation of its own behind an owning pointer, so that the
 * addresses At and Find give out survive the growing and shrinking of the vector. Add is the one
 * way in and runs CanAdd first. Remove passes ownership back out.
 */
#include "filesystem/disk/PartitionTable.h"

#include "filesystem/format/PartitionSector.h"

#include <algorithm>

namespace KOS {

PartitionDescriptor& PartitionTable::At(unsigned index) const
{
    Require(index < Count());
    return *descriptors_[index];
}

bool PartitionTable::CanAdd(PartitionDescriptor& descriptor) const
{
    // Both ends, because either may turn out to be the first.
    if (std::min(descriptor.firstPage, descriptor.lastPage) < kTableAreaPages)
        return false;
    if (descriptor.firstPage > descriptor.lastPage)
        std::swap(descriptor.firstPage, descriptor.lastPage);
    return std::ranges::none_of(descriptors_, [&](const auto& other) { return descriptor.CollidesWith(*other); });
}

bool PartitionTable::Add(PartitionDescriptor descriptor)
{
    if (Count() == kCapacity || !CanAdd(descriptor))
        return false;
    // CanAdd has put this copy's pages in order, so 900 to 800 is stored as 800 to 900; the
    // caller's own descriptor stays as it was.
    descriptors_.push_back(std::make_unique<PartitionDescriptor>(descriptor));
    return true;
}

std::unique_ptr<PartitionDescriptor> PartitionTable::Remove(const PartitionDescriptor* descriptor)
{
    const auto place = std::ranges::find_if(descriptors_, [&](const auto& own) { return own.get() == descriptor; });
    if (place == descriptors_.end())
        return nullptr;
    // Moved out before the erase, which would otherwise destroy the descriptor.
    std::unique_ptr<PartitionDescriptor> removed = std::move(*place);
    descriptors_.erase(place);
    return removed;
}

PartitionDescriptor* PartitionTable::Find(uint16_t key) const
{
    const auto place = std::ranges::find(descriptors_, key & 0xFF, &PartitionDescriptor::key);
    return place == descriptors_.end() ? nullptr : place->get();
}

} // namespace KOS
