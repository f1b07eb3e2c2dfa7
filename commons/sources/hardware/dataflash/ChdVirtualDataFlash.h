#pragma once

#include "commons/sources/hardware/dataflash/ChdDataFlash.h"
#include "support/CFile.h"

#include <string>

namespace KME {

// The flash in an image file: page after page and nothing else. The file's length at construction chooses the chip.
//
// A failed page operation leaves `OutOfRange` for a bad page or length and `DeviceLost` for anything about the file.
class ChdVirtualDataFlash : public ChdDataFlash {
public:
    explicit ChdVirtualDataFlash(const char* path);

    // False when the file is open already. A missing file is not created.
    bool Open() override;
    bool Close() override { return file_.Close(); }
    // The file's length now; 0 when it cannot be had.
    uint32_t GetTotalSize() override;
    bool IsAvailable() override { return true; }

    // The offset counts modulo the page size, and the range may run on into the next page.
    bool ReadPage(uint16_t page, uint16_t offset, uint8_t* destination, uint16_t length) override;
    // As on the chip, the whole page is programmed from buffer 1 after the bytes have been put there.
    bool WritePage(uint16_t page, uint16_t offset, const uint8_t* source, uint16_t length) override;
    bool LoadPageToBuffer(uint16_t page) override;
    bool ProgramBufferToPage(uint16_t page, uint16_t offset) override;

private:
    KOS::Status CheckPage(uint16_t page);
    KOS::Status ReadRange(uint16_t page, uint16_t offset, uint8_t* destination, uint16_t length);
    KOS::Status WriteThroughBuffer(uint16_t page, uint16_t offset, const uint8_t* source, uint16_t length);
    KOS::Status Program(uint16_t page);

    std::string path_;
    CFile file_;
};

} // namespace KME
