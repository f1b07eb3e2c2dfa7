#include "sources/application/mains/Interface.h"
#include "sources/application/mains/exporter.h"

namespace KDS {
namespace {

KdsProgressCallback g_progressCallback = nullptr;
uint8_t g_lastPercent = 0;

} // namespace

void SetProgressCallback(KdsProgressCallback callback)
{
    g_progressCallback = callback;
}

void ReportProgress(int percent)
{
    const auto value = static_cast<uint8_t>(percent);
    if (value == g_lastPercent || g_progressCallback == nullptr)
        return;
    g_lastPercent = value;
    DebugLine().AppendLiteral("\tprogress").AppendUnsigned(value);
    try {
        g_progressCallback(value);
    } catch (...) {
        // A fault in the host's display must not break off a write to the flash.
    }
}

} // namespace KDS
