#pragma once

#include <cstdint>

namespace KDS {

inline constexpr uint32_t kProgressSteps = 60;

// Draws step 0 to 60 of a bar on the console's current row; the steps must come in order. Does nothing when the
// standard output is not a console.
void ShowConsoleProgress(uint32_t step);

// Leaves a bar that will not be finished, so that the next text has a row of its own.
void AbandonConsoleProgress();

} // namespace KDS
