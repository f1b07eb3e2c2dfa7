#pragma once

#include "filesystem/format/Sector.h"

namespace KOS {

class CKPartition;

// A numbering of its own, apart from `Status`.
enum class CheckCode : int {
    Consistent = 0,
    NoPartition = 1, // V3 also: no control sector.
    NoDisk = 2,
    NoDescriptor = 3,
    FreeListBroken = 4,
    IndexListBroken = 5,
    DirectoryListBroken = 6,
    DataListBroken = 7,
    ControlEntriesWrong = 8,
    SectorOnNoList = 9,
    UpdateOpen = 11,
    CommitUnfinished = 12,
    OtherControlSectorWrong = 13,
    WrongFileSystem = 14,
    WrongTypeOrRole = 15,
    ControlSectorUnreadable = 16,
    WrongParity = 17,
    IndexChainBroken = 18,
    DirectoryChainBroken = 19,
    DataChainBroken = 20,
    FreeCountWrong = 21,
    RemovalPending = 22,
    UsedCountWrong = 23,
};

// Verifies that a partition's sectors form a consistent file system. It never changes the flash.
class IKPartitionChecker {
public:
    virtual ~IKPartitionChecker() = default;

    virtual CheckCode Check(CKPartition* partition) = 0;
    // Every sector of the data area reads, and `Check` finds nothing.
    virtual bool IsValid(CKPartition& partition) = 0;

    // The letters that mark sectors during a check. `LetterToType` does not take the 'U' of an erased sector.
    static char TypeToLetter(SectorType type);
    static SectorType LetterToType(char letter);
};

} // namespace KOS
