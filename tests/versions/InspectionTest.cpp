// What can be asked about a partition without changing it.
#include "filesystem/drivers/v1/CKFileSystemDataFlashV1.h"
#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"
#include "tests/fixtures/TestVolume.h"

namespace KOS::Testing {
namespace {

TEST(V3Inspection, SectorsEmptiedOnARoomyPartitionBecomeObsoleteAndCheckCleanUnmounted)
{
    TestVolume volume({.sectorsPerPage = 4, .pages = 720}); // More than 2560 free sectors.
    ASSERT_EQ(WriteFile("EA:file", Pattern(1024)), Status::Ok);
    const uint16_t freeBefore = volume.Partition().FreeSectors();
    ASSERT_EQ(TruncateFile("EA:file", 256), Status::Ok);

    unsigned obsolete = 0;
    for (uint16_t sector = 0; sector < 100; ++sector)
        obsolete += volume.LogicalSector(sector)->header.Type() == SectorType::Obsolete ? 1 : 0;
    EXPECT_EQ(obsolete, 3U);
    EXPECT_EQ(volume.Partition().FreeSectors(), freeBefore + 3);
    EXPECT_TRUE(volume.Audit());

    auto& driver = static_cast<CKFileSystemDataFlashV3&>(volume.Driver());
    EXPECT_TRUE(driver.IsControlState(volume.Partition(), kControlIdle));
    EXPECT_FALSE(driver.IsControlState(volume.Partition(), kControlOpen));

    // The table holds nothing of a V3 partition's lists, so the checker has to find them itself.
    volume.CutPower();
    ASSERT_EQ(volume.Connect(), Status::Ok);
    EXPECT_TRUE(volume.Checker().IsValid(volume.Partition()));
}

TEST(V1Inspection, FileChainShowsAnUnreadableCluster)
{
    TestVolume volume({.version = Version::V1});
    ASSERT_EQ(WriteFile("EA:file", Pattern(13 * 256)), Status::Ok);
    auto& driver = static_cast<CKFileSystemDataFlashV1&>(volume.Driver());
    CKFile file("EA:file");
    ASSERT_EQ(file.Open(CKFile::kRead), Status::Ok);
    EXPECT_EQ(driver.CheckFileChain(volume.Partition(), file), Status::Ok);

    // Sector 1 is the index sector, and 14 the cluster that the second index entry lists.
    ASSERT_EQ(volume.Disk().Flush(), Status::Ok);
    volume.Disk().DropCachedSectors();
    volume.RawBytes(14)[100] ^= 1;
    EXPECT_EQ(driver.CheckFileChain(volume.Partition(), file), Status::DeviceLost);
}

} // namespace
} // namespace KOS::Testing
