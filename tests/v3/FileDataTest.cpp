/*
 * Tests file contents: the progress reported while they are written, read and removed, the writing
 * of several pieces in one transaction, and a broken index chain. The fixture opens one file for
 * writing and collects the reported percentages in a global vector. The tests close that file
 * before they read it back by its path.
 */
#include "tests/fixtures/TestVolume.h"

#include <gmock/gmock.h>

namespace KOS::Testing {
namespace {

using testing::Contains;
using testing::ElementsAre;

std::vector<int> g_reported;

WriteRequest Piece(std::string_view bytes, uint32_t position)
{
    // The request points at the caller's bytes, which must stay alive until it has been written.
    return {reinterpret_cast<const uint8_t*>(bytes.data()), position, static_cast<uint32_t>(bytes.size())};
}

class V3FileData : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(file_.Open(CKFile::kWrite), Status::Ok);
        g_reported.clear();
        Progress().SetCallback([](int percent) { g_reported.push_back(percent); });
    }

    void TearDown() override { Progress().SetCallback(nullptr); }
    CegProgress& Progress() { return dynamic_cast<CegProgress&>(volume_.Driver()); }
    // Empties the list as well, so the next check sees only what was reported since this one.
    static std::vector<int> TakeReported() { return std::exchange(g_reported, {}); }

    TestVolume volume_;
    CKFile file_{"EA:log"};
};

TEST_F(V3FileData, WriteReadAndRemoveReportRisingProgress)
{
    ASSERT_EQ(Write(file_, Pattern(1000)), Status::Ok);
    const std::vector<int> write = TakeReported();
    ASSERT_GT(write.size(), 8U);
    // The values fit steps of 256 bytes within the first third of the scale: 256 of 1000 bytes are
    // 25.6 percent, a third of which is 8, then 17, 25 and 33.
    EXPECT_THAT(std::vector(write.begin(), write.begin() + 4), ElementsAre(8, 17, 25, 33));
    EXPECT_THAT(write, Contains(66));
    EXPECT_THAT(std::vector(write.end() - 2, write.end()), ElementsAre(99, 100));
    EXPECT_TRUE(std::ranges::is_sorted(write));

    ASSERT_EQ(file_.Close(), Status::Ok);
    ASSERT_EQ(ReadFile("EA:log").Error(), Status::Ok);
    EXPECT_THAT(TakeReported(), ElementsAre(25, 51, 76, 100));

    ASSERT_EQ(Remove("EA:log"), Status::Ok);
    const std::vector<int> removal = TakeReported();
    ASSERT_GT(removal.size(), 4U);
    EXPECT_EQ(removal.front(), 0);
    EXPECT_EQ(removal.back(), 100);
    EXPECT_TRUE(std::ranges::is_sorted(removal));

    // The disk's flushes are no longer relayed.
    Progress().Report(0);
    ASSERT_EQ(MakeDirectory("EA:dir"), Status::Ok);
    // The single 0 is the one reported by hand, which shows that the callback is still installed.
    EXPECT_THAT(TakeReported(), ElementsAre(0));
}

TEST_F(V3FileData, WriteBuffersStoresAllPiecesInOneTransactionOrNone)
{
    const std::string body = Pattern(3500);
    const uint16_t generation = volume_.Partition().Descriptor().generation;
    const WriteRequest pieces[] = {Piece(body, 0), Piece("over the end", 3495), Piece("across", 253)};
    ASSERT_EQ(file_.WriteBuffers(pieces), Status::Ok);
    EXPECT_EQ(volume_.Partition().Descriptor().generation, generation + 1);
    // The position follows the last piece in the list, 253 + 6, and not the one that reaches
    // furthest.
    EXPECT_EQ(file_.GetPosition(), 259U);
    EXPECT_THAT(TakeReported(), ElementsAre());

    // The file now ends at 3495 + 12 = 3507, so a piece at 3508 would leave a gap of one byte. The
    // comparison below shows that "lost" was not stored either.
    const WriteRequest withGap[] = {Piece("lost", 0), Piece("beyond", 3508)};
    EXPECT_EQ(file_.WriteBuffers(withGap), Status::BeyondEnd);
    const std::vector<WriteRequest> tooMany(100, Piece("x", 0));
    EXPECT_EQ(file_.WriteBuffers(tooMany), Status::NoSpace);

    ASSERT_EQ(file_.Close(), Status::Ok);
    ASSERT_EQ(volume_.Remount(), Status::Ok);
    EXPECT_TRUE(*ReadFile("EA:log") == (body.substr(0, 3495) + "over the end").replace(253, 6, "across"));
    EXPECT_TRUE(volume_.Audit());
}

TEST_F(V3FileData, MissingLinkIsAnErrorAndNotAShortTransfer)
{
    ASSERT_EQ(Write(file_, Pattern(4000)), Status::Ok);
    ASSERT_EQ(file_.Close(), Status::Ok);
    HeldSector index = volume_.LogicalSector(volume_.Partition().Descriptor().indexList.head.Sector());
    kNoLink.Store(&index->payload[2]); // The first index entry's next link.
    volume_.Disk().MarkDirty(std::move(index));

    EXPECT_EQ(ReadFile("EA:log").Error(), Status::Inconsistent);
    EXPECT_EQ(WriteFile("EA:log", Pattern(4000, 2)), Status::Inconsistent);
}

} // namespace
} // namespace KOS::Testing
