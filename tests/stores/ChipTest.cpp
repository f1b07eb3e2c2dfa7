// What both stores must do alike, on every chip.

#include "commons/sources/hardware/dataflash/ChdMSDDataFlash.h"
#include "commons/sources/hardware/dataflash/ChdVirtualDataFlash.h"
#include "platform/simulated/Pc.h"
#include "tests/fixtures/Noise.h"
#include "tests/fixtures/ScratchFile.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;
using KOS::Status;

// What a store must report for one chip. The flash consists of sectors of 264 bytes, so sectors *
// 264 equals pageSize * pageCount: 8192 * 264 = 528 * 4096 = 2162688 bytes.
struct Chip {
    uint32_t sectors;
    uint16_t pageSize;
    uint16_t pageCount;
    uint16_t firstOfArea2;
    uint16_t firstOfArea3;
    uint8_t lastArea;
    uint16_t firstOfLastArea;
};

constexpr Chip kChips[] = {
    {2048, 264, 2048, 256, 512, 5, 1536},    {4096, 264, 4096, 256, 512, 9, 3584},
    {8192, 528, 4096, 256, 512, 16, 3840},   {16384, 528, 8192, 512, 1024, 16, 7680},
    {32768, 1056, 8192, 256, 512, 32, 7936},
};

// Runs each test against one chip in one store: the bool picks a simulated meter on drive E (true)
// or an image file (false). Tests change the store, make the same change by hand to expected and
// compare the whole flash, so a stray write anywhere shows.
class EveryChip : public testing::TestWithParam<std::tuple<Chip, bool>> {
protected:
    void SetUp() override
    {
        if (std::get<bool>(GetParam())) {
            // The meter is plugged in and filled first, because the store's constructor already
            // opens the drive.
            meter_ = &Simulated::ResetPc().PlugMeter('E', chip.sectors);
            meter_->SetFlash(expected);
            store = std::make_unique<KME::ChdMSDDataFlash>("E");
        } else {
            image_.Write(expected);
            store = std::make_unique<KME::ChdVirtualDataFlash>(image_.Path());
        }
        ASSERT_EQ(store->GetLastError(), Status::Ok);
        ASSERT_TRUE(store->Open());
    }

    bool FlashIsAsExpected() const { return (meter_ != nullptr ? meter_->Flash() : image_.Read()) == expected; }
    uint8_t* Page(size_t page) { return &expected[page * chip.pageSize]; }

    // Members are initialised in this order: lastPage and expected are computed from chip, so it
    // must stay above them.
    const Chip chip = std::get<Chip>(GetParam());
    const uint16_t lastPage = chip.pageCount - 1;
    Bytes expected = Noise(chip.sectors * 264);
    std::unique_ptr<KME::ChdDataFlash> store;

private:
    ScratchFile image_;
    Simulated::Drive* meter_ = nullptr;
};

TEST_P(EveryChip, HasItsGeometryAndAreasWithoutGaps)
{
    EXPECT_EQ(store->GetPageSize(), chip.pageSize);
    EXPECT_EQ(store->GetPageCount(), chip.pageCount);
    EXPECT_EQ(store->GetAreaFirstPage(1), 8);
    EXPECT_EQ(store->GetAreaFirstPage(2), chip.firstOfArea2);
    EXPECT_EQ(store->GetAreaFirstPage(3), chip.firstOfArea3);
    EXPECT_EQ(store->GetAreaFirstPage(chip.lastArea), chip.firstOfLastArea);

    // The first page that no area has claimed yet. Each area must begin there, so a gap or an
    // overlap fails, and the last one must end at the chip's page count.
    uint16_t next = 0;
    for (uint8_t area = 0; area <= chip.lastArea; ++area) {
        EXPECT_EQ(store->GetAreaFirstPage(area), next);
        EXPECT_EQ(store->AreaOfPage(next), area);
        next += store->GetAreaPageCount(area);
        EXPECT_EQ(store->GetAreaLastPage(area), next - 1);
        EXPECT_EQ(store->AreaOfPage(next - 1), area);
    }
    EXPECT_EQ(next, chip.pageCount);
    // An int, since a uint8_t would wrap from 255 to 0 and the loop would never end.
    for (int area = chip.lastArea + 1; area <= 255; ++area) {
        EXPECT_EQ(store->GetAreaFirstPage(static_cast<uint8_t>(area)), 0xFFFF);
        EXPECT_EQ(store->GetAreaLastPage(static_cast<uint8_t>(area)), 0xFFFF);
    }
    // Number 32 gives the size of the last area on every chip, also where the areas end sooner:
    // 2048 - 1536 = 512 pages on the smallest, whose last area is 5.
    EXPECT_EQ(store->GetAreaPageCount(32), chip.pageCount - chip.firstOfLastArea);
    EXPECT_EQ(store->GetAreaPageCount(33), 0);
}

TEST_P(EveryChip, ASectorWriteWithItsBackupChangesNothingElse)
{
    const Bytes sector = Noise(264, 2);
    const uint16_t offset = chip.pageSize - 264;
    // The old page is copied to page 9 before the sector is written; the other way round the
    // backup would hold the new sector. The expected bytes are changed in the same order below.
    ASSERT_TRUE(store->LoadPageToBuffer(lastPage));
    ASSERT_TRUE(store->ProgramBufferToPage(9, 0));
    ASSERT_TRUE(store->WritePage(lastPage, offset, sector.data(), 264));
    ASSERT_TRUE(store->RewritePage(lastPage));

    std::memcpy(Page(9), Page(lastPage), chip.pageSize);
    std::memcpy(Page(lastPage) + offset, sector.data(), 264);
    EXPECT_TRUE(FlashIsAsExpected());
    Bytes read(264);
    EXPECT_TRUE(store->ReadPage(lastPage, offset, read.data(), 264));
    EXPECT_EQ(read, sector);
}

