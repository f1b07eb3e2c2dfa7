#include "sources/application/mains/console/ProgressBar.h"

#include "platform/Platform.h"
#include "support/ConsolePrint.h"

namespace KDS {
namespace {

constexpr int16_t kPercentColumn = 28;
constexpr int16_t kEndColumn = kProgressSteps;

} // namespace

void ShowConsoleProgress(uint32_t step)
{
    const std::optional<Platform::Cursor> start = Platform::GetConsoleCursor();
    if (!start)
        return;

    Platform::Cursor next{static_cast<int16_t>(start->column + 1), start->row};
    if (step == 0) {
        ConsolePrint("[");
        Platform::SetConsoleCursor({kEndColumn, start->row});
        ConsolePrint("]");
    } else if (step == kProgressSteps) {
        ConsolePrint("\n");
        next = Platform::GetConsoleCursor().value_or(next);
    } else {
        ConsolePrint(".");
    }
    Platform::SetConsoleCursor({kPercentColumn, start->row});
    ConsolePrint("%d%%", static_cast<int>(step * 100 / kProgressSteps));
    Platform::SetConsoleCursor(next);
}

void AbandonConsoleProgress()
{
    if (Platform::GetConsoleCursor())
        ConsolePrint("\n");
}

} // namespace KDS
