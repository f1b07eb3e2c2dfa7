/*
 * Opens a flash under a fixed disk letter, writes a partition table built from the plans, formats
 * each partition that results, and closes the flash again. The disk is reached through the CKDOS
 * registry, so Format can work only between Open and Close.
 */
#include "examples/simulated/FormatFlash.h"

#include "commons/sources/hardware/dataflash/CdmDataFlash.h"
#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/disk/IKDOSDisk.h"

#include <algorithm>

namespace {

constexpr uint8_t kDiskLetter = 'Z';
constexpr uint16_t kClustersOf256Bytes = 3 << KOS::PartitionDescriptor::kClusterCodeShift;

bool Format(KOS::IKDOSDisk& disk, const std::vector<PartitionPlan>& plans)
{
    KOS::PartitionTable table;
    for (const PartitionPlan& plan : plans) {
        if (!table.Add({.typeId = KOS::kFileSystemV3,
                        .key = static_cast<uint8_t>(plan.letter),
                        .firstPage = plan.firstPage,
                        .lastPage = plan.lastPage,
                        .flags = KOS::PartitionDescriptor::kWritable | kClustersOf256Bytes}))
            return false;
    }
    // The table comes first because the partitions to format are those the disk has once it is
    // set. The first failure ends the formatting.
    return disk.SetPartitionTable(table) == KOS::Status::Ok &&
           std::ranges::all_of(disk.Partitions(), [](const auto& each) { return each->Format() == KOS::Status::Ok; });
}

} // namespace

bool FormatFlash(const wchar_t* path, const std::vector<PartitionPlan>& plans)
{
    DataFlash::CdmDataFlash flash(path, kDiskLetter);
    if (!flash.Open())
        return false;
    const bool formatted = Format(*KOS::CKDOS::Instance().FindDisk(kDiskLetter), plans);
    flash.Close();
    // The status is read after Close, so that an error left by closing counts too.
    return formatted && flash.GetStatus() == KOS::Status::Ok;
}
