#pragma once

#include "filesystem/disk/IKDataStorage.h"

#include <array>

namespace KME {

struct ChipGeometry {
    uint16_t pageSize;
    uint16_t pageCount;
    std::array<uint16_t, 3> leadingAreaPages;
    uint16_t furtherAreaPages;

    constexpr uint32_t Capacity() const { return uint32_t{pageSize} * pageCount; }
};

// All of an AT45 DataFlash that does not depend on where its pages live. A store derives from it, supplies the page
// operations and calls `SelectGeometry` from its constructor.
class ChdDataFlash : public KOS::IKDataStorage {
public:
    static constexpr uint16_t kFlashSectorSize = 264;
    static constexpr uint16_t kLargestPageSize = 1056;

    ChdDataFlash();

    uint16_t GetPageSize() const override { return Geometry().pageSize; }
    uint16_t GetPageCount() const override { return Geometry().pageCount; }
    uint16_t GetSectorsPerPage() const { return GetPageSize() / kFlashSectorSize; }
    // Areas 3 to 32 have a size even on a chip that ends before them.
    uint16_t GetAreaPageCount(uint8_t area) const override;
    uint16_t GetAreaFirstPage(uint8_t area) const override;
    uint16_t GetAreaLastPage(uint8_t area) const override;
    // The page must be on the chip.
    uint8_t AreaOfPage(uint16_t page) const;

    // Both refuse a range that passes the end of the page.
    bool ReadBuffer(uint8_t buffer, uint16_t offset, uint8_t* destination, uint16_t length) override;
    bool WriteBuffer(uint8_t buffer, uint16_t offset, const uint8_t* source, uint16_t length) override;

    bool RewritePage(uint16_t page) override;
    bool RotatePageStep(uint16_t page, uint16_t first, uint16_t last, uint16_t spare, bool skipMove) override;

    uint8_t ReadStatus() override { return statusRegister_; }
    bool IsReady() override { return (ReadStatus() & kReady) != 0; }
    void WaitReady() override;
    void SetReady() { statusRegister_ = kReady; }
    void SetBusy() { statusRegister_ = 0; }
    void MarkTransferDone();

    void SetListener(uint32_t /*ignored*/, void* listener) override { listener_ = listener; }
    void OnTransferComplete(KOS::CKTransfer& /*transfer*/) override {}
    void ReservedA() override {}
    void ReservedB() override {}
    uint8_t GetManufacturerId() const override { return kAtmel; }

    // The disk sectors that lie in front of the flash on the device.
    virtual uint32_t GetRamDiskSectors() const;
    // Chooses the chip whose capacity is exactly the store's total size.
    virtual bool SelectGeometry();

protected:
    using Page = std::array<uint8_t, kLargestPageSize>;

    bool HasGeometry() const { return geometry_ != nullptr; }
    bool SelectGeometryOf(uint32_t capacity);
    bool FitsPage(uint16_t offset, uint16_t length) const { return offset + length <= GetPageSize(); }

    // Leaves the outcome of a page operation in the last error; true for `Ok`.
    bool Finish(KOS::Status outcome) { return SetLastError(outcome) == KOS::Status::Ok; }

    // The buffer that pages are loaded into and programmed from.
    Page& Buffer1() { return buffers_[0]; }
    KOS::CKTransfer& Transfer() { return transfer_; }
    void CompleteTransfer();

private:
    static constexpr uint8_t kReady = 0x80;
    static constexpr uint8_t kAtmel = 0x1F;

    const ChipGeometry& Geometry() const;
    // Null when the range is refused.
    uint8_t* BufferRange(uint8_t buffer, uint16_t offset, uint16_t length);
    bool CopyPage(uint16_t from, uint16_t to);

    const ChipGeometry* geometry_ = nullptr;
    Page scratch_{};
    std::array<Page, 2> buffers_{};
    uint8_t statusRegister_ = kReady;
    uint32_t transferStatus_ = 0;
    KOS::CKTransfer transfer_{&transferStatus_};
    void* listener_ = nullptr;
};

} // namespace KME
