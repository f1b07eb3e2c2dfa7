#pragma once

#include "commons/sources/hardware/dataflash/CdmDataFlash.h"
#include "filesystem/core/CKDirectory.h"
#include "filesystem/core/CKFile.h"
#include "sources/win32/CweDiskEnumerator.h"
#include "support/DebugLine.h"

#include <memory>
#include <vector>

// What the exports share. The host serialises its calls, so nothing is locked.
namespace KDS {

// Found by the last count; emptied when a meter is lost.
extern std::vector<MeterRecord> g_meters;

// These three exist together, from opening a meter to closing it. Unloading the library does not destroy them.
extern std::unique_ptr<DataFlash::CdmDataFlash>& g_dataFlash;
extern std::unique_ptr<KOS::CKDirectory>& g_directory;
extern std::unique_ptr<KOS::CKFile>& g_file;

// Passes the status on. For `DeviceLost` it first closes the meter and forgets all meters.
KOS::Status CheckMeterLost(KOS::Status status);

// Passes the low 8 bits on to the host, when they have changed.
void ReportProgress(int percent);

inline constexpr const char* kLogFileName = "KymraDiskServices.log";

// The numbers by which the exports' located trace lines are known.
enum class TraceLine : int32_t {
    Multiply3 = 79,
    CountBegins = 207,
    CountEnds = 213,
    RawReadBegins = 482,
    RawReadEnds = 488,
    RawWriteBegins = 510,
    RawWriteEnds = 516,
};

inline DebugLine LocatedLine(TraceLine line)
{
    return {"sources/application/mains/exporter.cpp", static_cast<int32_t>(line)};
}

template <class... Pointee>
bool AnyNull(const Pointee*... pointers)
{
    return ((pointers == nullptr) || ...);
}

} // namespace KDS
