#pragma once

#include "tests/fixtures/TestVolume.h"

#include <functional>

// What the fuzzers of damaged flash images share.
namespace KOS::Testing {

inline RingLayout RingLayoutOf(Version version)
{
    return version == Version::V3 ? RingLayout::V3 : RingLayout::V1;
}

Sector LoadSector(FlashBytes& flash, unsigned number);

// The input as numbers. Behind its end they are 0.
class Choices {
public:
    explicit Choices(std::string_view input) : rest_(input) {}

    bool AnyLeft() const { return !rest_.empty(); }
    uint8_t Byte();
    uint16_t Word();

    template <class Items>
    const auto& Among(const Items& items)
    {
        return items[(std::size(items) > 256 ? Word() : Byte()) % std::size(items)];
    }

private:
    std::string_view rest_;
};

// A volume that has been in use, and the writes of some further changes.
class History {
public:
    // In a worn volume these changes start the treatment of the first erase area.
    enum class Wear { None, Worn };

    explicit History(const VolumeShape& shape, Wear wear = Wear::None);

    const VolumeShape& Shape() const { return shape_; }
    // As a power cut after some of these writes leaves it. Half of all choices give a flash that was closed in order.
    FlashBytes Flash(uint16_t choice) const;

private:
    VolumeShape shape_;
    FlashBytes before_;
    std::vector<DeviceWrite> writes_;
};

// Sectors of the chip that are alike. An edit picks a group first, so that the few sectors that hold the structure are
// struck as often as the many that are free.
using SectorGroups = std::vector<std::vector<unsigned>>;

// By their type and role.
SectorGroups GroupSectors(FlashBytes& flash, unsigned first, unsigned count);

// Makes the edits that the rest of the input asks for. Most get `restamp`, so that the damage passes the checksums.
void Damage(FlashBytes& flash, const SectorGroups& groups, Choices& choices,
            const std::function<void(Sector&)>& restamp);

// Opens the disk on what the volume's flash holds, then mounts, walks, changes and checks every partition. Any call may
// fail, but each has to end and give back what it took.
void Exercise(TestVolume& volume, uint8_t firstChange);

} // namespace KOS::Testing
