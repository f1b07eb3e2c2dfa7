#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace KDS {

// A drive's root, such as `E:\`.
class CceDiskPath {
public:
    CceDiskPath() = default;
    explicit CceDiskPath(std::wstring path) : path_(std::move(path)) {}
    virtual ~CceDiskPath() = default;

    void SetPath(std::wstring path) { path_ = std::move(path); }
    void SetPath(const CceDiskPath& other) { path_ = other.path_; }
    std::wstring GetPath() const { return path_; }

    bool Less(const CceDiskPath& other) const { return path_ < other.path_; }

private:
    std::wstring path_;
};

class CceMeterDescription {
public:
    CceMeterDescription() = default;
    CceMeterDescription(std::wstring vendor, std::wstring product, std::wstring revision, std::wstring serial,
                        std::wstring fifth)
        : vendor_(std::move(vendor)), product_(std::move(product)), revision_(std::move(revision)),
          serial_(std::move(serial)), fifth_(std::move(fifth))
    {}
    virtual ~CceMeterDescription() = default;

    const std::wstring& GetVendor() const { return vendor_; }
    const std::wstring& GetProduct() const { return product_; }
    const std::wstring& GetRevision() const { return revision_; }
    const std::wstring& GetSerial() const { return serial_; }

    // The enumeration leaves it empty.
    const std::wstring& GetFifth() const { return fifth_; }
    void SetFifth(std::wstring text) { fifth_ = std::move(text); }

private:
    std::wstring vendor_;
    std::wstring product_;
    std::wstring revision_;
    std::wstring serial_;
    std::wstring fifth_;
};

// One meter, however many drives it has.
struct MeterRecord {
    CceMeterDescription description;
    uint32_t diskInstance = 0; // Of its first drive.
    uint32_t usbInstance = 0;  // The parent of its disks, which identifies the meter.
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

} // namespace KDS
