// Access to a disk beneath its file systems.
#include "filesystem/disk/IKDOSDisk.h"

#include "Src/Functions/Crc16.h"

#include <algorithm>

namespace KOS {
namespace {

constexpr unsigned kTrailerOffset = IKDOSDisk::kRawPageSize - 2;

// Payloads are written only behind partitions that take exactly the first quarter of the largest chip.
constexpr uint32_t kFirstPayloadSector = 8192;
constexpr uint32_t kEndOfPayloadSectors = 32768;

// Stored little-endian, which puts the high byte of the standard CRC value first.
uint16_t TrailerOf(std::span<const uint8_t> page)
{
    return Crc16Modbus(page.data(), kTrailerOffset, kModbusInitial);
}

template <class Byte>
std::span<Byte> TakePiece(std::span<Byte>& rest)
{
    const std::span<Byte> piece = rest.first(std::min<size_t>(rest.size(), kPayloadSize));
    rest = rest.subspan(piece.size());
    return piece;
}

} // namespace

Status IKDOSDisk::ReadSectorPayloads(uint16_t firstSector, std::span<uint8_t> buffer)
{
    Status outcome = Status::Ok;
    for (uint16_t sector = firstSector; !buffer.empty(); ++sector) {
        const HeldSector held = GetSector(sector);
        if (!held.HasBytes())
            return held.Error();
        if (!held)
            outcome = held.Error();
        const std::span<uint8_t> piece = TakePiece(buffer);
        std::copy_n(held->payload.begin(), piece.size(), piece.begin());
    }
    return SetLastError(outcome);
}

Status IKDOSDisk::WriteSectorPayloads(uint16_t firstSector, std::span<const uint8_t> data)
{
    const size_t count = data.size() / kPayloadSize + (data.size() % kPayloadSize != 0 ? 1 : 0);
    if (EndOfPartitions() != kFirstPayloadSector || firstSector < kFirstPayloadSector ||
        firstSector + count > kEndOfPayloadSectors)
        return SetLastError(Status::OutOfRange);
    // What the partitions have left dirty is written with its backup.
    KOS_TRY(Flush());

    const WithoutBackup outsideThePartitions(*this);
    const Status stored = StorePayloads(firstSector, data);
    const Status flushed = Flush();
    // With the backup on again these sectors could never be written, and every later flush would end at them.
    if (flushed != Status::Ok)
        ForgetSectors(firstSector, static_cast<unsigned>(count), Forget::All);
    return SetLastError(stored != Status::Ok ? stored : flushed);
}

Status IKDOSDisk::StorePayloads(uint16_t firstSector, std::span<const uint8_t> data)
{
    for (uint16_t sector = firstSector; !data.empty(); ++sector) {
        HeldSector held = GetSector(sector);
        if (!held.HasBytes())
            return held.Error();
        std::ranges::copy(TakePiece(data), held->payload.begin());
        MarkDirty(std::move(held));
    }
    return Status::Ok;
}

Status IKDOSDisk::ReadRawBytes(uint16_t page, uint8_t* buffer, uint16_t offset, uint16_t length)
{
    if (page >= PageCount())
        return SetLastError(Status::OutOfRange);
    return SetLastError(Storage()->ReadPage(page, offset, buffer, length) ? Status::Ok : Status::DeviceLost);
}

Status IKDOSDisk::ReadRawPage(uint16_t page, std::span<uint8_t, kRawPageSize> buffer)
{
    KOS_TRY(ReadRawBytes(page, buffer.data(), 0, kRawPageSize));
    const uint16_t expected = Storage()->HasFixedChecksum() ? Storage()->FixedChecksum() : TrailerOf(buffer);
    return SetLastError(LoadLittleEndian16(&buffer[kTrailerOffset]) == expected ? Status::Ok
                                                                                : Status::ChecksumMismatch);
}

Status IKDOSDisk::WriteRawPage(uint16_t page, std::span<uint8_t, kRawPageSize> buffer)
{
    StoreLittleEndian16(&buffer[kTrailerOffset], TrailerOf(buffer));
    return SetLastError(WritePhysicalPage(page, buffer.data(), kRawPageSize));
}

bool IKDOSDisk::EraseTableArea()
{
    const std::vector<uint8_t> erased(PageSize(), 0xFF);
    for (uint16_t page = 0; page < kTableAreaPages; ++page) {
        if (WritePhysicalPage(page, erased.data(), PageSize()) != Status::Ok)
            return false;
    }
    return true;
}

Status IKDOSDisk::WritePhysicalPage(uint16_t page, const uint8_t* bytes, uint16_t length)
{
    if (page >= PageCount() || SettlePages() != Status::Ok)
        return Status::DeviceLost;
    KOS_TRY(CountPhysicalProgram(page));
    // Past the rotation, so what was seen of any page may be gone.
    ForgetSeen();
    const bool written = Storage()->WritePage(page, 0, bytes, length);

    // The cache knows the page by the number that its area's rotation gives it. A failed write may have changed it too.
    const unsigned perPage = SectorsPerPage();
    const auto sector = static_cast<uint16_t>(page * perPage);
    const unsigned first = Storage()->GetAreaFirstPage(AreaOfSector(sector));
    const unsigned pages = Storage()->GetAreaPageCount(AreaOfSector(sector));
    const unsigned logicalPage = first + (page - first + pages - AreaRotation(sector)) % pages;
    ForgetSectors(logicalPage * perPage, perPage, written ? Forget::All : Forget::Clean);
    if (!written)
        return Status::DeviceLost;
    TreatAfterPhysicalProgram(page);
    return Status::Ok;
}

} // namespace KOS
