// A page torn by a cut, with a backup page that holds another page: nothing of that page is put in its place.

#include "filesystem/drivers/v3/Layout.h"
#include "tests/v3/Interruption.h"

namespace KOS::Testing {
namespace {

// A program of a whole page writes no backup first, so the backup page may hold a map page saved before a write of
// one of its sectors. A page that such a program tore keeps its sectors, sound, gone bad or garbage; none of them
// becomes a sector of the map page.
TEST(V3BackupOfAnotherPage, TornPageKeepsItsOwnSectors)
{
    struct Row {
        const char* what;
        bool firstWentBad;
    };
    for (const Row& row : {Row{"first sector written, the second garbage", false},
                           Row{"first sector gone bad by itself, the second garbage", true}}) {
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
        std::optional<uint16_t> torn; // The first sector of a page of two data sectors.
        for (uint16_t sector = 0; sector + 1 < layout.DataSectors() && !torn; sector += 2) {
            if (volume.RawSector(sector).header.Type() == SectorType::Data &&
                volume.RawSector(sector + 1U).header.Type() == SectorType::Data)
                torn = sector;
        }
        ASSERT_TRUE(torn);
        const auto map = static_cast<uint16_t>(layout.MapSectorLocation(0, 0) / 2 * 2);
        const uint16_t backup = layout.DataSectors();
        for (unsigned position = 0; position < 2; ++position)
            std::copy_n(flash.begin() + static_cast<ptrdiff_t>(offsetOf(map + position)), kSectorSize,
                        flash.begin() + static_cast<ptrdiff_t>(offsetOf(backup + position)));
        if (row.firstWentBad)
            flash[offsetOf(*torn) + kSectorSize - 1] ^= 0x10;
        std::ranges::copy(Pattern(kSectorSize, 3), flash.begin() + static_cast<ptrdiff_t>(offsetOf(*torn + 1U)));

        // What the mount answers beside a file that lost a sector is not at stake here.
        static_cast<void>(volume.Restore(flash));
        for (unsigned position = 0; position < 2; ++position) {
            SCOPED_TRACE(position);
            EXPECT_FALSE(volume.RawSector(*torn + position) == volume.RawSector(map + position));
            EXPECT_TRUE(std::ranges::equal(volume.RawBytes(*torn + position),
                                           std::span(flash).subspan(offsetOf(*torn + position), kSectorSize)));
        }
    }
}

} // namespace
} // namespace KOS::Testing
