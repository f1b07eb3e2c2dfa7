#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Both conversions run in the process's current C locale, which the library never sets.

// A wide text narrowed into at most one byte per character. What does not convert or fit is cut off.
class NarrowText {
public:
    // Null counts as an empty text that is not complete.
    explicit NarrowText(const wchar_t* wide);

    const char* Text() const { return text_.c_str(); }
    char* Text() { return text_.data(); }

    // False when the narrow text says something else than the wide one; as a path it would name another entry.
    bool IsComplete() const { return complete_; }

private:
    std::string text_;
    bool complete_ = false;
};

// A buffer of wide characters, its own or a caller's. Capacities include the terminator.
class WideText {
public:
    explicit WideText(const char* narrow);
    explicit WideText(uint32_t capacity);
    // Fills the caller's buffer with zeros.
    WideText(wchar_t* buffer, uint32_t capacity);
    // Leaves the caller's buffer, which begins at `first`, as it is.
    WideText(wchar_t& first, uint32_t capacity) : text_(&first, capacity) {}

    // Cuts a text that is too long. Writes no terminator but relies on the zero fill, so it is meant to be called once.
    wchar_t* Assign(const char* narrow);

    wchar_t* Text() const { return text_.data(); }

private:
    std::unique_ptr<wchar_t[]> owned_;
    std::span<wchar_t> text_;
};

// Bytes that are not initialised.
class ByteBuffer {
public:
    explicit ByteBuffer(uint32_t size) : size_(size), bytes_(std::make_unique_for_overwrite<uint8_t[]>(size)) {}

    std::span<uint8_t> Bytes() const { return {bytes_.get(), size_}; }

private:
    uint32_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
};
