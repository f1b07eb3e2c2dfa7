#include "platform/Platform.h"
#include "sources/application/mains/Interface.h"
#include "sources/application/mains/exporter.h"
#include "support/TextConversion.h"

#include <algorithm>

namespace KDS {

std::vector<MeterRecord> g_meters;

namespace {

void OpenLogInDocuments()
{
    const std::wstring folder = Platform::GetDocumentsFolder();
    const NarrowText narrow(folder.c_str());
    // A folder that narrows only in part keeps that part, and the log opens there when it names a folder. An unknown
    // one gives the empty path, which opens nothing.
    const std::string path = folder.empty() ? "" : narrow.Text() + std::string("\\") + kLogFileName;
    DebugLine::OpenLogFile(path.c_str());
}

void StoreField(wchar_t* field, size_t width, const std::wstring& text)
{
    std::fill_n(field, width, L'\0');
    text.copy(field, width);
}

} // namespace

uint32_t GetMeterCount()
{
    OpenLogInDocuments();
    LocatedLine(TraceLine::CountBegins).AppendLiteral("getMeterCount");
    g_meters.clear();
    g_meters = CweDiskEnumerator().EnumerateMeters();
    const auto count = static_cast<uint32_t>(g_meters.size());
    LocatedLine(TraceLine::CountEnds).AppendUnsigned(count);
    return count;
}

bool GetMeterDescription(uint32_t index, wchar_t* vendor, wchar_t* product, wchar_t* revision, wchar_t* serial,
                         uint16_t* vendorId, uint16_t* productId, uint8_t* driveCount, wchar_t* drives)
{
    if (index >= g_meters.size() || AnyNull(vendor, product, revision, serial, vendorId, productId, driveCount, drives))
        return false;
    const MeterRecord& meter = g_meters[index];
    std::wstring letters;
    for (const CceDiskPath& root : CweDiskEnumerator().GetDiskPaths(meter))
        letters += root.GetPath()[0];

    StoreField(vendor, kVendorWidth, meter.description.GetVendor());
    StoreField(product, kProductWidth, meter.description.GetProduct());
    StoreField(revision, kRevisionWidth, meter.description.GetRevision());
    StoreField(serial, kSerialWidth, meter.description.GetSerial());
    *vendorId = meter.vendorId;
    *productId = meter.productId;
    *driveCount = static_cast<uint8_t>(letters.size());
    StoreField(drives, kDrivesWidth, letters);
    return true;
}

} // namespace KDS
