/*
 * Tests the store that keeps the flash in an image file: which files it opens, how it reads across
 * pages, and what it reports when the file fails it. The fixture opens a store on a full image,
 * and its tests then read past a page or change the file or the process's limits under the open
 * store.
 */
#include "commons/sources/hardware/dataflash/ChdVirtualDataFlash.h"
#include "tests/fixtures/Noise.h"
#include "tests/fixtures/ScratchFile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

namespace {

using Bytes = std::vector<uint8_t>;
using KME::ChdVirtualDataFlash;
using KOS::Status;

TEST(ImageStore, OpensOnlyAFileOfExactlyAChipsLength)
{
    const ScratchFile file;
    EXPECT_EQ(ChdVirtualDataFlash(file.Path()).GetTotalSize(), 0u);
    EXPECT_FALSE(ChdVirtualDataFlash(file.Path()).Open());
    EXPECT_FALSE(std::filesystem::exists(file.Path()));

    file.Write({});
    // 540672 is 2048 * 264, the smallest chip, and its two neighbours are one byte off. The last
    // length equals it in the low 32 bits, so a size cut to 32 bits would pass.
    for (const uint64_t length : {0ull, 540'671ull, 540'673ull, 8'652'864ull, (1ull << 32) + 540'672}) {
        std::filesystem::resize_file(file.Path(), length);
        EXPECT_FALSE(ChdVirtualDataFlash(file.Path()).Open()) << length;
    }

    std::filesystem::resize_file(file.Path(), 540'672);
    ChdVirtualDataFlash store(file.Path());
    EXPECT_TRUE(store.Open());
    EXPECT_FALSE(store.Open());
    EXPECT_TRUE(store.RewritePage(0));
    EXPECT_TRUE(store.Close());
    EXPECT_TRUE(store.Open());
}

struct OpenImage : testing::Test {
    void SetUp() override { ASSERT_TRUE(store.Open()); }

    const Bytes image = Noise(528 * 4096);
    const ScratchFile file{image};
    ChdVirtualDataFlash store{file.Path()};
    Bytes page = Bytes(528);
};

TEST_F(OpenImage, AReadTakesItsOffsetModuloThePageAndStopsAtTheEndOfTheFlash)
{
    // Page 1 begins at byte 528 and 600 % 528 = 72, so the read starts at byte 600 and runs on
    // into page 2.
    ASSERT_TRUE(store.ReadPage(1, 600, page.data(), 528));
    EXPECT_EQ(page, Bytes(&image[600], &image[1128]));
    EXPECT_FALSE(store.ReadPage(4095, 1, page.data(), 528));
    EXPECT_EQ(store.GetLastError(), Status::OutOfRange);
}

TEST_F(OpenImage, AFileThatHasShrunkIsALostDevice)
{
    // Page 0 stays whole, and page 1 keeps 100 of its bytes.
    std::filesystem::resize_file(file.Path(), 528 + 100);
    EXPECT_FALSE(store.ReadPage(1, 0, page.data(), 264));
    EXPECT_EQ(store.GetLastError(), Status::DeviceLost);
    EXPECT_TRUE(store.LoadPageToBuffer(0));
    EXPECT_FALSE(store.LoadPageToBuffer(1));
    EXPECT_EQ(store.GetLastError(), Status::DeviceLost);
}

TEST_F(OpenImage, AWriteThatTheSystemRefusesIsALostDevice)
{
    rlimit usual{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &usual), 0);
    const rlimit tight{1 << 20, usual.rlim_max};
    // Page 4000 starts at byte 2112000, above the limit of 1 MiB. With the signal ignored, the
    // write fails instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool written = store.WritePage(4000, 0, page.data(), 528);
    setrlimit(RLIMIT_FSIZE, &usual);

    EXPECT_FALSE(written);
    EXPECT_EQ(store.GetLastError(), Status::DeviceLost);
}

} // namespace
