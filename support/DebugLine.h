#pragma once

#include <cstdint>
#include <string_view>

// One line of the process-wide trace log; it ends when the object does:
//
//     DebugLine().AppendLiteral("close");
//     DebugLine(__FILE__, kLineOpenFailed).AppendLiteral("INVALID_HANDLE_VALUE").AppendUnsigned(error);
//
// Every item is followed by one space, except a wide text. Failures to write are not reported.
class DebugLine {
public:
    // Lines go to the standard output until the first call, and nowhere until a call succeeds. The first file that
    // opens is appended to for the rest of the process. The host's standard output is never redirected.
    static void OpenLogFile(const char* path);

    DebugLine() = default;
    // A located line. Service staff know lines by their numbers, so callers pass constants in place of `__LINE__`.
    DebugLine(std::string_view sourcePath, int32_t lineNumber);
    DebugLine(const DebugLine&) = delete;
    DebugLine& operator=(const DebugLine&) = delete;
    ~DebugLine();

    DebugLine& AppendLiteral(const char* literal) { return AppendText(literal); }
    DebugLine& AppendText(std::string_view text);
    DebugLine& AppendWide(const wchar_t* text);
    DebugLine& AppendInt(int32_t number);
    DebugLine& AppendUnsigned(uint32_t number);
    DebugLine& AppendChar(char character) { return AppendText({&character, 1}); }
    // `width` spaces, and at least one.
    DebugLine& AppendWidth(int32_t width);
};
