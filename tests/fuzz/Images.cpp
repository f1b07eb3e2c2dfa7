/*
 * Makes damaged flash images and runs the file system over them. A History holds the bytes of a
 * used volume and the writes of two later changes, from which Flash builds a starting image.
 * Damage then edits sectors of that image, picked from groups such as GroupSectors returns, and
 * Exercise connects the disk, tries a few changes on its partitions and checks that nothing stays
 * open. Choices is consumed front to back, so the order of its calls decides what a saved input
 * means.
 */
#include "tests/fuzz/Images.h"

namespace KOS::Testing {
namespace {

using Change = Status (*)(const std::string& root);

// ExercisePartition runs four neighbours from here, wrapping around: a start of 10 picks 10, 11, 0
// and 1. Reordering the table changes what a saved input does.
const Change kChanges[] = {
    [](const std::string& root) { return WriteFile(root + "dir/new", std::string(700, 'n')); },
    [](const std::string& root) { return WriteFile(root + "big", std::string(600, 'b'), 3000); },
    [](const std::string& root) { return CKFile((root + "dir/a").c_str()).Rename("z"); },
    [](const std::string& root) { return CKDirectory((root + "dir").c_str()).SwapEntries("b", "c"); },
    [](const std::string& root) { return TruncateFile(root + "big", 900); },
    [](const std::string& root) { return MakeDirectory(root + "dir/sub/deep"); },
    [](const std::string& root) { return Remove(root + "big"); },
    [](const std::string& root) { return Remove(root + "dir/d"); },
    [](const std::string& root) { return Remove(root + "empty"); },
    [](const std::string& root) { return CKFile((root + "dir/e").c_str()).SetAttributes(1); },
    [](const std::string& root) { return TruncateFile(root + "dir/f", 0); },
    [](const std::string& root) { return WriteFile(root + "too big", std::string(40000, 't')); },
};

// More than one sector of entries, more than one index entry in a file, and sectors that were given up.
void LiveIn()
{
    for (const char* directory : {"EA:dir", "EA:dir/sub", "EA:empty"})
        EXPECT_EQ(MakeDirectory(directory), Status::Ok);
    // Removed only after the other files exist, so that none of them can reuse its sectors.
    EXPECT_EQ(WriteFile("EA:gone", Pattern(900)), Status::Ok);
    EXPECT_EQ(WriteFile("EA:big", Pattern(3300)), Status::Ok);
    for (const char name : std::string("abcdef"))
        EXPECT_EQ(WriteFile(std::string("EA:dir/") + name, Pattern(40, name)), Status::Ok);
    EXPECT_EQ(Remove("EA:gone"), Status::Ok);
}

// A damaged size can be anything, so only both ends are read.
void ReadEnds(const std::string& path)
{
    CKFile file(path.c_str());
    if (file.Open(CKFile::kRead) != Status::Ok)
        return;
    // Limits the reads too: a damaged size of 0xFFFFFFFF still asks for 4000 bytes at most.
    const uint32_t length = std::min(file.GetSize(), 4000U);
    static_cast<void>(Read(file, length));
    static_cast<void>(file.Seek(static_cast<int32_t>(length / 2), SeekOrigin::End));
    static_cast<void>(Read(file, length / 2));
}

// A damaged directory can hold itself, so `visits` bounds the walk. A listing has to end by itself.
void Walk(const std::string& directory, int& visits)
{
    const Result<std::vector<std::string>> names = List(directory);
    for (const std::string& name : *names) {
        // The count is shared by all levels of the recursion, so Inspect's 30 is the limit for the
        // whole tree.
        if (--visits < 0)
            return;
        if (name.ends_with('/'))
            Walk(directory + name, visits);
        else
            ReadEnds(directory + name);
    }
}

void Inspect(CKPartition& partition, const std::string& root)
{
    int visits = 30;
    Walk(root, visits);
    if (partition.Driver() == nullptr)
        return;
    IKPartitionChecker& checker = partition.Driver()->GetPartitionChecker();
    const CheckCode code = checker.Check(&partition);
    // An implication: a partition that still passes as valid after the check must have been found
    // consistent. For one that does not, any code will do.
    EXPECT_TRUE(!checker.IsValid(partition) || code == CheckCode::Consistent);
}

void ExercisePartition(CKPartition& partition, unsigned firstChange)
{
    CKDOS& registry = CKDOS::Instance();
    const uint8_t letter = partition.Descriptor().key & 0xFF;
    // Drive letter in the high byte, partition letter in the low: E and A give 0x4541, and the
    // root EA:.
    const auto key = static_cast<uint16_t>('E' << 8 | letter);
    const std::string root{'E', static_cast<char>(letter), ':'};
    if (registry.OpenPartition(key, IKDOSDisk::kOpenWritable) != Status::Ok)
        // Damage may refuse this too; the changes below then meet a partition that is not mounted.
        static_cast<void>(registry.OpenPartition(key, IKDOSDisk::kOpenReadOnly));

    // The first call that notices damage makes the partition refuse changes, so each of them gets to be the first.
    if (firstChange >= 128)
        Inspect(partition, root);
    for (unsigned i = 0; i < 4; ++i)
        kChanges[(firstChange + i) % std::size(kChanges)](root);
    Inspect(partition, root);

    // What counts is whether it is closed, which the next line asks.
    static_cast<void>(registry.ClosePartition(key));
    EXPECT_FALSE(partition.IsMounted()) << "an entry was left open";
}

void StoreSector(FlashBytes& flash, unsigned number, const Sector& sector)
{
    std::copy_n(sector.Bytes(), kSectorSize, Reach(flash, size_t{number} * kSectorSize, kSectorSize).begin());
}

// The offset of a word, the header's included. Mostly of one that holds something, as few do.
unsigned PickWord(const Sector& sector, Choices& choices)
{
    const bool any = choices.Byte() % 4 == 3;
    // Starting with offset 0 keeps the list from being empty, since Among divides by its size.
    std::vector<unsigned> offsets{0};
    for (unsigned offset = 2; offset < kSectorSize; offset += 2) {
        const uint16_t word = LoadBigEndian16(sector.Bytes() + offset);
        if (any || offset < sizeof(SectorHeader) || (word != 0 && word != PayloadWords::kUnused))
            offsets.push_back(offset);
    }
    return choices.Among(offsets);
}

// Random words are out of range nearly everywhere. These are near misses, and links that lead somewhere.
unsigned PickValue(uint16_t old, const Sector& alike, Choices& choices)
{
    const uint8_t kind = choices.Byte();
    if (kind % 8 < 3)
        return LoadBigEndian16(alike.Bytes() + PickWord(alike, choices));
    const uint16_t number = choices.Word();
    // The division comes before the shift: kind 0xF3 shifts by 15 and leaves 0 or 1, while kind
    // 0x03 keeps all 16 bits.
    const unsigned ofAnySize = number >> kind / 16;
    switch (kind % 8) {
    case 3:
        return ofAnySize;
    case 4:
        return ofAnySize * kSlotsPerSector;
    case 5: // Little-endian.
        return ofAnySize << 8 | ofAnySize >> 8;
    // From old - 8 to old + 8. Damage cuts the result to 16 bits, so 0 - 8 is stored as 0xFFF8.
    case 6:
        return old + number % 17 - 8;
    default:
        return old ^ 1U << number % 16;
    }
}

} // namespace

Sector LoadSector(FlashBytes& flash, unsigned number)
{
    Sector sector;
    std::ranges::copy(Reach(flash, size_t{number} * kSectorSize, kSectorSize), sector.Bytes());
    return sector;
}

uint8_t Choices::Byte()
{
    if (rest_.empty())
        return 0;
    const auto byte = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
}

uint16_t Choices::Word()
{
    // A statement of its own, because C++ does not fix which operand of | is evaluated first. The
    // bytes 0x12, 0x34 give 0x1234.
    const uint8_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
}

History::History(const VolumeShape& shape, Wear wear) : shape_(shape)
{
    TestVolume volume(shape);
    LiveIn();
    EXPECT_EQ(volume.Remount(), Status::Ok);
    before_ = volume.Flash().Bytes();
    if (wear == Wear::Worn) {
        Sector copy = LoadSector(before_, volume.Disk().CurrentCopy());
        RingWear::SetCounters(RingLayoutOf(shape.version), copy, {0, 9495});
        volume.Disk().StampChecksum(copy);
        StoreSector(before_, volume.Disk().CurrentCopy(), copy);
        // The volume has to hold exactly before_ when recording starts, because Flash replays the
        // writes on top of it.
        EXPECT_EQ(volume.Restore(before_), Status::Ok);
    }
    volume.Flash().StartRecording();
    EXPECT_EQ(WriteFile("EA:dir/a", Pattern(600)), Status::Ok);
    EXPECT_EQ(Remove("EA:big"), Status::Ok);
    writes_ = volume.Flash().StopRecording();
}

FlashBytes History::Flash(uint16_t choice) const
{
    FlashBytes flash = before_;
    if (choice % 2 != 0) {
        // The + 1 allows for all writes and avoids a division by zero. With 10 writes, choice 7
        // applies the first 3 and choice 21 all 10.
        for (const DeviceWrite& write : std::span(writes_).first(choice / 2 % (writes_.size() + 1)))
            write.ApplyTo(flash);
    }
    return flash;
}

SectorGroups GroupSectors(FlashBytes& flash, unsigned first, unsigned count)
{
    // An ordered map, so the same flash gives the same group order and an input stays repeatable.
    // A group exists only once it has a member.
    std::map<std::pair<SectorType, bool>, std::vector<unsigned>> byKind;
    for (unsigned number = first; number < first + count; ++number) {
        const SectorHeader header = LoadSector(flash, number).header;
        byKind[{header.Type(), header.HasRole(SectorRole::Control)}].push_back(number);
    }
    SectorGroups groups;
    for (const auto& [kind, members] : byKind)
        groups.push_back(members);
    return groups;
}

void Damage(FlashBytes& flash, const SectorGroups& groups, Choices& choices,
            const std::function<void(Sector&)>& restamp)
{
    // Every round takes at least one byte, so this ends. An edit cut short by the end of the input
    // reads zeros.
    while (choices.AnyLeft()) {
        const uint8_t kind = choices.Byte() % 16;
        const std::vector<unsigned>& group = choices.Among(groups);
        const unsigned target = choices.Among(group);
        const Sector alike = LoadSector(flash, choices.Among(group));
        Sector sector = LoadSector(flash, target);
        if (kind == 13) {
            sector = alike;
        } else if (kind == 14) {
            BlankSector(sector);
        } else {
            uint8_t* word = sector.Bytes() + PickWord(sector, choices);
            StoreBigEndian16(word, static_cast<uint16_t>(PickValue(LoadBigEndian16(word), alike, choices)));
        }
        // A blanked sector (14) and a word changed under 15 are stored without a new checksum, so
        // stale ones occur too.
        if (kind < 14)
            restamp(sector);
        StoreSector(flash, target, sector);
    }
}

void Exercise(TestVolume& volume, uint8_t firstChange)
{
    CKDOS& registry = CKDOS::Instance();
    if (volume.Connect() != Status::Ok)
        return;
    for (const std::unique_ptr<CKPartition>& partition : volume.Disk().Partitions())
        ExercisePartition(*partition, firstChange);
    EXPECT_TRUE(registry.IsMaintenanceEnabled());
    EXPECT_EQ(registry.RemoveDisk('E'), Status::Ok);
    // Asked only after RemoveDisk: by then the count has to be back at capacity, or something kept
    // a sector.
    EXPECT_EQ(registry.Cache().Count(), SectorCacheList::kCapacity);
}

} // namespace KOS::Testing
