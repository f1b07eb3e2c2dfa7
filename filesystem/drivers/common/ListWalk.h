#pragma once

#include "filesystem/Status.h"
#include "filesystem/format/LoopGuard.h"
#include "filesystem/format/PartitionDescriptor.h"
#include "filesystem/format/Sector.h"

namespace KOS {

// The lists whose members hold entries and file data; every other sector of the data area is free.
inline constexpr SectorType kUsedLists[] = {SectorType::Directory, SectorType::Index, SectorType::Data};

// A type without a list is the fatal assertion.
inline ListEnds& GetListEnds(PartitionDescriptor& descriptor, SectorType type)
{
    switch (type) {
    case SectorType::Index:
        return descriptor.indexList;
    case SectorType::Directory:
        return descriptor.directoryList;
    case SectorType::Data:
        return descriptor.dataList;
    default:
        Require(type == SectorType::Free);
        return descriptor.freeList;
    }
}

// The directory list always holds sector 0, whose address is that of "no link".
inline bool IsListEmpty(const ListEnds& ends, SectorType type)
{
    return type != SectorType::Directory && ends.head.Sector() == 0;
}

// Calls `visit(address, previous)` from head to tail; it answers the member's next link.
template <class Visit>
Status WalkList(const ListEnds& ends, SectorType type, Visit visit)
{
    if (IsListEmpty(ends, type))
        return Status::Ok;
    LoopGuard guard;
    for (SlotAddress address = ends.head, previous = kNoLink; !guard.Revisits(address);) {
        const Result<SlotAddress> next = visit(address, previous);
        KOS_TRY(next);
        if (address.Sector() == ends.tail.Sector())
            return Status::Ok;
        // Sector 0 is a member of the directory list, so there a link of 0 ends the walk only at the tail.
        if (*next == kNoLink && type != SectorType::Directory)
            break;
        previous = address;
        address = *next;
    }
    return Status::Inconsistent;
}

} // namespace KOS
