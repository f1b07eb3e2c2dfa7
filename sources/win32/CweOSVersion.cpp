#include "sources/win32/CweOSVersion.h"

#include "platform/Platform.h"
#include "support/DebugLine.h"

namespace CweOSVersion {
namespace {

constexpr int32_t kLineVersion = 45;
constexpr uint8_t kWorkstation = 1; // Version 6.0 of any other product type is Windows Server 2008.

} // namespace

bool IsVista()
{
    const Platform::SystemVersion version = Platform::GetSystemVersion();
    DebugLine(__FILE__, kLineVersion)
        .AppendLiteral("OS version")
        .AppendUnsigned(version.major)
        .AppendUnsigned(version.minor)
        .AppendUnsigned(version.productType);
    return version.major == 6 && version.minor == 0 && version.productType == kWorkstation;
}

} // namespace CweOSVersion
