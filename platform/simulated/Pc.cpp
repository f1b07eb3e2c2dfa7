#include "platform/simulated/Pc.h"

#include <cstdio>
#include <stdexcept>

namespace Simulated {

Drive& Pc::PlugMeter(char letter, uint32_t diskSectors, const UsbIds& ids)
{
    return Plug(letter, std::make_unique<Medium>(diskSectors), ids);
}

Drive& Pc::PlugMeterFile(char letter, const std::string& path, const UsbIds& ids)
{
    return Plug(letter, std::make_unique<Medium>(path), ids);
}

Drive& Pc::Plug(char letter, std::unique_ptr<Medium> medium, const UsbIds& ids)
{
    if (letter < 'A' || letter > 'Z' || drives_.contains(letter))
        throw std::invalid_argument("not a free drive letter");
    return drives_.try_emplace(letter, std::move(medium), ids).first->second;
}

size_t Pc::OpenHandles() const
{
    size_t count = 0;
    for (const auto& [letter, drive] : drives_)
        count += drive.OpenHandles();
    return count;
}

Pc& ThePc()
{
    // Never destroyed: like a real PC it outlasts the static objects that still hold a handle at exit.
    static Pc& pc = *new Pc;
    return pc;
}

Pc& ResetPc()
{
    return ThePc() = Pc{};
}

namespace {

class Output final : public Platform::TextOutput {
    void Write(std::string_view text) override
    {
        Pc& pc = ThePc();
        if (pc.captureText)
            pc.output += text;
        if (pc.screen)
            pc.screen->Write(text);
        if (pc.echoOutput)
            std::fwrite(text.data(), 1, text.size(), stdout);
    }

    void Flush() override
    {
        if (ThePc().echoOutput)
            std::fflush(stdout);
    }
};

class LogFile final : public Platform::TextOutput {
    void Write(std::string_view text) override
    {
        if (ThePc().captureText)
            ThePc().log += text;
    }

    void Flush() override {}
};

} // namespace
} // namespace Simulated

namespace Platform {

using Simulated::ThePc;

SystemVersion GetSystemVersion()
{
    return ThePc().version;
}

std::wstring GetDocumentsFolder()
{
    return ThePc().documentsFolder;
}

void Sleep(uint32_t milliseconds)
{
    ThePc().clockMilliseconds += milliseconds;
}

int64_t Now()
{
    return static_cast<int64_t>(ThePc().clockMilliseconds / 1000);
}

TextOutput& StandardOutput()
{
    static Simulated::Output output;
    return output;
}

std::unique_ptr<TextOutput> OpenForAppend(const char* path)
{
    // Windows opens no file by the empty path.
    if (!ThePc().logFileOpens || *path == '\0')
        return nullptr;
    ThePc().logPaths.emplace_back(path);
    return std::make_unique<Simulated::LogFile>();
}

std::optional<Cursor> GetConsoleCursor()
{
    if (!ThePc().screen)
        return std::nullopt;
    return ThePc().screen->cursor;
}

void SetConsoleCursor(Cursor cursor)
{
    if (ThePc().screen)
        ThePc().screen->cursor = cursor;
}

} // namespace Platform
