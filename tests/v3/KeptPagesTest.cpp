// The pages that the mount's search for a torn page keeps for the recovery stand for the flash only while the flash
// holds them as they were seen, and only where every sector of them was seen sound.

#include "filesystem/drivers/common/CKMappedFileSystem.h"
#include "tests/fixtures/TestVolume.h"

#include <vector>

namespace KOS::Testing {
namespace {

struct Kept : CKMappedFileSystem {
    using CKMappedFileSystem::KeepSeenPage;
    using CKMappedFileSystem::MappedState;
    using CKMappedFileSystem::NoteWrittenPage;
    using CKMappedFileSystem::ReadSeenPageOf;
    using CKMappedFileSystem::SectorOfPage;
    using CKMappedFileSystem::SeenMarks;
    using CKMappedFileSystem::SeenPageBytes;
};

class KeptPages : public testing::Test {
protected:
    static constexpr unsigned kPerPage = 4;

    // The page of the root directory sector, whose other sectors are free, seen and kept as the search does it.
    void SetUp() override
    {
        const HeldSector root = volume.LogicalSector(0);
        ASSERT_TRUE(root);
        rootPlace = root.Cached().sector;
        page = static_cast<uint16_t>(rootPlace / kPerPage);
        IKDOSDisk& disk = volume.Disk();
        ASSERT_EQ(disk.Flush(), Status::Ok);
        disk.DropCachedSectors();
        disk.StartSeeing(static_cast<uint16_t>(volume.Partition().FirstSector()),
                         Kept::MappedState(volume.Partition()).dataSectors);
        ASSERT_EQ(Keep(), Status::Ok);
    }

    // Reads the page past the cache, notes each sector and keeps the page.
    Status Keep()
    {
        IKDOSDisk& disk = volume.Disk();
        bytes.resize(disk.PageSize());
        KOS_TRY(disk.ReadSector(page, bytes.data(), static_cast<uint16_t>(bytes.size())));
        for (unsigned position = 0; position < kPerPage; ++position)
            disk.NoteSeen(static_cast<uint16_t>(page * kPerPage + position), SectorAt(position),
                          Kept::SeenMarks(disk, SectorAt(position)));
        Kept::KeepSeenPage(volume.Partition(), page, bytes);
        return Status::Ok;
    }

    Sector SectorAt(unsigned position) const
    {
        Sector sector;
        std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(position * kSectorSize), kSectorSize, sector.Bytes());
        return sector;
    }

    // The root directory sector's payload with a byte past its entries changed, as the flash is to hold it.
    void ChangeRootOnFlash(uint8_t value)
    {
        HeldSector root = volume.LogicalSector(0);
        ASSERT_TRUE(root);
        root->payload.back() = value;
        volume.Disk().MarkDirty(std::move(root));
        ASSERT_EQ(volume.Disk().Flush(), Status::Ok);
        volume.Disk().DropCachedSectors();
    }

