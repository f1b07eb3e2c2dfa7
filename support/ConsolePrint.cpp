#include "support/ConsolePrint.h"

#include "platform/Platform.h"

#include <cstdarg>
#include <cstdio>

void ConsolePrint(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    if (length <= 0)
        return;

    std::string text(length, '\0');
    va_start(arguments, format);
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);

    Platform::StandardOutput().Write(text);
    Platform::StandardOutput().Flush();
}
