// Whole images go straight to a volume store of their own, past the registry and the file systems.

#include "commons/sources/hardware/dataflash/ChdMSDDataFlash.h"
#include "filesystem/format/Sector.h"
#include "sources/application/mains/Interface.h"
#include "sources/application/mains/exporter.h"
#include "support/TextConversion.h"

#include <algorithm>

namespace KDS {
namespace {

using KME::ChdMSDDataFlash;

bool MayTransfer(const wchar_t* drive)
{
    return drive != nullptr && !g_dataFlash && !g_meters.empty();
}

uint32_t ImageSize(const ChdMSDDataFlash& store)
{
    return uint32_t{store.GetPageSize()} * store.GetPageCount();
}

void TraceGeometry(const char* operation, const wchar_t* drive, const ChdMSDDataFlash& store)
{
    DebugLine line;
    line.AppendLiteral(operation).AppendWide(drive);
    line.AppendLiteral("\nPC").AppendUnsigned(store.GetPageCount());
    line.AppendLiteral("PS").AppendUnsigned(store.GetPageSize());
}

// Sector by sector, up to the first that fails.
template <class Byte>
bool CopyImage(ChdMSDDataFlash& store, bool (ChdMSDDataFlash::*transfer)(uint16_t, uint16_t, Byte*, uint16_t),
               Byte* image)
{
    const uint32_t size = ImageSize(store);
    const uint32_t bytesPerPercent = std::max(size / 100, 1U);
    ReportProgress(0);
    for (uint32_t done = 0; done < size; done += KOS::kSectorSize) {
        const auto page = static_cast<uint16_t>(done / store.GetPageSize());
        const auto offset = static_cast<uint16_t>(done % store.GetPageSize());
        if (!(store.*transfer)(page, offset, image + done, KOS::kSectorSize))
            return false;
        ReportProgress(static_cast<int>((done + KOS::kSectorSize) / bytesPerPercent));
    }
    return true;
}

} // namespace

bool Download(const wchar_t* drive, const void* image)
{
    if (!MayTransfer(drive))
        return false;
    ChdMSDDataFlash store(NarrowText(drive).Text());
    if (image == nullptr) {
        DebugLine().AppendLiteral("donwload").AppendWide(drive).AppendLiteral("error\nno data");
        return false;
    }
    if (!store.Open())
        return false;
    TraceGeometry("download", drive, store);
    return CopyImage(store, &ChdMSDDataFlash::WritePage, static_cast<const uint8_t*>(image));
}

bool Upload(const wchar_t* drive, void* image, uint32_t* size)
{
    if (!MayTransfer(drive) || (image == nullptr && size == nullptr))
        return false;
    ChdMSDDataFlash store(NarrowText(drive).Text());
    if (!store.Open())
        return false;
    if (image == nullptr) {
        *size = ImageSize(store);
        DebugLine().AppendLiteral("upload").AppendWide(drive).AppendLiteral("\ncheck size").AppendUnsigned(*size);
        return true;
    }
    TraceGeometry("upload", drive, store);
    return CopyImage(store, &ChdMSDDataFlash::ReadPage, static_cast<uint8_t*>(image));
}

} // namespace KDS
