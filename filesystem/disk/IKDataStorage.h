#pragma once

#include "filesystem/Status.h"

#include <cstdint>

namespace KOS {

// What a store hands to its completion hook.
class CKTransfer {
public:
    static constexpr uint32_t kCompleted = 4;

    // Every status is also written through `mirror`, which may be null.
    explicit CKTransfer(uint32_t* mirror) : mirror_(mirror) { SetStatus(0); }
    virtual ~CKTransfer() = default;

    uint32_t GetStatus() const { return status_; }
    void SetStatus(uint32_t status)
    {
        status_ = status;
        if (mirror_ != nullptr)
            *mirror_ = status;
    }

private:
    uint32_t status_ = 0;
    uint32_t* mirror_;
};

// The only road from the file systems to a device: a page store with the commands of an AT45 DataFlash.
//
// A page operation that answers false leaves its reason in the last error, and one that succeeds leaves `Ok` there.
// Asking a store without a chip for its geometry, or passing a null buffer, is the fatal assertion.
class IKDataStorage {
public:
    static constexpr uint16_t kNoPage = 0xFFFF;

    IKDataStorage() = default;
    IKDataStorage(const IKDataStorage&) = delete;
    IKDataStorage& operator=(const IKDataStorage&) = delete;
    virtual ~IKDataStorage() = default;

    virtual bool Open() = 0;
    // True when nothing was open.
    virtual bool Close() = 0;

    virtual uint32_t GetTotalSize() = 0;
    virtual uint16_t GetPageSize() const = 0;
    virtual uint16_t GetPageCount() const = 0;
    virtual uint16_t GetAreaPageCount(uint8_t area) const = 0;
    // `kNoPage` when the chip has no such erase area.
    virtual uint16_t GetAreaFirstPage(uint8_t area) const = 0;
    virtual uint16_t GetAreaLastPage(uint8_t area) const = 0;

    virtual bool IsReady() = 0;
    virtual void SetListener(uint32_t ignored, void* listener) = 0;
    virtual void ReservedA() = 0;

    // `buffer` 0 is SRAM buffer 1, any other value buffer 2.
    virtual bool ReadBuffer(uint8_t buffer, uint16_t offset, uint8_t* destination, uint16_t length) = 0;
    virtual bool WriteBuffer(uint8_t buffer, uint16_t offset, const uint8_t* source, uint16_t length) = 0;

    virtual bool ReadPage(uint16_t page, uint16_t offset, uint8_t* destination, uint16_t length) = 0;
    // The rest of the page is kept only after `LoadPageToBuffer` of the same page.
    virtual bool WritePage(uint16_t page, uint16_t offset, const uint8_t* source, uint16_t length) = 0;
    virtual bool LoadPageToBuffer(uint16_t page) = 0;
    virtual bool ProgramBufferToPage(uint16_t page, uint16_t offset) = 0;
    virtual bool RewritePage(uint16_t page) = 0;
    // Unless `skipMove`, copies `page` one page down (`first` goes to `spare`); at `last`, then copies `spare` there.
    virtual bool RotatePageStep(uint16_t page, uint16_t first, uint16_t last, uint16_t spare, bool skipMove) = 0;
    virtual void WaitReady() = 0;

    // Whether every sector carries one fixed value in place of a computed checksum.
    virtual bool HasFixedChecksum() const { return false; }
    virtual uint16_t FixedChecksum() const { return 0; }

    virtual void OnTransferComplete(CKTransfer& transfer) = 0;
    virtual void ReservedB() = 0;
    virtual bool IsAvailable() = 0;
    // Bit 7 set: ready.
    virtual uint8_t ReadStatus() = 0;
    virtual uint8_t GetManufacturerId() const = 0;

    // While set, the V3 disk saves a page to its partition's backup page before it rewrites a part of it.
    void SetBackupBeforeWrite(bool enabled) { backupBeforeWrite_ = enabled; }
    bool IsBackupBeforeWrite() const { return backupBeforeWrite_; }

    // Returns the status that it keeps, to be returned at once; a call that only keeps one casts the copy away.
    Status SetLastError(Status status) { return lastError_ = status; }
    Status GetLastError() const { return lastError_; }

private:
    bool backupBeforeWrite_ = true;
    Status lastError_ = Status::NotSupported;
};

} // namespace KOS
