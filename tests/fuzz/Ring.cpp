// Damage in the ring of partition tables: places, types and flags, the lists of V1 and V2, wear and rotation.
#include "tests/fuzz/Fuzzer.h"
#include "tests/fuzz/Images.h"

#include <numeric>

using namespace KOS;
using namespace KOS::Testing;

namespace {

std::vector<unsigned> Range(unsigned first, unsigned count)
{
    std::vector<unsigned> numbers(count);
    std::iota(numbers.begin(), numbers.end(), first);
    return numbers;
}

unsigned NewestCopy(FlashBytes& flash)
{
    return std::ranges::max(Range(0, kRingSlots), {}, [&](unsigned slot) {
        const SectorHeader header = LoadSector(flash, slot).header;
        return header.Type() == SectorType::PartitionTable ? header.Sequence() : 0;
    });
}

// Encoding an entry stamps its CRC. The last keeps the one that it has, so that a bad one occurs too.
void RestampEntries(RingLayout layout, Sector& copy)
{
    for (unsigned position = 0; position + 1 < kRingEntries; ++position) {
        const auto entry = std::span(copy.payload).subspan(position * RingEntries::Size(layout));
        RingEntries::Set(layout, copy, position,
                         layout == RingLayout::V3
                             ? PartitionDescriptor::FromEntryV3(entry.first<kPartitionEntryV3Size>())
                             : PartitionDescriptor::FromEntryV1(entry.first<kPartitionEntryV1Size>()));
    }
}

} // namespace

void RunInput(std::string_view input)
{
    // Only an erase area that a partition fills can be rotated.
    static const History kHistories[] = {
        History({Version::V3, 1, 248}, History::Wear::Worn),
        History({Version::V3, 2, 248}, History::Wear::Worn),
        History({Version::V3, 4, 70}),
        History({Version::V2, 1, 64}, History::Wear::Worn),
        History({Version::V2, 4, 20}),
        History({Version::V1, 2, 32}),
    };

    Choices choices(input);
    const History& history = choices.Among(kHistories);
    FlashBytes flash = history.Flash(choices.Word());
    const uint8_t firstChange = choices.Byte();

    TestVolume volume(history.Shape(), TestVolume::Start::Unformatted);
    // The partition's own sectors are what an interrupted rotation is resumed from.
    const SectorGroups groups{{NewestCopy(flash)},
                              {NewestCopy(flash)},
                              Range(0, kRingSlots),
                              Range(volume.Partition().FirstSector(), volume.Partition().SectorCount())};
    Damage(flash, groups, choices, [&](Sector& sector) {
        if (sector.header.Type() == SectorType::PartitionTable)
            RestampEntries(RingLayoutOf(history.Shape().version), sector);
        volume.Disk().StampChecksum(sector);
    });
    volume.Flash().Bytes() = std::move(flash);
    Exercise(volume, firstChange);
}
