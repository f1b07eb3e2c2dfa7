#include "filesystem/core/CKDOS.h"
#include "filesystem/format/PartitionDescriptor.h"
#include "sources/application/mains/Interface.h"
#include "sources/application/mains/exporter.h"
#include "support/CegProgress.h"

#include <utility>

namespace KDS {
namespace {

using KOS::Status;

// An owner whose destructor never runs. At unload the registry may be gone already, and the loader's lock is no place
// to talk to a device.
template <class T>
union Undestroyed {
    constexpr Undestroyed() : owner() {}
    ~Undestroyed() {}

    std::unique_ptr<T> owner;
};

constinit Undestroyed<DataFlash::CdmDataFlash> g_dataFlashHolder;
constinit Undestroyed<KOS::CKDirectory> g_directoryHolder;
constinit Undestroyed<KOS::CKFile> g_fileHolder;

// Waits for the next `Multiply3`.
Status g_lostStatus = Status::Ok;

// The sector cache marks its unused entries with this letter.
constexpr uint8_t kUnusableLetter = 0xFF;

void OpenLogInCurrentDirectory()
{
    DebugLine::OpenLogFile((std::string(".\\") + kLogFileName).c_str());
}

bool TraceOutcome(bool succeeded)
{
    DebugLine().AppendLiteral(succeeded ? "ok" : "failed");
    return succeeded;
}

void ForgetMeters()
{
    g_meters.clear();
    g_lostStatus = Status::DeviceLost;
}

bool OpenDataFlash(const wchar_t* path, uint8_t letter)
{
    DebugLine().AppendLiteral("Meter size").AppendUnsigned(static_cast<uint32_t>(g_meters.size()));
    // Made first, so that a lack of memory cannot leave a meter open without them.
    auto directory = std::make_unique<KOS::CKDirectory>();
    auto file = std::make_unique<KOS::CKFile>();
    auto meter = std::make_unique<DataFlash::CdmDataFlash>(path, letter);
    DebugLine().AppendLiteral("new DataFlash::CdmDataFlash");
    if (!meter->Open())
        return false;

    g_dataFlash = std::move(meter);
    g_directory = std::move(directory);
    g_file = std::move(file);
    DebugLine().AppendLiteral("DataFlash::CdmDataFlash::Open");
    if (auto* reporter = dynamic_cast<CegProgress*>(KOS::CKDOS::Instance().FindFileSystem(KOS::kFileSystemV3)))
        reporter->SetCallback(ReportProgress);
    return true;
}

} // namespace

constinit std::unique_ptr<DataFlash::CdmDataFlash>& g_dataFlash = g_dataFlashHolder.owner;
constinit std::unique_ptr<KOS::CKDirectory>& g_directory = g_directoryHolder.owner;
constinit std::unique_ptr<KOS::CKFile>& g_file = g_fileHolder.owner;

bool OpenMeter(const wchar_t* path, wchar_t letter)
{
    if (path == nullptr)
        return false;
    OpenLogInCurrentDirectory();
    DebugLine().AppendLiteral("open").AppendWide(path);
    const auto diskLetter = static_cast<uint8_t>(letter);
    const bool undiscovered = path[0] == letter && g_meters.empty();
    return TraceOutcome(!g_dataFlash && !undiscovered && diskLetter != kUnusableLetter &&
                        OpenDataFlash(path, diskLetter));
}

bool CloseMeter()
{
    DebugLine().AppendLiteral("close");
    if (!g_dataFlash) {
        TraceOutcome(false);
        return true;
    }
    // They give back what they hold while the partitions are still mounted.
    g_file.reset();
    g_directory.reset();
    const std::unique_ptr<DataFlash::CdmDataFlash> meter = std::move(g_dataFlash);
    meter->Close();
    if (meter->GetStatus() == Status::DeviceLost)
        ForgetMeters();
    return TraceOutcome(true);
}

Status CheckMeterLost(Status status)
{
    if (status == Status::DeviceLost) {
        CloseMeter();
        ForgetMeters();
    }
    return status;
}

int32_t Multiply3(int32_t x)
{
    if (g_lostStatus != Status::Ok)
        return static_cast<int32_t>(std::exchange(g_lostStatus, Status::Ok));
    OpenLogInCurrentDirectory();
    LocatedLine(TraceLine::Multiply3).AppendLiteral("multiply3 by qDebug MsgHandler").AppendInt(x);
    return static_cast<int32_t>(3 * static_cast<uint32_t>(x));
}

} // namespace KDS
