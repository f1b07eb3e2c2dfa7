#pragma once

#include "filesystem/Status.h"
#include "filesystem/disk/SectorCache.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KOS {

class CKPartition;
class IKDOSDisk;
class IKFileSystem;

// The process-wide registry: disks by letter, the shared sector cache, the drivers, the current directory and the
// maintenance switch. It owns the drivers and nothing else; its end closes no disk.
class CKDOS {
public:
    static CKDOS& Instance();

    CKDOS(const CKDOS&) = delete;
    CKDOS& operator=(const CKDOS&) = delete;
    virtual ~CKDOS();

    SectorCacheList& Cache() { return cache_; }

    // Lends the disk the cache and opens it. The disk must outlive its registration.
    Status AddDisk(IKDOSDisk* disk);
    // Saves the table, flushes and closes the disk. `Busy` while a partition is mounted, unless the disk has failed.
    Status RemoveDisk(uint8_t letter);
    // Takes a disk that `RemoveDisk` refused off the list, writing nothing more, so that its owner can delete it.
    void AbandonDisk(IKDOSDisk& disk);
    IKDOSDisk* FindDisk(uint8_t letter) const;
    unsigned DiskCount() const { return static_cast<unsigned>(disks_.size()); }
    IKDOSDisk* DiskAt(uint8_t index) const;

    // The key holds the disk letter in its high byte and the partition letter in its low byte.
    Status OpenPartition(uint16_t key, uint8_t mode);
    Status ClosePartition(uint16_t key);

    IKFileSystem* FindFileSystem(uint16_t typeId) const;
    // Puts a driver into an empty slot, for disks added afterwards. False when its type has one or no slot is empty.
    bool AddFileSystem(std::unique_ptr<IKFileSystem> driver);

    Status ChangeDirectory(const char* path);
    Status CloseCurrentDirectory();
    std::optional<std::string> CurrentDirectoryName() const;
    CKPartition* CurrentDirectoryPartition() const;

    // Whether a write may start the rotation of a worn area. Switching it on runs the postponed work to its end.
    bool IsMaintenanceEnabled() const { return maintenanceEnabled_; }
    void SetMaintenance(bool enabled, bool checkWear);
    bool CheckWearAll();
    bool MaintenanceStepAll();

private:
    CKDOS();

    std::vector<IKDOSDisk*> disks_;
    SectorCacheList cache_;
    std::array<std::unique_ptr<IKFileSystem>, 3> drivers_;
    bool maintenanceEnabled_ = true;
};

// Postpones wear levelling for as long as it lives, and then lets it catch up.
class MaintenancePause {
public:
    MaintenancePause();
    MaintenancePause(const MaintenancePause&) = delete;
    MaintenancePause& operator=(const MaintenancePause&) = delete;
    ~MaintenancePause();

private:
    bool wasEnabled_;
};

} // namespace KOS
