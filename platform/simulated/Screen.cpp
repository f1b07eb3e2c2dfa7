#include "platform/simulated/Screen.h"

#include <algorithm>

namespace Simulated {

void Screen::Write(std::string_view text)
{
    for (const char character : text) {
        rows.resize(std::max<size_t>(rows.size(), cursor.row + 1));
        if (character == '\n') {
            cursor.column = 0;
            ++cursor.row;
            continue;
        }
        std::string& row = rows[cursor.row];
        row.resize(std::max<size_t>(row.size(), cursor.column + 1), ' ');
        row[cursor.column++] = character;
    }
}

} // namespace Simulated
