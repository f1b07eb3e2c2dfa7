/*
 * Converts text between wide and narrow with the C library; NarrowText checks its own result by
 * widening it again and comparing that with the source.
 */
#include "support/TextConversion.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>

NarrowText::NarrowText(const wchar_t* wide)
{
    if (wide == nullptr)
        return;
    text_.resize(std::wcslen(wide));
    std::wcstombs(text_.data(), wide, text_.size());
    // The conversion's own result is not enough: Windows replaces some characters by look-alikes and calls it success.
    complete_ = std::wcscmp(WideText(Text()).Text(), wide) == 0;
}

WideText::WideText(const char* narrow) : WideText(static_cast<uint32_t>(std::strlen(narrow) + 1))
{
    Assign(narrow);
}

WideText::WideText(uint32_t capacity) : owned_(std::make_unique<wchar_t[]>(capacity)), text_(owned_.get(), capacity) {}

WideText::WideText(wchar_t* buffer, uint32_t capacity) : text_(buffer, capacity)
{
    std::ranges::fill(text_, L'\0');
}

wchar_t* WideText::Assign(const char* narrow)
{
    // One place is held back so that the last zero stays as the terminator: with a capacity of 4,
    // "close" becomes "clo".
    if (!text_.empty())
        std::mbstowcs(text_.data(), narrow, std::min(std::strlen(narrow), text_.size() - 1));
    return text_.data();
}
