/*
 * Checks the table-driven checksums against known values and against slow bit-by-bit forms, over
 * random data of growing length.
 */
#include "Src/Functions/Crc16.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The textbook form, with the register's bytes exchanged at both ends.
uint16_t ModbusByBits(const uint8_t* data, uint32_t length, uint16_t initial)
{
    unsigned crc = (initial >> 8 | initial << 8) & 0xFFFF;
    for (uint32_t bit = 0; bit < 8 * length; ++bit)
        crc = crc >> 1 ^ (((crc ^ data[bit / 8] >> bit % 8) & 1) != 0 ? 0xA001 : 0);
    // For the nine digits the register ends as 0x4B37 and comes back as 0x374B; an initial 0xFFFF
    // is the same either way round.
    return static_cast<uint16_t>(crc >> 8 | crc << 8);
}

TEST(Crc16, GivesThePublishedCheckValues)
{
    const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(Crc16Modbus(digits, 9, 0xFFFF), 0x374B);
    EXPECT_EQ(Crc16Ccitt(digits, 9, 0), 0x31C3);
    EXPECT_EQ(Crc16Ccitt(digits, 9, 0xFFFF), 0x29B1);
    EXPECT_EQ(Crc16CcittBitwise(digits, 9), 0x31C3);
}

TEST(Crc16, TablesAgreeWithTheBitwiseFormsAtEveryLength)
{
    std::mt19937 random(1);
    std::vector<uint8_t> data;
    // The data grows by one byte after the checks, so length 0 sees an empty vector; the fixed
    // seed repeats the same run.
    for (uint32_t length = 0; length <= 1056; ++length, data.push_back(static_cast<uint8_t>(random()))) {
        const auto initial = static_cast<uint16_t>(random());
        ASSERT_EQ(Crc16Modbus(data.data(), length, initial), ModbusByBits(data.data(), length, initial)) << length;
        ASSERT_EQ(Crc16Ccitt(data.data(), length, 0), Crc16CcittBitwise(data.data(), length)) << length;
    }
}

} // namespace
