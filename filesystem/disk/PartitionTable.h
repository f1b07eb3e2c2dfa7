#pragma once

#include "filesystem/format/PartitionDescriptor.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace KOS {

// Up to four descriptors, which keep their addresses until they are removed or the table is cleared.
class PartitionTable {
public:
    static constexpr unsigned kCapacity = 4;

    unsigned Count() const { return static_cast<unsigned>(descriptors_.size()); }
    // An index from the count on is the fatal assertion.
    PartitionDescriptor& At(unsigned index) const;

    // Whether the descriptor starts behind the ring's pages, has a key of its own and has neither end inside another
    // partition. Puts its first and last page in order.
    bool CanAdd(PartitionDescriptor& descriptor) const;
    bool Add(PartitionDescriptor descriptor);
    // Hands that very descriptor back to the caller; null when the table does not hold it.
    std::unique_ptr<PartitionDescriptor> Remove(const PartitionDescriptor* descriptor);
    // Only the low byte of `key` counts.
    PartitionDescriptor* Find(uint16_t key) const;
    void Clear() { descriptors_.clear(); }

private:
    std::vector<std::unique_ptr<PartitionDescriptor>> descriptors_;
};

} // namespace KOS
