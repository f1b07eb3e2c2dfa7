/*
 * Keeps the list of open disks and routes calls to them by letter, lending them one shared sector
 * cache. Adding a disk lists it before it opens, and removing one finishes its maintenance, writes
 * back table and sectors, and only then closes and unlists it. The current directory belongs to a
 * partition and is found by searching the disks. Maintenance runs in small steps that are repeated
 * until no disk has any left.
 */
#include "filesystem/core/CKDOS.h"

#include "filesystem/core/CKDirectory.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/disk/IKDOSDisk.h"
#include "filesystem/drivers/v3/CKFileSystemDataFlashV3.h"

#include <algorithm>

namespace KOS {
namespace {

void FinishMaintenance(IKDOSDisk& disk)
{
    while (disk.MaintenanceStep()) {
    }
}

} // namespace

CKDOS::CKDOS() : drivers_{std::make_unique<CKFileSystemDataFlashV3>()} {}

CKDOS::~CKDOS() = default;

CKDOS& CKDOS::Instance()
{
    static CKDOS registry;
    return registry;
}

Status CKDOS::AddDisk(IKDOSDisk* disk)
{
    if (disk == nullptr)
        return Status::BadArgument;
    // A disk that brings its own cache keeps it, and AbandonDisk takes back only the shared one.
    if (disk->Cache() == nullptr)
        disk->SetCache(&cache_);

    // Listed already while it opens: finishing a rotation there may write cached sectors back, which finds the disk by
    // its letter.
    disks_.push_back(disk);
    const Status status = disk->Open();
    if (status != Status::Ok)
        disks_.pop_back();
    return status;
}

Status CKDOS::RemoveDisk(uint8_t letter)
{
    IKDOSDisk* disk = FindDisk(letter);
    if (disk == nullptr)
        return Status::NotFound;
    while (disk->IsBusy()) {
    }

    FinishMaintenance(*disk);
    if (disk->EndOfPartitions() != 0) {
        // The sectors written back make room on the flash for their own programs, so the save that follows them stores
        // the counts as they are. Its status is the last error, which decides below whether the disk is flushed.
        const Status flushed = disk->Flush();
        if (flushed != Status::Ok) {
            (void)disk->SetLastError(flushed);
        } else {
            disk->ReleaseReserves();
            (void)disk->SaveOwnPartitionTable();
        }
    }
    // A disk with an error skips the last flush and the test for mounted partitions, so that a
    // failed disk can still be removed.
    if (disk->GetLastError() == Status::Ok) {
        // The last writes can start a rotation, and none may be left recorded but not done.
        if (disk->Flush() == Status::Ok)
            FinishMaintenance(*disk);
        // The disk stays listed with its cache, so the caller can close the partition and call
        // again. The table has been saved by then.
        if (disk->HasOpenPartition())
            return Status::Busy;
    }

    disk->DropCachedSectors();
    // When closing fails the disk remains listed, though its cached sectors are gone. AbandonDisk
    // can then take it off.
    KOS_TRY(disk->Close());
    AbandonDisk(*disk);
    return Status::Ok;
}

void CKDOS::AbandonDisk(IKDOSDisk& disk)
{
    // A disk that is not listed is left untouched, so a second call does nothing.
    if (std::erase(disks_, &disk) == 0)
        return;
    disk.DropCachedSectors();
    if (disk.Cache() == &cache_)
        disk.SetCache(nullptr);
}

IKDOSDisk* CKDOS::FindDisk(uint8_t letter) const
{
    const auto disk = std::ranges::find(disks_, letter, &IKDOSDisk::Letter);
    return disk == disks_.end() ? nullptr : *disk;
}

IKDOSDisk* CKDOS::DiskAt(uint8_t index) const
{
    return index < disks_.size() ? disks_[index] : nullptr;
}

Status CKDOS::OpenPartition(uint16_t key, uint8_t mode)
{
    // The key 0x4541 splits into 0x45, disk E, and 0x41, partition A.
    IKDOSDisk* disk = FindDisk(static_cast<uint8_t>(key >> 8));
    return disk == nullptr ? Status::NotFound : disk->OpenPartition(key & 0xFF, mode);
}

Status CKDOS::ClosePartition(uint16_t key)
{
    IKDOSDisk* disk = FindDisk(static_cast<uint8_t>(key >> 8));
    if (disk == nullptr)
        return Status::NotFound;
    // Flushed while the partition is still mounted. A failed flush does not prevent the closing,
    // and its status is returned only if the closing succeeds.
    const Status flushed = disk->Flush();
    KOS_TRY(disk->ClosePartition(key & 0xFF));
    return flushed;
}

IKFileSystem* CKDOS::FindFileSystem(uint16_t typeId) const
{
    for (const std::unique_ptr<IKFileSystem>& driver : drivers_) {
        if (driver && static_cast<uint16_t>(driver->GetType()) == typeId)
            return driver.get();
    }
    return nullptr;
}

bool CKDOS::AddFileSystem(std::unique_ptr<IKFileSystem> driver)
{
    const auto slot = std::find(drivers_.begin(), drivers_.end(), nullptr);
    // The constructor fills one of the three slots, which leaves room for two more drivers, each
    // of a type not yet present.
    if (!driver || slot == drivers_.end() || FindFileSystem(static_cast<uint16_t>(driver->GetType())) != nullptr)
        return false;
    *slot = std::move(driver);
    return true;
}

Status CKDOS::ChangeDirectory(const char* path)
{
    if (path == nullptr)
        return Status::BadArgument;
    auto directory = std::make_unique<CKDirectory>(path);
    if (!directory->IsDirectory()) {
        const Status lookUp = directory->GetLastError();
        // A look-up that ended in Ok found something that is not a directory. Errors that do not
        // mean a missing path are returned as they are.
        return lookUp == Status::Ok || LeadsNowhere(lookUp) ? Status::NotADirectory : lookUp;
    }

    const std::string fullPath = *directory->GetFullPath();
    const Result<CKDiskObject::Location> location = CKDiskObject::ResolvePath(fullPath);
    KOS_TRY(location);
    directory->Attach(location->driver->Open(*location->partition, fullPath, AccessMode::Read));
    if (!directory->IsOpen()) {
        const Status opening = location->driver->GetLastError();
        return LeadsNowhere(opening) ? Status::NotFound : opening;
    }

    // The old directory is closed only now that the new one is open, so a bad path leaves the
    // current directory as it was. It has to go before the new one is set, because the search by
    // partition expects a single current directory.
    if (CurrentDirectoryPartition() != nullptr)
        KOS_TRY(CloseCurrentDirectory());
    location->partition->SetCurrentDirectory(std::move(directory));
    return Status::Ok;
}

Status CKDOS::CloseCurrentDirectory()
{
    CKPartition* partition = CurrentDirectoryPartition();
    if (partition == nullptr)
        return Status::NotFound;
    // If closing fails, the directory stays current.
    KOS_TRY(partition->CurrentDirectory()->Close());
    partition->SetCurrentDirectory(nullptr);
    return Status::Ok;
}

std::optional<std::string> CKDOS::CurrentDirectoryName() const
{
    const CKPartition* partition = CurrentDirectoryPartition();
    return partition == nullptr ? std::nullopt : partition->CurrentDirectory()->GetFullPath();
}

// Searched for and not remembered, because a partition can go away with its disk at any time.
CKPartition* CKDOS::CurrentDirectoryPartition() const
{
    for (const IKDOSDisk* disk : disks_) {
        for (const std::unique_ptr<CKPartition>& partition : disk->Partitions()) {
            if (partition->CurrentDirectory() != nullptr)
                return partition.get();
        }
    }
    return nullptr;
}

// Pauses can be nested: an inner one finds maintenance off and restores it to off, so only the
// outermost starts the postponed work.
MaintenancePause::MaintenancePause() : wasEnabled_(CKDOS::Instance().IsMaintenanceEnabled())
{
    CKDOS::Instance().SetMaintenance(false, false);
}

MaintenancePause::~MaintenancePause()
{
    CKDOS::Instance().SetMaintenance(wasEnabled_, true);
}

void CKDOS::SetMaintenance(bool enabled, bool checkWear)
{
    maintenanceEnabled_ = enabled;
    if (!enabled)
        return;
    if (checkWear)
        CheckWearAll();
    // Ends after a round in which no disk had a step to do.
    while (MaintenanceStepAll()) {
    }
}

bool CKDOS::CheckWearAll()
{
    // Counting visits every disk, where a search for any match would stop at the first and leave
    // the others unchecked.
    return std::ranges::count_if(disks_, &IKDOSDisk::CheckWear) != 0;
}

bool CKDOS::MaintenanceStepAll()
{
    // Counts for the same reason, so that each round gives every disk one step.
    return std::ranges::count_if(disks_, &IKDOSDisk::MaintenanceStep) != 0;
}

} // namespace KOS
