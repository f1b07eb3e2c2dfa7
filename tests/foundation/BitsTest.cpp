#include "Src/Functions/BitSet.h"
#include "Src/Functions/ByteOrder.h"
#include "Src/Functions/CKGenericRawData.h"
#include "Src/Functions/CKPCErrorManager.h"

#include <gmock/gmock.h>

#include <array>
#include <utility>

namespace {

using KOS::CKGenericRawData;
using testing::ElementsAre;

constexpr const char* kFatal = "Src/Functions/CKPCErrorManager.cpp:27: .*false";

TEST(FatalAssertion, EndsTheProcessWithOneReportWhoeverRaisesIt)
{
    EXPECT_DEATH(CKPCErrorManager::RaiseError(99), kFatal);
    EXPECT_DEATH(BitSet(0, true), kFatal);
    EXPECT_DEATH(BitSet(10, true).Test(10), kFatal);
    EXPECT_DEATH(BitSet(10, true).FindNext(10, true), kFatal);
    EXPECT_DEATH(ChunkedBitSet(100, 3, 0), kFatal);
    EXPECT_DEATH(ChunkedBitSet(100, 1, 0).Test(128), kFatal);
}

TEST(ByteOrder, FieldsHaveTheirOrderAtAnyAlignment)
{
    std::array<uint8_t, 9> bytes{};
    StoreBigEndian32(&bytes[1], 0x81020304);
    StoreBigEndian16(&bytes[5], 0x8506);
    StoreLittleEndian16(&bytes[7], 0x8807);
    EXPECT_THAT(bytes, ElementsAre(0, 0x81, 2, 3, 4, 0x85, 6, 7, 0x88));
    EXPECT_EQ(LoadBigEndian32(&bytes[1]), 0x81020304);
    EXPECT_EQ(LoadBigEndian16(&bytes[5]), 0x8506);
    EXPECT_EQ(LoadLittleEndian16(&bytes[7]), 0x8807);
    EXPECT_THAT((std::bit_cast<std::array<uint8_t, 8>>(ToBigEndian64(0x0102030405060708))),
                ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
}

TEST(BitSet, SearchFindsExactlyTheMarkedBitsAndNoneBeyondTheEnd)
{
    for (const bool marked : {true, false}) {
        BitSet set(42, marked);
        for (const uint16_t bit : std::array<uint16_t, 5>{0, 7, 8, 32, 41})
            marked ? set.Set(bit) : set.Clear(bit);
        std::vector<int> found;
        for (int bit = set.FindNext(-1, marked); bit != -1; bit = set.FindNext(bit, marked))
            found.push_back(bit);
        EXPECT_THAT(found, ElementsAre(0, 7, 8, 32, 41));

        marked ? set.ClearAll() : set.SetAll();
        EXPECT_EQ(set.FindNext(-1, marked), -1);
    }

    BitSet full(10, true);
    for (uint16_t bit = 0; bit < 10; ++bit)
        full.Set(bit);
    EXPECT_EQ(full.FindNext(8, false), -1);
}

TEST(ChunkedBitSet, BitsNeverWrittenHaveTheDefault)
{
    ChunkedBitSet set(100, 2, 1);
    set.Assign(40, false);
    for (uint32_t bit = 0; bit < 128; ++bit)
        EXPECT_EQ(set.Test(bit), bit != 40) << bit;

    set.Reset(0x100);
    set.Assign(99, true);
    for (uint32_t bit = 0; bit < 128; ++bit)
        EXPECT_EQ(set.Test(bit), bit == 99) << bit;
}

TEST(BitFields, StraddleBytesAndLeaveTheirNeighbours)
{
    std::array<uint8_t, 6> bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    CKGenericRawData data(bytes.data(), 0xFF);
    data.WriteBits(6, 4, 0xFF);
    EXPECT_THAT(bytes, ElementsAre(0xC0, 0x03, 0xFF, 0xFF, 0xFF, 0xFF));
    data.WriteBits(12, 33, 0x87654321);
    EXPECT_THAT(bytes, ElementsAre(0xC0, 0x13, 0x32, 0x54, 0x76, 0xF8));
    EXPECT_EQ(data.ReadBits(6, 4), 0xFU);
    EXPECT_EQ(data.ReadBits(12, 33), 0x87654321);

    data.Blank(15, 2);
    EXPECT_THAT(bytes, ElementsAre(0xC0, 0xFF, 0xFF, 0x54, 0x76, 0xF8));
    EXPECT_TRUE(data.IsBlank(15, 2));
    EXPECT_FALSE(data.IsBlank(15, 3));
}

TEST(BitFields, AReadOnlyBufferIsNeverWritten)
{
    std::array<uint8_t, 2> bytes{1, 2};
    CKGenericRawData data(std::as_const(bytes).data(), 0);
    data.WriteBits(0, 16, 0xFFFF);
    data.Blank(0, 2);
    EXPECT_EQ(data.ReadBits(0, 16), 0x0201U);
}

TEST(BitFields, NoAccessLeavesAnOwnedBuffer)
{
    CKGenericRawData data(2, 0xFF);
    EXPECT_TRUE(data.IsBlank(7, 2));
    EXPECT_EQ(data.ReadBits(12, 4), 0xFU);
    EXPECT_DEATH(data.WriteBits(12, 5, 0), kFatal);
    EXPECT_DEATH(data.ReadBits(0xFFFFFFFF, 2), kFatal);
    EXPECT_DEATH(data.IsBlank(8, 2), kFatal);
    EXPECT_DEATH(data.Blank(8, 2), kFatal);
}

} // namespace
