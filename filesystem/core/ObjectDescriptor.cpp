#include "filesystem/core/ObjectDescriptor.h"

#include <limits>

namespace KOS {

void ObjectDescriptor::SetEntry(SlotAddress entry, std::string_view name, EntryKind kind, uint8_t attributes)
{
    InitEntryInfo(info, name, kind, kEntryFlag, attributes);
    address = entry;
}

void ObjectDescriptor::CopyInfo(const EntryInfo& stored)
{
    InitEntryInfo(info, stored.Name(), stored.kind, stored.flag, stored.attributes);
    info.bigEndianSize = stored.bigEndianSize;
}

void ObjectDescriptor::CopyInfo(SlotAddress entry, const EntryInfo& stored)
{
    address = entry;
    CopyInfo(stored);
}

void ObjectDescriptor::ClearLinks()
{
    parent = nullptr;
    children.clear();
}

Status ObjectDescriptor::Open(LockMode mode, bool lookUp)
{
    if (openCount == std::numeric_limits<uint8_t>::max())
        return Status::OutOfRange;
    if (mode == LockMode::None)
        return Status::BadArgument;
    if (lock == LockMode::Exclusive && !lookUp)
        return Status::Busy;
    if (lock == LockMode::Shared && mode == LockMode::Exclusive)
        return Status::Busy;

    if (lock == LockMode::None && !lookUp)
        lock = mode;
    ++openCount;
    return Status::Ok;
}

Status ObjectDescriptor::Close()
{
    if (openCount > 0 && --openCount == 0)
        lock = LockMode::None;
    return Status::Ok;
}

} // namespace KOS
