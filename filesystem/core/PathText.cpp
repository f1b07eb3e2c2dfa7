// The syntax of paths: everything about them that needs no disk.

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKDiskObject.h"

#include <algorithm>
#include <vector>

namespace KOS {
namespace {

constexpr std::string_view kSeparators = "/:";
constexpr size_t kPrefixLength = 3;
constexpr size_t kMaxPathLength = 65534;

int IndexAfter(size_t separator)
{
    return separator == std::string_view::npos ? -1 : static_cast<int>(separator + 1);
}

// The disk prefix, then each name.
std::vector<std::string> ComponentsOf(std::string_view fullPath)
{
    std::vector<std::string> components{std::string(fullPath.substr(0, kPrefixLength))};
    for (size_t start = kPrefixLength; start < fullPath.size();) {
        const size_t end = std::min(fullPath.find('/', start), fullPath.size());
        components.emplace_back(fullPath.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

std::string RelativeTo(std::string_view base, std::string_view path)
{
    const std::vector<std::string> from = ComponentsOf(base);
    const std::vector<std::string> to = ComponentsOf(path);
    auto [up, down] = std::ranges::mismatch(from, to);
    if (up == from.begin())
        return std::string(path);

    PathBuilder relative(nullptr);
    for (; up != from.end(); ++up)
        relative.Append("..");
    for (; down != to.end(); ++down)
        relative.Append(down->c_str());
    return relative.Get().empty() ? "." : relative.Get();
}

} // namespace

std::string CKDiskObject::NormalizePath(std::string_view text)
{
    std::vector<std::string_view> kept; // Each with the separator that follows it.
    for (size_t end; (end = text.find_first_of(kSeparators)) != std::string_view::npos; text.remove_prefix(end + 1)) {
        const std::string_view component = text.substr(0, end);
        if (component.empty() || component == ".")
            continue;
        const bool climbs = component == ".." && !kept.empty() && kept.back().substr(0, kept.back().size() - 1) != "..";
        if (!climbs)
            kept.push_back(text.substr(0, end + 1));
        else if (kept.size() > 1 || !kept.back().ends_with(':')) // The root is its own parent.
            kept.pop_back();
    }

    std::string normal;
    for (const std::string_view component : kept)
        normal += component;
    normal += text;
    if (normal.ends_with('/'))
        normal.pop_back();
    return normal;
}

int CKDiskObject::FindNextSeparator(std::string_view text, int start)
{
    Require(start >= 0);
    return IndexAfter(text.find_first_of(kSeparators, static_cast<size_t>(start)));
}

int CKDiskObject::FindLastSeparator(std::string_view text)
{
    return IndexAfter(text.find_last_of(kSeparators));
}

int CKDiskObject::CountComponents(std::string_view text, int start)
{
    int count = 1;
    while ((start = FindNextSeparator(text, start)) >= 0)
        ++count;
    return count;
}

bool IsColonPlacementValid(std::string_view text)
{
    return std::ranges::count(text, ':') == (CKDiskObject::HasDiskPrefix(text) ? 1 : 0);
}

uint8_t FirstComponentLength(std::string_view text)
{
    return static_cast<uint8_t>(text.substr(0, text.find('/')).size());
}

void PathBuilder::Append(const char* component)
{
    if (component == nullptr)
        return;
    if (started_ && !text_.ends_with(':'))
        text_ += '/';
    text_ += component;
    started_ = true;
}

Status CKDiskObject::SetPath(const char* text)
{
    return SetLastError(ParsePath(text == nullptr ? std::string() : NormalizePath(text)));
}

Status CKDiskObject::ParsePath(const std::string& text)
{
    if (text.empty())
        return Status::BadArgument;
    directory_.clear();
    name_.clear();
    if (text.size() > kMaxPathLength)
        return Status::BadArgument;

    if (!HasDiskPrefix(text)) {
        const std::optional<std::string> current = CKDOS::Instance().CurrentDirectoryName();
        return current ? SetPath((*current + '/' + text).c_str()) : Status::NotFound;
    }

    const auto nameStart = static_cast<size_t>(FindLastSeparator(text));
    if (!IsColonPlacementValid(text) || text.size() - nameStart > kMaxNameLength)
        return Status::BadArgument;
    directory_ = text.substr(0, nameStart == kPrefixLength ? nameStart : nameStart - 1);
    name_ = text.substr(nameStart);
    return Status::Ok;
}

std::string CKDiskObject::FullPath() const
{
    return !HasPath() || directory_.ends_with(':') ? directory_ + name_ : directory_ + '/' + name_;
}

std::optional<std::string> CKDiskObject::IfPathIsSet(std::string text)
{
    if (SetLastError(HasPath() ? Status::Ok : Status::NotSupported) != Status::Ok)
        return std::nullopt;
    return text;
}

std::optional<std::string> CKDiskObject::GetName()
{
    return IfPathIsSet(name_);
}

std::optional<std::string> CKDiskObject::GetDirectory()
{
    return IfPathIsSet(directory_);
}

std::optional<std::string> CKDiskObject::GetFullPath()
{
    return IfPathIsSet(FullPath());
}

std::optional<std::string> CKDiskObject::GetRelativeDirectory()
{
    const std::optional<std::string> directory = GetDirectory();
    const std::optional<std::string> current = CKDOS::Instance().CurrentDirectoryName();
    if (!directory || !current)
        return std::nullopt;
    return NormalizePath(RelativeTo(*current, *directory));
}

std::optional<std::string> CKDiskObject::GetRelativePath()
{
    const std::optional<std::string> directory = GetRelativeDirectory();
    if (!directory)
        return std::nullopt;
    if (FullPath() == CKDOS::Instance().CurrentDirectoryName())
        return ".";
    return NormalizePath(*directory + '/' + name_);
}

} // namespace KOS
