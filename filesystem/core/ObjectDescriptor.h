#pragma once

#include "filesystem/Status.h"
#include "filesystem/format/Entries.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace KOS {

enum class LockMode { None = 0, Exclusive = 1, Shared = 2 };

// An entry that is open or lies on the path of one that is. The partition owns the tree of them; a path object
// refers to its descriptor weakly, so that it counts as closed once the partition is unmounted.
struct ObjectDescriptor : std::enable_shared_from_this<ObjectDescriptor> {
    // For an entry just created.
    void SetEntry(SlotAddress entry, std::string_view name, EntryKind kind, uint8_t attributes);
    // Everything but the reserved byte.
    void CopyInfo(const EntryInfo& stored);
    void CopyInfo(SlotAddress entry, const EntryInfo& stored);
    void ClearLinks();

    // Takes one opening. A look-up never sets a lock and passes an exclusive one.
    Status Open(LockMode mode, bool lookUp);
    Status Close();

    EntryInfo info;
    SlotAddress address;
    uint8_t openCount = 0;
    LockMode lock = LockMode::None;
    // Changes whenever the file's clusters may have, which tells a cursor to find its place again. Never 0.
    uint64_t revision = 1;
    ObjectDescriptor* parent = nullptr;
    std::vector<std::shared_ptr<ObjectDescriptor>> children; // In the order they were cached.
};

struct ObjectAttributes {
    static ObjectAttributes FromEntry(const EntryInfo& info)
    {
        return {static_cast<uint8_t>(info.attributes & kAttributeReadWrite)};
    }

    uint8_t bits = 0;
};

// A path object's place in a file or in a listing.
struct FileCursor {
    void Reset(SlotAddress address) { *this = {.entry = address}; }

    // In a file, the index entry and cluster of the byte at the position (at the end of the file, of the last byte);
    // an empty file has its directory entry and no cluster. In a listing, `entry` was listed last, or is `kNoLink`
    // when all that was listed has been removed since.
    SlotAddress entry{};
    SlotAddress cluster{};
    uint32_t position = 0; // In a listing, 32 for each entry listed.
    uint64_t revision = 0; // Of the descriptor when `entry` and `cluster` were found.
};

} // namespace KOS
