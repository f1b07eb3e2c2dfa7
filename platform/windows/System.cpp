#include "platform/Platform.h"

#include <windows.h>

#include <shlobj.h>

#include <cstdio>
#include <ctime>

namespace Platform {
namespace {

class Stream : public TextOutput {
public:
    explicit Stream(std::FILE* file) : file_(file) {}

    void Write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), file_); }
    void Flush() override { std::fflush(file_); }

protected:
    std::FILE* file_;
};

class OwnedStream final : public Stream {
public:
    explicit OwnedStream(const char* path) : Stream(std::fopen(path, "a")) {}
    OwnedStream(const OwnedStream&) = delete;
    OwnedStream& operator=(const OwnedStream&) = delete;
    ~OwnedStream() override
    {
        if (IsOpen())
            std::fclose(file_);
    }

    bool IsOpen() const { return file_ != nullptr; }
};

} // namespace

SystemVersion GetSystemVersion()
{
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version));
    return {version.dwMajorVersion, version.dwMinorVersion, version.wProductType};
}

std::wstring GetDocumentsFolder()
{
    wchar_t folder[MAX_PATH + 1] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, 0, folder)))
        return {};
    return folder;
}

void Sleep(uint32_t milliseconds)
{
    ::Sleep(milliseconds);
}

int64_t Now()
{
    return std::time(nullptr);
}

TextOutput& StandardOutput()
{
    static Stream output(stdout);
    return output;
}

std::unique_ptr<TextOutput> OpenForAppend(const char* path)
{
    auto stream = std::make_unique<OwnedStream>(path);
    return stream->IsOpen() ? std::move(stream) : nullptr;
}

std::optional<Cursor> GetConsoleCursor()
{
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info))
        return std::nullopt;
    return Cursor{info.dwCursorPosition.X, info.dwCursorPosition.Y};
}

void SetConsoleCursor(Cursor cursor)
{
    SetConsoleCursorPosition(GetStdHandle(STD_OUTPUT_HANDLE), COORD{cursor.column, cursor.row});
}

} // namespace Platform
