/*
 * Checks which percentages a progress callback hears: immediate repeats are dropped, and values
 * above 100 arrive as 100.
 */
#include "support/CegProgress.h"

#include <gmock/gmock.h>

namespace {

std::vector<int> g_heard;

TEST(Progress, TheCallbackHearsEachChangeOnceAndNothingAboveAHundred)
{
    CegProgress progress;
    progress.Report(0); // Nobody listens, so it is not remembered.
    progress.SetCallback([](int percent) { g_heard.push_back(percent); });
    for (const int percent : {0, 37, 37, 250, 100})
        progress.Report(static_cast<uint8_t>(percent));
    progress.ReportRatio(0, 0);
    progress.ReportRatio(3, 7);
    progress.ReportRatio(150, 199);
    progress.ReportRatio(2'000'000'000, 4'000'000'000);
    progress.ReportRatio(7, 5);

    // Only a repeat of the last value is dropped: 100 is heard three times, with other values
    // between.
    EXPECT_THAT(g_heard, testing::ElementsAre(0, 37, 100, 0, 42, 100, 50, 100));
}

} // namespace
