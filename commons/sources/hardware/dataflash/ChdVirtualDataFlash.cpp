/*
 * Serves a flash chip's page operations from an image file in which page n starts at byte n times
 * the page size. The private steps return a status, which Finish turns into the bool result.
 * ReadPage copies from the file straight to the caller's memory, while writes pass through buffer
 * 1, which Program puts into the file as one whole page.
 */
#include "commons/sources/hardware/dataflash/ChdVirtualDataFlash.h"

#include "Src/Functions/CKPCErrorManager.h"

#include <algorithm>

namespace KME {

using KOS::Status;

ChdVirtualDataFlash::ChdVirtualDataFlash(const char* path)
{
    Require(path != nullptr);
    path_ = path;
    // The path has to be stored before this, because GetTotalSize reads the length through it.
    ChdDataFlash::SelectGeometry();
}

bool ChdVirtualDataFlash::Open()
{
    if (!HasGeometry() || file_)
        return false;
    file_ = CFile(path_.c_str(), "rb+");
    return static_cast<bool>(file_);
}

uint32_t ChdVirtualDataFlash::GetTotalSize()
{
    CFile file(path_.c_str(), "rb");
    return file ? file.Length().value_or(0) : 0;
}

bool ChdVirtualDataFlash::ReadPage(uint16_t page, uint16_t offset, uint8_t* destination, uint16_t length)
{
    Require(destination != nullptr);
    if (!Finish(ReadRange(page, offset, destination, length)))
        return false;
    CompleteTransfer();
    return true;
}

bool ChdVirtualDataFlash::WritePage(uint16_t page, uint16_t offset, const uint8_t* source, uint16_t length)
{
    Require(source != nullptr);
    if (!Finish(WriteThroughBuffer(page, offset, source, length)))
        return false;
    OnTransferComplete(Transfer());
    return true;
}

bool ChdVirtualDataFlash::LoadPageToBuffer(uint16_t page)
{
    return Finish(CheckPage(page)) && Finish(ReadRange(page, 0, Buffer1().data(), GetPageSize()));
}

bool ChdVirtualDataFlash::ProgramBufferToPage(uint16_t page, uint16_t /*offset*/)
{
    return Finish(CheckPage(page)) && Finish(Program(page));
}

Status ChdVirtualDataFlash::CheckPage(uint16_t page)
{
    WaitReady();
    // Open refuses without a geometry, so an open file implies one, and this test has to come
    // before GetPageCount.
    if (!file_)
        return Status::DeviceLost;
    return page < GetPageCount() ? Status::Ok : Status::OutOfRange;
}

Status ChdVirtualDataFlash::ReadRange(uint16_t page, uint16_t offset, uint8_t* destination, uint16_t length)
{
    KOS_TRY(CheckPage(page));
    const uint32_t pageSize = GetPageSize();
    const uint32_t position = page * pageSize + offset % pageSize;
    // With 528-byte pages, page 2 and offset 600 give 1056 + 72 = 1128, and 528 bytes from there
    // end in page 3. Only the end of the flash stops such a range.
    if (length > pageSize || position + length > pageSize * GetPageCount())
        return Status::OutOfRange;
    if (!file_.Seek(position) || !file_.Read(destination, length))
        return Status::DeviceLost;
    file_.Flush(); // Drops what the stream has read ahead.
    return Status::Ok;
}

Status ChdVirtualDataFlash::WriteThroughBuffer(uint16_t page, uint16_t offset, const uint8_t* source, uint16_t length)
{
    KOS_TRY(CheckPage(page));
    if (!FitsPage(offset, length))
        return Status::OutOfRange;
    // Bytes of buffer 1 outside the range are programmed as they stand, so a caller that wants to
    // keep the rest of the page loads it first.
    std::copy_n(source, length, Buffer1().data() + offset);
    return Program(page);
}

Status ChdVirtualDataFlash::Program(uint16_t page)
{
    // A full disk shows only in the flush.
    const bool written =
        file_.Seek(uint32_t{page} * GetPageSize()) && file_.Write(Buffer1().data(), GetPageSize()) && file_.Flush();
    return written ? Status::Ok : Status::DeviceLost;
}

} // namespace KME
