// A page torn by a cut, with a backup page that holds another page: nothing of that page is put in its place.

#include "filesystem/drivers/v3/Layout.h"
#include "tests/v3/Interruption.h"

namespace KOS::Testing {
namespace {

// A program of a whole page writes no backup first, so the backup page may hold another page: a map page saved before
// a write of one of its sectors, or a page of data. A page that such a program tore keeps its sectors, sound, gone bad
// or garbage; none of them becomes a sector of the other page.
TEST(V3BackupOfAnotherPage, TornPageKeepsItsOwnSectors)
{
    struct Row {
        const char* what;
        bool firstWentBad;
        bool backupHoldsData;
    };
    for (const Row& row : {Row{"first sector written, the second garbage, a map page saved", false, false},
                           Row{"first sector gone bad by itself, the second garbage, a map page saved", true, false},
                           Row{"first sector gone bad by itself, the second garbage, a data page saved", true, true}}) {
        SCOPED_TRACE(row.what);
        TestVolume volume({.sectorsPerPage = 2, .pages = 100});
        ASSERT_EQ(WriteFile("EA:kept", Pattern(4096, 7)), Status::Ok);
        const Interruption write(volume, [] { return WriteFile("EA:log", Pattern(900, 2)); });
        FlashBytes flash = write.WithCurrentState(kOpen);
        ASSERT_EQ(volume.Restore(flash), Status::Ok);

        const V3Layout layout(volume.Partition());
        const auto offsetOf = [&](unsigned sector) {
            return static_cast<size_t>(volume.RawBytes(sector).data() - volume.Flash().Bytes().data());
        };
        std::vector<uint16_t> dataPages; // Their first sectors: pages of two data sectors.
        for (uint16_t sector = 0; sector + 1 < layout.DataSectors(); sector += 2) {
            if (volume.RawSector(sector).header.Type() == SectorType::Data &&
                volume.RawSector(sector + 1U).header.Type() == SectorType::Data)
                dataPages.push_back(sector);
        }
        ASSERT_GE(dataPages.size(), 2U);
        const uint16_t torn = dataPages[0];
        const auto other =
            row.backupHoldsData ? dataPages[1] : static_cast<uint16_t>(layout.MapSectorLocation(0, 0) / 2 * 2);
        const uint16_t backup = layout.DataSectors();
        for (unsigned position = 0; position < 2; ++position)
            std::copy_n(flash.begin() + static_cast<ptrdiff_t>(offsetOf(other + position)), kSectorSize,
                        flash.begin() + static_cast<ptrdiff_t>(offsetOf(backup + position)));
        if (row.firstWentBad)
            flash[offsetOf(torn) + kSectorSize - 1] ^= 0x10;
        std::ranges::copy(Pattern(kSectorSize, 3), flash.begin() + static_cast<ptrdiff_t>(offsetOf(torn + 1U)));

        // What the mount answers beside a file that lost a sector is not at stake here.
        static_cast<void>(volume.Restore(flash));
        for (unsigned position = 0; position < 2; ++position) {
            SCOPED_TRACE(position);
            EXPECT_FALSE(volume.RawSector(torn + position) == volume.RawSector(other + position));
            EXPECT_TRUE(std::ranges::equal(volume.RawBytes(torn + position),
                                           std::span(flash).subspan(offsetOf(torn + position), kSectorSize)));
        }
    }
}

} // namespace
} // namespace KOS::Testing
