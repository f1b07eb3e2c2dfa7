/*
 * Checks the conversions between narrow and wide text: how each fits its text into a limited
 * buffer and what becomes of the part that does not fit.
 */
#include "support/TextConversion.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

using namespace std::string_view_literals;

TEST(NarrowText, TellsWhenItHoldsOnlyTheBeginning)
{
    const struct {
        const char* locale;
        const wchar_t* wide;
        const char* narrow;
        bool complete;
    } cases[] = {
        {"C.UTF-8", L"\u00e9ab", "\xC3\xA9\x61", false}, // It converts, but not into three bytes.
        {"C", L"EA:log/day", "EA:log/day", true},        {"C", L"", "", true},
        {"C", L"EA:log\u4e2d1", "EA:log", false},        {"C", nullptr, "", false},
    };
    for (const auto& c : cases) {
        // Set first, because the conversion follows the current locale.
        ASSERT_NE(std::setlocale(LC_CTYPE, c.locale), nullptr);
        const NarrowText text(c.wide);
        EXPECT_STREQ(text.Text(), c.narrow);
        EXPECT_EQ(text.IsComplete(), c.complete) << c.narrow;
    }
}

TEST(WideText, StaysInsideTheCallersBuffer)
{
    std::wstring buffer = L"######";
    WideText(buffer.data(), 5).Assign("abcdefgh");
    EXPECT_EQ(buffer, L"abcd\0#"sv);
    // Given by reference, only the character is written and the rest stays; given by pointer, as
    // in the last assignment below, the remaining places up to 5 are zeroed.
    WideText(buffer[0], 5).Assign("x");
    EXPECT_EQ(buffer, L"xbcd\0#"sv);
    WideText(buffer.data(), 0).Assign("y");
    EXPECT_EQ(buffer, L"xbcd\0#"sv);
    WideText(buffer.data(), 5).Assign("z");
    EXPECT_EQ(buffer, L"z\0\0\0\0#"sv);

    EXPECT_STREQ(WideText("whole").Text(), L"whole");
}

} // namespace
