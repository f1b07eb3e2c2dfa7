#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

// An owned stream of the C runtime.
class CFile {
public:
    CFile() = default;
    CFile(const char* path, const char* mode) : stream_(std::fopen(path, mode)) {}

    explicit operator bool() const { return stream_ != nullptr; }

    bool Seek(uint32_t position) { return std::fseek(stream_.get(), static_cast<long>(position), SEEK_SET) == 0; }
    // Both are true only when every byte moved.
    bool Read(uint8_t* destination, size_t length)
    {
        return std::fread(destination, 1, length, stream_.get()) == length;
    }
    bool Write(const uint8_t* source, size_t length) { return std::fwrite(source, 1, length, stream_.get()) == length; }
    bool Flush() { return std::fflush(stream_.get()) == 0; }

    // Leaves the position at the end. None from 2 GiB on, where the 32-bit runtime cannot tell.
    std::optional<uint32_t> Length()
    {
        const int64_t end = std::fseek(stream_.get(), 0, SEEK_END) == 0 ? std::ftell(stream_.get()) : -1;
        if (end < 0 || end > INT32_MAX)
            return std::nullopt;
        return static_cast<uint32_t>(end);
    }

    // The file is closed afterwards either way. True when none was open.
    bool Close() { return stream_ == nullptr || std::fclose(stream_.release()) == 0; }

private:
    struct Closer {
        void operator()(std::FILE* stream) const { std::fclose(stream); }
    };

    std::unique_ptr<std::FILE, Closer> stream_;
};