    TestVolume volume{{.version = Version::V3, .sectorsPerPage = kPerPage}};
    uint16_t rootPlace = 0;
    uint16_t page = 0;
    std::vector<uint8_t> bytes;
};

TEST_F(KeptPages, AReadGetsWhatTheFlashHoldsOnceAWriteHasReachedTheSector)
{
    ASSERT_FALSE(Kept::SeenPageBytes(volume.Partition(), page).empty()) << "the page is kept";
    EXPECT_EQ(volume.LogicalSector(0)->payload.back(), 0);
    volume.Disk().DropCachedSectors();

    ChangeRootOnFlash(0x5A);
    const HeldSector root = volume.LogicalSector(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->payload.back(), 0x5A);
}

// Damage is what a read must show, from a page kept by the search or noted after a program alike.
TEST_F(KeptPages, ADamagedSectorIsNeverServedAsSound)
{
    const auto damageRoot = [&] {
        ASSERT_EQ(volume.Disk().Flush(), Status::Ok);
        volume.Disk().DropCachedSectors();
        volume.RawBytes(rootPlace - volume.Partition().FirstSector())[kSectorSize - 1] ^= 1;
    };
    {
        SCOPED_TRACE("kept by the search");
        Kept::MappedState(volume.Partition()).seenPages.pages.clear();
        damageRoot();
        ASSERT_EQ(Keep(), Status::Ok);
        EXPECT_EQ(volume.LogicalSector(0).Error(), Status::ChecksumMismatch);
        damageRoot();
    }
    {
        SCOPED_TRACE("noted after a program");
        Kept::MappedState(volume.Partition()).seenPages.pages.clear();
        damageRoot();
        IKDOSDisk& disk = volume.Disk();
        ASSERT_EQ(disk.ReadSector(page, bytes.data(), static_cast<uint16_t>(bytes.size())), Status::Ok);
        Kept::NoteWrittenPage(volume.Partition(), page, bytes);
        EXPECT_EQ(volume.LogicalSector(0).Error(), Status::ChecksumMismatch);
        damageRoot();
    }
    {
        SCOPED_TRACE("read whole for another sector of it, which changes");
        Kept::MappedState(volume.Partition()).seenPages.pages.clear();
        damageRoot();
        ASSERT_EQ(Keep(), Status::Ok);
        const unsigned other = page * kPerPage + (rootPlace + 1) % kPerPage;
        EXPECT_FALSE(
            Kept::ReadSeenPageOf(volume.Partition(), static_cast<uint16_t>(other - volume.Partition().FirstSector())));
        EXPECT_EQ(volume.LogicalSector(0).Error(), Status::ChecksumMismatch);
    }
}

// Only the recovery that follows the search forgets its pages; a page programmed at any other time, as by the settle of
// a failed change, would stay held until then.
TEST_F(KeptPages, APageProgrammedOutsideARecoveryIsNotKept)
{
    IKDOSDisk& disk = volume.Disk();
    disk.ForgetSeen();
    Kept::MappedState(volume.Partition()).seenPages.pages.clear();
    ASSERT_EQ(disk.ReadSector(page, bytes.data(), static_cast<uint16_t>(bytes.size())), Status::Ok);
    Kept::NoteWrittenPage(volume.Partition(), page, bytes);
    EXPECT_TRUE(Kept::MappedState(volume.Partition()).seenPages.pages.empty());
}

// However many pages a recovery meets, what it keeps of them stays within its bounds: 224 KiB from the search, 288 KiB
// in all, and a page read whole for a sector that changes is then read for that sector alone.
TEST(KeptPageBounds, WhatIsKeptStaysWithinItsBounds)
{
    constexpr size_t kKiB = 1024;
    TestVolume volume{{.version = Version::V3, .sectorsPerPage = 4, .pages = 600}};
    CKPartition& partition = volume.Partition();
    IKDOSDisk& disk = volume.Disk();
    ASSERT_EQ(disk.Flush(), Status::Ok);
    disk.DropCachedSectors();
    const unsigned perPage = disk.SectorsPerPage();
    const auto first = static_cast<uint16_t>(partition.FirstSector());
    const uint16_t dataSectors = Kept::MappedState(partition).dataSectors;
    disk.StartSeeing(first, dataSectors);
    const size_t& kept = Kept::MappedState(partition).seenPages.bytes;
    const unsigned firstPage = (first + perPage - 1) / perPage;
    const unsigned endPage = (first + dataSectors) / perPage;
    ASSERT_GT((endPage - firstPage) * disk.PageSize(), 288 * kKiB + 2 * disk.PageSize());

    // A page as the flash holds it, seen as the search sees it; and one of directory sectors, which a recovery changes.
    std::vector<uint8_t> bytes(disk.PageSize());
    const auto seeFlash = [&](unsigned page) {
        ASSERT_EQ(disk.ReadSector(static_cast<uint16_t>(page), bytes.data(), static_cast<uint16_t>(bytes.size())),
                  Status::Ok);
        for (unsigned position = 0; position < perPage; ++position) {
            const Sector each = Kept::SectorOfPage(bytes, position);
            disk.NoteSeen(static_cast<uint16_t>(page * perPage + position), each, Kept::SeenMarks(disk, each));
        }
    };
    std::vector<uint8_t> directories(disk.PageSize());
    for (unsigned position = 0; position < perPage; ++position) {
        Sector directory;
        InitSector(directory, SectorType::Directory, kNoLink, true);
        disk.StampChecksum(directory);
        std::copy_n(directory.Bytes(), kSectorSize, directories.begin() + position * kSectorSize);
    }
    const auto seeDirectories = [&](unsigned page) {
        for (unsigned position = 0; position < perPage; ++position) {
            const Sector each = Kept::SectorOfPage(directories, position);
            disk.NoteSeen(static_cast<uint16_t>(page * perPage + position), each, Kept::SeenMarks(disk, each));
        }
    };
    const auto sectorOf = [&](unsigned page) { return static_cast<uint16_t>(page * perPage - first); };

    unsigned page = endPage - 1;
    seeFlash(page);
    EXPECT_TRUE(Kept::ReadSeenPageOf(partition, sectorOf(page))) << "read whole and kept while there is room";
    EXPECT_EQ(kept, disk.PageSize());

    for (page = firstPage; page < endPage - 2 && kept + disk.PageSize() <= 224 * kKiB; ++page) {
        seeDirectories(page);
        Kept::KeepSeenPage(partition, static_cast<uint16_t>(page), directories);
    }
    seeDirectories(page);
    Kept::KeepSeenPage(partition, static_cast<uint16_t>(page), directories);
    EXPECT_LE(kept, 224 * kKiB) << "the search";

    for (++page; page < endPage - 2 && kept + disk.PageSize() <= 288 * kKiB; ++page)
        Kept::NoteWrittenPage(partition, static_cast<uint16_t>(page), directories);
    Kept::NoteWrittenPage(partition, static_cast<uint16_t>(page), directories);
    EXPECT_LE(kept, 288 * kKiB) << "the programs";
    EXPECT_GT(kept + disk.PageSize(), 288 * kKiB);

    page = endPage - 2;
    seeFlash(page);
    EXPECT_FALSE(Kept::ReadSeenPageOf(partition, sectorOf(page))) << "no room left";
    EXPECT_LE(kept, 288 * kKiB);
}

} // namespace
} // namespace KOS::Testing