TEST_P(EveryChip, RotationMovesThePagesDownThroughTheSpare)
{
    // After the three steps pages 10 and 11 hold what 11 and 12 held, page 12 holds the old page
    // 10, and the spare, page 2, still keeps its copy of that page.
    ASSERT_TRUE(store->RotatePageStep(10, 10, 12, 2, false));
    ASSERT_TRUE(store->RotatePageStep(11, 10, 12, 2, false));
    ASSERT_TRUE(store->RotatePageStep(12, 10, 12, 2, false));
    std::memcpy(Page(2), Page(10), chip.pageSize);
    std::rotate(Page(10), Page(11), Page(13));
    EXPECT_TRUE(FlashIsAsExpected());

    // A resumed rotation skips the move, but never the copy from the spare.
    ASSERT_TRUE(store->RotatePageStep(21, 20, 22, 2, true));
    ASSERT_TRUE(store->RotatePageStep(22, 20, 22, 2, true));
    // Page 2 still holds the old page 10 from the rotation above, so that is what lands in page
    // 22; page 21 stays as it was.
    std::memcpy(Page(22), Page(2), chip.pageSize);
    EXPECT_TRUE(FlashIsAsExpected());
}

// The disks take the last error for the result, so a stale one turns a failure into a success or the other way round.
TEST_P(EveryChip, EveryPageOperationLeavesItsOutcomeInTheLastError)
{
    uint8_t* const data = Page(lastPage);
    // On lastPage these leave the flash as it was, since what they write is the page's own
    // contents. The order matters: programming the buffer relies on the load just before it.
    const std::function<bool(uint16_t)> operations[] = {
        [&](uint16_t page) { return store->ReadPage(page, 0, data, chip.pageSize); },
        [&](uint16_t page) { return store->WritePage(page, 0, data, chip.pageSize); },
        [&](uint16_t page) { return store->LoadPageToBuffer(page); },
        [&](uint16_t page) { return store->ProgramBufferToPage(page, 0); },
        [&](uint16_t page) { return store->RewritePage(page); },
        [&](uint16_t page) { return store->RotatePageStep(page, 8, 9, 2, true); },
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(&operation - operations);
        // The failure comes first and the success after it, so each call has to replace the
        // opposite outcome left by the one before.
        EXPECT_FALSE(operation(chip.pageCount));
        EXPECT_EQ(store->GetLastError(), Status::OutOfRange);
        EXPECT_TRUE(operation(lastPage));
        EXPECT_EQ(store->GetLastError(), Status::Ok);
    }

    const auto refused = [&](bool result) { return !result && store->GetLastError() == Status::OutOfRange; };
    EXPECT_TRUE(refused(store->ReadPage(0, 0, Page(0), chip.pageSize + 264)));
    EXPECT_TRUE(refused(store->WritePage(0, 0, Page(1), chip.pageSize + 264)));
    EXPECT_TRUE(refused(store->WritePage(0, 264, Page(1), chip.pageSize)));
    EXPECT_TRUE(refused(store->RotatePageStep(8, 8, 9, chip.pageCount, false)));

    ASSERT_TRUE(store->Close());
    // The rotation step, the last in the list, is left out. The error is reset each time, so
    // DeviceLost must come from the call itself.
    for (const auto& operation : std::span(operations).first(5)) {
        (void)store->SetLastError(Status::Ok);
        EXPECT_FALSE(operation(lastPage));
        EXPECT_EQ(store->GetLastError(), Status::DeviceLost);
    }
    EXPECT_TRUE(FlashIsAsExpected());
}

TEST_P(EveryChip, TheTwoBuffersAreSeparateAndEndWithThePage)
{
    const Bytes written = {1, 2, 3, 4};
    Bytes read(4);
    const uint16_t offset = chip.pageSize - 4;
    ASSERT_TRUE(store->LoadPageToBuffer(0));
    // Number 7 selects the same buffer as 1, as the read below shows, while buffer 0 keeps page 0.
    ASSERT_TRUE(store->WriteBuffer(7, offset, written.data(), 4));
    EXPECT_FALSE(store->WriteBuffer(1, offset + 1, written.data(), 4));

    EXPECT_TRUE(store->ReadBuffer(1, offset, read.data(), 4));
    EXPECT_EQ(read, written);
    EXPECT_TRUE(store->ReadBuffer(0, offset, read.data(), 4));
    EXPECT_EQ(read, Bytes(Page(0) + offset, Page(1)));
    // The end of the page is a valid offset for no bytes at all; one past it is refused even then.
    EXPECT_TRUE(store->ReadBuffer(0, chip.pageSize, read.data(), 0));
    EXPECT_FALSE(store->ReadBuffer(0, chip.pageSize + 1, read.data(), 0));
}

INSTANTIATE_TEST_SUITE_P(Stores, EveryChip, testing::Combine(testing::ValuesIn(kChips), testing::Bool()),
                         [](const auto& instance) {
                             return (std::get<bool>(instance.param) ? "Volume" : "Image") +
                                    std::to_string(std::get<Chip>(instance.param).sectors);
                         });

} // namespace
