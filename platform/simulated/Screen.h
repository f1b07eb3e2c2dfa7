#pragma once

#include "platform/Platform.h"

namespace Simulated {

// A console window that neither wraps nor scrolls.
struct Screen {
    std::vector<std::string> rows;
    Platform::Cursor cursor;

    void Write(std::string_view text);
};

} // namespace Simulated
