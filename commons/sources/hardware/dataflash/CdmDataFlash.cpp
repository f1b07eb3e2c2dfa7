#include "commons/sources/hardware/dataflash/CdmDataFlash.h"

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKPartition.h"

namespace DataFlash {
namespace {

using KOS::CKDOS;
using KOS::IKDOSDisk;
using KOS::Status;

void ForEachPartition(void (*action)(IKDOSDisk& disk, uint16_t key))
{
    const CKDOS& registry = CKDOS::Instance();
    for (unsigned index = 0; index < registry.DiskCount(); ++index) {
        IKDOSDisk& disk = *registry.DiskAt(static_cast<uint8_t>(index));
        for (const auto& partition : disk.Partitions()) {
            if (partition->Descriptor().key != 0)
                action(disk, partition->Descriptor().key);
        }
    }
}

} // namespace

CdmDataFlash::CdmDataFlash(std::wstring_view path, uint8_t diskLetter) : diskLetter_(diskLetter)
{
    for (const wchar_t character : path)
        path_.push_back(static_cast<char>(character));
}

CdmDataFlash::~CdmDataFlash()
{
    Release();
}

bool CdmDataFlash::Open()
{
    if (disk_)
        return false;
    status_ = Register();
    if (status_ != Status::Ok) {
        Release();
        return false;
    }
    OpenAllPartitions();
    return true;
}

Status CdmDataFlash::Register()
{
    if (!AllocateSectorBuffers())
        return Status::NoMemory;
    disk_ = std::make_unique<KME::ChdDOSDiskVirtualDataFlashV3>(diskLetter_, path_.c_str());
    if (path_.size() == 1)
        disk_->SelectStore(KME::ChdDOSDiskVirtualDataFlashV3::kVolumeStore);
    return CKDOS::Instance().AddDisk(disk_.get());
}

bool CdmDataFlash::Close()
{
    if (disk_) {
        CloseAllPartitions();
        // Not needed: the status is the disk's last error, and Release takes off a disk that is still listed.
        (void)CKDOS::Instance().RemoveDisk(diskLetter_);
        status_ = disk_->GetLastError();
        Release();
    }
    return true;
}

// A disk that the registry still lists is taken off by force. Keeping it would keep the volume locked for good.
void CdmDataFlash::Release()
{
    if (disk_)
        CKDOS::Instance().AbandonDisk(*disk_);
    disk_.reset();
    FreeSectorBuffers();
}

bool CdmDataFlash::AllocateSectorBuffers()
{
    sectorBuffers_.reserve(KOS::SectorCacheList::kCapacity);
    while (sectorBuffers_.size() < KOS::SectorCacheList::kCapacity) {
        auto buffer = std::make_unique<KOS::CachedSector>();
        if (!CKDOS::Instance().Cache().Put(buffer.get()))
            return false;
        sectorBuffers_.push_back(std::move(buffer));
    }
    return true;
}

void CdmDataFlash::FreeSectorBuffers()
{
    for (const auto& buffer : sectorBuffers_)
        Require(CKDOS::Instance().Cache().Remove(buffer.get()));
    sectorBuffers_.clear();
}

void CdmDataFlash::OpenAllPartitions()
{
    // A partition that does not open stays closed, the reason in the disk's last error; the others still open.
    ForEachPartition([](IKDOSDisk& disk, uint16_t key) { (void)disk.OpenPartition(key, IKDOSDisk::kOpenWritable); });
}

void CdmDataFlash::CloseAllPartitions()
{
    // A partition that does not close is passed over; the disk is taken off all the same.
    ForEachPartition([](IKDOSDisk& disk, uint16_t key) { (void)disk.ClosePartition(key); });
}

} // namespace DataFlash
