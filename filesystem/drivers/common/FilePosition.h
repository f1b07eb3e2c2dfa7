#pragma once

#include "filesystem/core/ObjectDescriptor.h"

#include <algorithm>
#include <cstdint>

namespace KOS {

constexpr uint32_t DivideRoundingUp(uint32_t value, uint32_t divisor)
{
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

constexpr uint32_t SlotsPerCluster(uint32_t clusterSize)
{
    return clusterSize / kSlotSize;
}

// The bitmap bits of a cluster that starts at slot 0.
constexpr unsigned ClusterSlotMask(uint32_t clusterSize)
{
    return (1U << SlotsPerCluster(clusterSize)) - 1;
}

// An operation's own copy of a file's size and cursor. The descriptor and the path object take it over only when the
// operation has succeeded, so a failure leaves them as they were committed.
struct FilePosition {
    // Where a byte's cluster is listed: the number of the index entry in the chain, and the place within that entry.
    struct Place {
        uint32_t entry;
        uint32_t cluster;

        bool operator==(const Place&) const = default;
    };

    bool IsEmpty() const { return size == 0; }
    bool AtStart() const { return cursor.position == 0; }
    bool AtEnd() const { return cursor.position == size; }
    bool AtClusterBoundary() const { return cursor.position % clusterSize == 0; }
    bool AtIndexBoundary() const { return cursor.position % (kClustersPerIndexEntry * clusterSize) == 0; }

    Place SplitPosition(uint32_t position) const
    {
        const uint32_t cluster = position / clusterSize;
        return {cluster / kClustersPerIndexEntry, cluster % kClustersPerIndexEntry};
    }

    // At the end of the file the cursor rests on the last byte's cluster.
    Place CursorPlaceAt(uint32_t position) const
    {
        return SplitPosition(position == size && position != 0 ? position - 1 : position);
    }

    uint32_t ClusterSlot() const { return CursorPlaceAt(cursor.position).cluster; }
    // Of the cluster to add at the end of the file, or of the one just cut off it.
    uint32_t NextClusterSlot() const { return AtStart() ? 0 : (ClusterSlot() + 1) % kClustersPerIndexEntry; }
    // Of the position's byte in its sector's payload.
    uint32_t ClusterOffset() const { return cursor.cluster.Slot() * kSlotSize + cursor.position % clusterSize; }

    // What one step moves: it never crosses a cluster's end, nor from inside the file the file's end.
    uint32_t ReadChunk(uint32_t wanted) const
    {
        const uint32_t chunk = std::min(wanted, clusterSize - cursor.position % clusterSize);
        return AtEnd() ? chunk : std::min(chunk, size - cursor.position);
    }

    // What one step cuts off the end.
    uint32_t TruncateChunk(uint32_t wanted) const
    {
        return std::min(wanted, AtClusterBoundary() ? clusterSize : cursor.position % clusterSize);
    }

    SlotAddress address{}; // Of the directory entry.
    uint32_t size = 0;
    uint32_t clusterSize = 0;
    FileCursor cursor{};
};

} // namespace KOS
