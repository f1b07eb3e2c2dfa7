#pragma once

#include "Src/Functions/BitSet.h"
#include "Src/Functions/CKAddressPairList.h"
#include "Src/Functions/CKDOSAddressCache.h"
#include "filesystem/drivers/common/CKMappedFileSystem.h"

#include <optional>

namespace KOS {

// Where the log sectors of the open transaction lie, as pairs of physical and logical sector. Only this memory knows:
// after a cut they are found nowhere, and come back when the free list is rebuilt.
class CKFileSystemDataFlashV2ModifiedBlocksList {
public:
    static constexpr uint16_t kNone = 0xFFFF;

    explicit CKFileSystemDataFlashV2ModifiedBlocksList(uint16_t dataSectors);

    // Forgets the counts, and with `Reset` the pairs too.
    void Restart();
    void Reset();
    bool IsEmpty() const { return lastLog_ == kNone || pairs_.IsEmpty(); }
    uint16_t LastLog() const { return lastLog_; }

    // None when the pair is not in use.
    std::optional<AddressPair> Get(uint16_t log);
    // False when it is.
    bool Add(uint16_t log, uint16_t physical, uint16_t logical);
    AddressPair& Item(uint16_t log);

    // Where the next entry goes. The log has room for every sector of a sound data area.
    uint16_t NextLogIndex() const { return entries_ / PayloadWords::kCount; }
    unsigned NextWord() const { return entries_ % PayloadWords::kCount; }
    bool IsFull() const { return NextLogIndex() >= capacity_; }
    void CountEntry() { ++entries_; }

private:
    uint16_t capacity_;
    uint16_t lastLog_ = kNone;
    uint16_t entries_ = 0;
    CKAddressPairList pairs_;
};

struct CKFileSystemDataFlashV2DataStorage : CKMappedDataStorage {
    CKFileSystemDataFlashV2DataStorage(uint16_t reserved, uint16_t sectors);

    // As after a mount.
    void Reset();

    CKDOSAddressCache addressCache;
    // The map sectors changed since the two copies were last made equal.
    BitSet changedMaps;
    CKFileSystemDataFlashV2ModifiedBlocksList modifiedBlocks;
    // The physical sectors written fresh in the open transaction, which a further change may overwrite.
    ChunkedBitSet shadowed;
};

} // namespace KOS
