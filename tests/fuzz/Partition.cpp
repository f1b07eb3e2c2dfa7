// Damage inside one partition, whose file system is `KDS_FUZZED_VERSION`.
#include "tests/fuzz/Fuzzer.h"
#include "tests/fuzz/Images.h"

using namespace KOS;
using namespace KOS::Testing;

// Picks a history, a flash state and the first change from the head of the input, and lets Damage
// use up the rest.
void RunInput(std::string_view input)
{
    constexpr Version kVersion = Version::KDS_FUZZED_VERSION;
    // Static, since building a history runs a whole volume; inputs work on copies of its bytes.
    static const History kHistories[] = {
        History({kVersion, 1, 64, 256}),
        History({kVersion, 2, 72, 32}),
        History({kVersion, 4, 70, 128}),
    };

    Choices choices(input);
    const History& history = choices.Among(kHistories);
    FlashBytes flash = history.Flash(choices.Word());
    const uint8_t firstChange = choices.Byte();

    TestVolume volume(history.Shape(), TestVolume::Start::Unformatted);
    const unsigned first = volume.Partition().FirstSector();
    const unsigned count = volume.Partition().SectorCount();
    Damage(flash, GroupSectors(flash, first, count), choices,
           [&](Sector& sector) { volume.Disk().StampChecksum(sector); });
    volume.Flash().Bytes() = std::move(flash);

    // Starts once the damaged image is in place, so only writes made by Exercise count. Sectors
    // before the partition may be written.
    volume.Flash().StartRecording();
    Exercise(volume, firstChange);
    for (const DeviceWrite& write : volume.Flash().StopRecording())
        EXPECT_LT(write.offset / kSectorSize, first + count) << "a write behind the partition";
}
