#pragma once

// `printf` to the standard output, never to the trace log. The text is flushed, so the console's cursor is behind it.
[[gnu::format(printf, 1, 2)]] void ConsolePrint(const char* format, ...);
