#include "sources/win32/CweDiskEnumerator.h"

#include <cwchar>
#include <string_view>

namespace KDS {
namespace {

constexpr size_t kNowhere = std::wstring_view::npos;

// Drops `rest` up to and including `marker`. Without the marker it stays as it is.
bool SkipPast(std::wstring_view& rest, std::wstring_view marker)
{
    const size_t at = rest.find(marker);
    if (at == kNowhere)
        return false;
    rest.remove_prefix(at + marker.size());
    return true;
}

// The text between `marker` and the next `end`, at which `rest` then begins.
std::wstring TakeField(std::wstring_view& rest, std::wstring_view marker, wchar_t end)
{
    if (!SkipPast(rest, marker))
        return {};
    const std::wstring_view field = rest.substr(0, rest.find(end));
    rest.remove_prefix(field.size());
    return std::wstring(field);
}

struct DiskIdFields {
    std::wstring vendor;
    std::wstring product;
    std::wstring revision;
    std::wstring serial;
    std::wstring index;
};

DiskIdFields SplitDiskId(const CweDiskEnumerator::DeviceId& id)
{
    DiskIdFields fields;
    if (!id || id->find(L"USBSTOR") == kNowhere)
        return fields;
    std::wstring_view rest = *id;
    fields.vendor = TakeField(rest, L"VEN_", L'&');
    fields.product = TakeField(rest, L"PROD_", L'&');
    fields.revision = TakeField(rest, L"REV_", L'\\');
    if (!rest.starts_with(L'\\'))
        return fields;

    // For a device without a serial number Windows makes up an instance part with more segments, such as `7&2F3A&0`.
    rest.remove_prefix(1);
    const size_t last = rest.rfind(L'&');
    if (last == kNowhere)
        return fields;
    fields.index = rest.substr(last + 1);
    rest = rest.substr(0, last);
    while (SkipPast(rest, L"&")) {
    }
    fields.serial = rest;
    return fields;
}

std::optional<uint16_t> TakeHex(std::wstring_view& rest, std::wstring_view marker)
{
    if (!SkipPast(rest, marker))
        return std::nullopt;
    return static_cast<uint16_t>(std::wcstoul(std::wstring(rest).c_str(), nullptr, 16));
}

} // namespace

CceMeterDescription CweDiskEnumerator::ParseDescription(const DeviceId& diskId)
{
    const DiskIdFields fields = SplitDiskId(diskId);
    return {fields.vendor, fields.product, fields.revision, fields.serial, {}};
}

uint32_t CweDiskEnumerator::ParseInstanceIndex(const DeviceId& diskId)
{
    return static_cast<uint32_t>(std::wcstol(SplitDiskId(diskId).index.c_str(), nullptr, 10));
}

uint32_t CweDiskEnumerator::ParseVidPid(const DeviceId& parentId)
{
    if (!parentId || parentId->find(L"USB") == kNowhere)
        return 0;
    std::wstring_view rest = *parentId;
    const std::optional<uint16_t> vendor = TakeHex(rest, L"VID_");
    const std::optional<uint16_t> product = TakeHex(rest, L"PID_");
    return vendor && product ? uint32_t{*vendor} << 16 | *product : 0;
}

} // namespace KDS
