#pragma once

#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {

inline constexpr uint8_t kIdle = 0;
inline constexpr uint8_t kOpen = 1;
inline constexpr uint8_t kCommit = 2;
inline constexpr uint8_t kCopied = 128;

// One change of a volume too young for any rotation, and the flash as a power cut during it would leave it.
class Interruption {
public:
    template <class Change>
    Interruption(TestVolume& volume, Change change) : before(Tree())
    {
        EXPECT_EQ(volume.Remount(), Status::Ok);
        start_ = volume.Flash().Bytes();
        volume.Flash().StartRecording();
        EXPECT_EQ(change(), Status::Ok);
        writes = volume.Flash().StopRecording();
        after = Tree();

        const CKPartition& partition = volume.Partition();
        lowerOffset = (partition.FirstSector() + partition.Descriptor().lowerControlSector) * size_t{kSectorSize};
        upperOffset = (partition.FirstSector() + partition.Descriptor().upperControlSector) * size_t{kSectorSize};
    }

    FlashBytes AfterWrites(size_t count) const
    {
        FlashBytes flash = start_;
        for (const DeviceWrite& write : std::span(writes).first(count))
            write.ApplyTo(flash);
        return flash;
    }

    // The moment with these control states that leaves a recovery most to do: the first one once the commit has been
    // requested, and otherwise the last.
    FlashBytes WithStates(uint8_t lower, uint8_t upper) const
    {
        FlashBytes flash = start_;
        FlashBytes found;
        for (const DeviceWrite& write : writes) {
            write.ApplyTo(flash);
            const bool keepFirst = !found.empty() && (lower == kCommit || upper == kCommit);
            if (flash[lowerOffset] == lower && flash[upperOffset] == upper && !keepFirst)
                found = flash;
        }
        EXPECT_FALSE(found.empty()) << "the control sectors never held " << +lower << " and " << +upper;
        return found;
    }

    // The same, whichever sector is the current one; the other is idle.
    FlashBytes WithCurrentState(uint8_t state) const
    {
        const bool lowerIsOlder = static_cast<uint8_t>(start_[lowerOffset + 3] + 1) == start_[upperOffset + 3];
        return lowerIsOlder ? WithStates(state, kIdle) : WithStates(kIdle, state);
    }

    FileTree before;
    FileTree after;
    std::vector<DeviceWrite> writes;
    size_t lowerOffset = 0; // Of the control sectors, in the flash.
    size_t upperOffset = 0;

private:
    FlashBytes start_;
};

} // namespace KOS::Testing
