/*
 * Checks the text and number helpers at their edges: bounded searches, conversions in both
 * directions, strings of packed 9-bit characters, and the conventions for NaN and rounding. The
 * integer and fixed-point converters count the terminator in the length they return, whereas
 * FormatText does not.
 */
#include "Src/Functions/FloatingPoint.h"
#include "Src/Functions/NumberText.h"
#include "Src/Functions/Packed9Bit.h"
#include "Src/Functions/Strings.h"
#include "tests/foundation/DoubleRoundings.h"

#include <gmock/gmock.h>

#include <array>
#include <numbers>
#include <string>

namespace {

using testing::ElementsAre;

TEST(Strings, SearchesStopAtTheirBounds)
{
    const std::array unterminated{'a', 'b', 'c', 'd'};
    EXPECT_EQ(BoundedLength(unterminated.data(), 4), 4);
    EXPECT_EQ(BoundedLength("ab", 4), 2);
    EXPECT_EQ(BoundedLength(nullptr, 4), -1);

    const char* text = "abca";
    EXPECT_EQ(FindChar(text, '\0'), text + 4);
    EXPECT_EQ(FindLastChar(text, 'a'), text + 3);
    EXPECT_EQ(FindLastChar(text, '\0'), nullptr);
}

TEST(Strings, FindNumberTakesTheSignAndTheSeparators)
{
    const auto find = [](const std::string& text) {
        uint16_t length = 99;
        const char* start = FindNumber(text.c_str(), length);
        return start == nullptr ? "none " + std::to_string(length) : std::string(start, length);
    };
    EXPECT_EQ(find("x=-3.5,2;"), "-3.5,2");
    EXPECT_EQ(find("12-3"), "12");
    // A sign counts only directly before a digit, and a separator only behind one, so both are
    // skipped here.
    EXPECT_EQ(find("-.5"), "5");
    EXPECT_EQ(find("-x"), "none 0");
}

TEST(NumberText, IntegersCountTheirTerminator)
{
    char text[24];
    EXPECT_EQ(Int32ToText(-405, text), 5U);
    EXPECT_STREQ(text, "-405");
    EXPECT_EQ(Int64ToText(std::numeric_limits<int64_t>::min(), text), 21U);
    EXPECT_STREQ(text, "-9223372036854775808");
}

TEST(NumberText, FixedPointHasExactlyItsDecimals)
{
    // Rounding goes half away from zero (-12.5 gives -13), a result of zero loses its sign, a
    // value beyond int64_t is held at 9223372036854775807 with a 9 behind the separator, and NaN
    // prints as zero.
    const struct {
        double value;
        uint8_t decimals;
        bool truncate;
        std::string text;
    } cases[] = {
        {3.05, 2, false, "3,05"},
        {2.999, 2, false, "3,00"},
        {2.999, 2, true, "2,99"},
        {-0.001, 2, false, "0,00"},
        {-12.5, 0, false, "-13"},
        {0.99999999999999989, 2, true, "0,99"},
        {0.5, 20, true, "0,50000000000000000000"},
        {-1e30, 1, true, "-9223372036854775807,9"},
        {NotANumber(), 1, false, "0,0"},
    };
    for (const auto& c : cases) {
        char text[32];
        EXPECT_EQ(FixedToText(c.value, text, c.decimals, ',', c.truncate), c.text.size() + 1);
        EXPECT_EQ(text, c.text);
    }
    for (const FixedTextCase& c : kDoubleRoundings) {
        char text[32];
        FixedToText(c.value, text, c.decimals, '.', c.truncate);
        EXPECT_EQ(text, c.text);
    }
}

TEST(NumberText, ParsingEndsAtTheFirstForeignCharacter)
{
    EXPECT_DOUBLE_EQ(ParseDecimal("12,05x1", ','), 12.05);
    EXPECT_DOUBLE_EQ(ParseDecimal("12,5", '.'), 12);
    EXPECT_DOUBLE_EQ(ParseDecimal("-.25", '.'), -0.25);
    // The octal escape ends after three digits, so the text is 7, a null and 5. The null has to
    // end it even when it is the separator, or the result would be 7.5.
    EXPECT_DOUBLE_EQ(ParseDecimal("7\0005", '\0'), 7);
    EXPECT_DOUBLE_EQ(ParseDecimal(("0." + std::string(300, '3')).c_str(), '.'), 1.0 / 3);
    EXPECT_EQ(ParseDecimalToInt("-7.9"), -7);
    EXPECT_EQ(ParseDecimalToInt("99999999999"), 2147483647);
}

TEST(NumberText, AFractionOfAnyLengthParses)
{
    // The third value is subnormal, the fourth underflows to 0, and 70000 digits are more than a
    // 16-bit count can hold.
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {"0." + std::string(5000, '3'), 1.0 / 3},
        {"-2." + std::string(4000, '9') + "5", -3},
        {"0." + std::string(307, '0') + std::string(5000, '1'), 1.1111111111111111e-308},
        {"0." + std::string(5000, '0') + "7", 0},
        {"1." + std::string(70000, '0'), 1},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(ParseDecimal(c.text.c_str(), '.'), c.value) << c.text.substr(0, 12);
}

TEST(NumberText, FormatTextConvertsAndKeepsToItsRoom)
{
    char text[32];
    // %% is no escape here: the second % starts %u, which prints -1 as 4294967295. A lone % at the
    // end prints nothing.
    EXPECT_EQ(FormatText(text, 31, "a%db%c %%u %s%", -12, 'x', -1, "end"), 21U);
    EXPECT_STREQ(text, "a-12bx 4294967295 end");

    char small[5];
    EXPECT_EQ(FormatText(small, 4, "ab%s%q", "cdefgh"), 4U);
    EXPECT_STREQ(small, "abcd");
    EXPECT_DEATH(FormatText(text, 31, "%x", 1), "CKPCErrorManager");
}

TEST(Packed9Bit, CopiesAppendsAndCutsWholeCharacters)
{
    // Characters are packed from the lowest bit up. Three and the terminator take 4 * 9 = 36 bits,
    // so 5 bytes.
    std::array<uint8_t, 5> source{0x05, 0x13, 0x14, 0x04, 0x00}; // 0x105, 9, 0x105
    uint32_t count = 0;
    EXPECT_EQ(Packed9BitSize(source.data(), count), 5U);
    EXPECT_EQ(count, 3U);

    std::array<uint8_t, 6> text;
    // Set bits show where writing stops: two characters and the terminator cover bits 0 to 26, so
    // the fourth byte keeps its upper five, 0xF8.
    text.fill(0xFF);
    Copy9BitStringN(text.data(), source.data(), 2);
    EXPECT_THAT(text, ElementsAre(0x05, 0x13, 0x00, 0xF8, 0xFF, 0xFF));
    Append9BitString(text.data(), text.data());
    EXPECT_THAT(text, ElementsAre(0x05, 0x13, 0x14, 0x4C, 0x00, 0xE0));

    EXPECT_EQ(FindLast9BitChar(text.data(), 5, true), -1);
    // Passing true also cuts the text at the match: the first hit leaves 0x105, 9 and the second
    // an empty string, whose terminator alone takes 2 bytes.
    EXPECT_EQ(FindLast9BitChar(text.data(), 0x105, true), 2);
    EXPECT_EQ(FindLast9BitChar(text.data(), 0x105, true), 0);
    EXPECT_EQ(Copy9BitString(source.data(), text.data()), 2U);

    EXPECT_EQ(Packed9BitBytes(nullptr), 0U);
    EXPECT_EQ(Append9BitStringN(text.data(), nullptr, 1), nullptr);
}

TEST(FloatingPoint, KeepsItsConventions)
{
    // NaN compares unequal to itself, so the bits are compared.
    EXPECT_EQ(std::bit_cast<uint64_t>(NotANumber()), 0x7FFFFFFFFFFFFFFFU);
    EXPECT_EQ(std::bit_cast<uint32_t>(NotANumberFloat()), 0x7FFFFFFFU);
    EXPECT_EQ(Round(-2.5), -3);
    EXPECT_FLOAT_EQ(ArcCosineFloat(-1), std::numbers::pi_v<float>);
}

} // namespace
