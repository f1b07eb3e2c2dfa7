#include "filesystem/drivers/v2/DataStorage.h"

namespace KOS {
namespace {

constexpr uint32_t kShadowWordsPerChunk = 32;

} // namespace

CKFileSystemDataFlashV2ModifiedBlocksList::CKFileSystemDataFlashV2ModifiedBlocksList(uint16_t dataSectors)
    : capacity_(static_cast<uint16_t>(dataSectors / PayloadWords::kCount + 1))
{
    Require(dataSectors != 0);
}

void CKFileSystemDataFlashV2ModifiedBlocksList::Restart()
{
    lastLog_ = kNone;
    entries_ = 0;
}

void CKFileSystemDataFlashV2ModifiedBlocksList::Reset()
{
    pairs_.FreeAll();
    Restart();
}

std::optional<AddressPair> CKFileSystemDataFlashV2ModifiedBlocksList::Get(uint16_t log)
{
    return Item(log) == AddressPair{} ? std::nullopt : std::optional(Item(log));
}

bool CKFileSystemDataFlashV2ModifiedBlocksList::Add(uint16_t log, uint16_t physical, uint16_t logical)
{
    if (Get(log))
        return false;
    Item(log) = {physical, logical};
    lastLog_ = log;
    return true;
}

AddressPair& CKFileSystemDataFlashV2ModifiedBlocksList::Item(uint16_t log)
{
    Require(log < capacity_);
    return pairs_.Item(log);
}

CKFileSystemDataFlashV2DataStorage::CKFileSystemDataFlashV2DataStorage(uint16_t reserved, uint16_t sectors)
    : CKMappedDataStorage(kFileSystemV2, reserved, static_cast<uint16_t>(sectors - reserved)),
      changedMaps(CKMappedFileSystem::kMaxMapSectors, true), modifiedBlocks(dataSectors),
      shadowed(sectors, kShadowWordsPerChunk, 0)
{}

void CKFileSystemDataFlashV2DataStorage::Reset()
{
    addressCache.Clear();
    changedMaps.ClearAll();
    modifiedBlocks.Reset();
    shadowed.Reset(0);
}

} // namespace KOS
