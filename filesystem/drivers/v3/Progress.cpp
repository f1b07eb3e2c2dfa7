// Relays the progress of the disk's flushes into the driver's own while a transaction ends.

#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

namespace KOS {
namespace {

// The disk's callback is a plain function, so the relay that it serves is kept here, with the driver that it reports
// to. Only one commit runs at a time.
struct {
    CKFileSystemDataFlashV3* driver;
    uint8_t contribution; // What the flush under way has added so far.
    uint8_t span;
    uint8_t skippedFlushes;
} g_relay;

struct StopRelaying {
    void operator()(IKDOSDisk* disk) const
    {
        disk->SetCallback(nullptr);
        g_relay.driver = nullptr;
    }
};

} // namespace

void CKFileSystemDataFlashV3::DiskProgressCallback(int percent)
{
    const bool flushDone = percent == 100;
    if (g_relay.skippedFlushes != 0) {
        if (flushDone)
            --g_relay.skippedFlushes;
        return;
    }

    CKFileSystemDataFlashV3& driver = *g_relay.driver;
    driver.lastPercent_ = static_cast<uint8_t>(driver.lastPercent_ - g_relay.contribution);
    g_relay.contribution = static_cast<uint8_t>(Scale(static_cast<uint32_t>(percent), 100, g_relay.span));
    driver.Report(static_cast<uint8_t>(g_relay.contribution + driver.lastPercent_));
    if (flushDone)
        g_relay.contribution = 0;
}

Status CKFileSystemDataFlashV3::EndTransactionRelaying(CKPartition& partition, Relay relay)
{
    g_relay = {this, 0, relay.span, relay.skippedFlushes};
    const std::unique_ptr<IKDOSDisk, StopRelaying> disk(&partition.Disk());
    disk->SetCallback(DiskProgressCallback);
    return EndTransaction(partition);
}

} // namespace KOS
