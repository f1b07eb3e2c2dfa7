#include "support/DebugLine.h"

#include "platform/Platform.h"
#include "support/TextConversion.h"

namespace {

constexpr int32_t kLocationGap = 4;

// Null while lines are lost. It has no destructor, so it can still be read while the library unloads.
std::optional<Platform::TextOutput*> g_redirection;

struct LogFile {
    std::unique_ptr<Platform::TextOutput> output;

    ~LogFile() { g_redirection = nullptr; }
} g_logFile;

Platform::TextOutput* Destination()
{
    return g_redirection ? *g_redirection : &Platform::StandardOutput();
}

void Write(std::string_view text)
{
    if (Platform::TextOutput* output = Destination())
        output->Write(text);
}

} // namespace

void DebugLine::OpenLogFile(const char* path)
{
    if (g_logFile.output == nullptr)
        g_logFile.output = Platform::OpenForAppend(path);
    g_redirection = g_logFile.output.get();
}

DebugLine::DebugLine(std::string_view sourcePath, int32_t lineNumber)
{
    AppendText(sourcePath).AppendLiteral(":").AppendWidth(kLocationGap).AppendInt(lineNumber).AppendLiteral(": [D]");
}

DebugLine::~DebugLine()
{
    if (Platform::TextOutput* output = Destination()) {
        output->Write("\n");
        output->Flush();
    }
}

DebugLine& DebugLine::AppendText(std::string_view text)
{
    Write(text);
    Write(" ");
    return *this;
}

DebugLine& DebugLine::AppendWide(const wchar_t* text)
{
    Write(NarrowText(text).Text());
    return *this;
}

DebugLine& DebugLine::AppendInt(int32_t number)
{
    return AppendText(std::to_string(number));
}

DebugLine& DebugLine::AppendUnsigned(uint32_t number)
{
    return AppendText(std::to_string(number));
}

DebugLine& DebugLine::AppendWidth(int32_t width)
{
    return AppendText(std::string(width > 1 ? width - 1 : 0, ' '));
}
