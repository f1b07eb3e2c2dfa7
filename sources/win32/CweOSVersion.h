#pragma once

namespace CweOSVersion {

// Also records the system's version in the trace log.
bool IsVista();

} // namespace CweOSVersion
