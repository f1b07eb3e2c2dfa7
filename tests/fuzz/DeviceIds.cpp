// The input's lines are the disk id and the parent id of drive E, then those of F and G.
#include "platform/simulated/Pc.h"
#include "tests/fuzz/Fuzzer.h"

#include <KymraDiskServices.h>
#include <gtest/gtest.h>

namespace {

// With a guard of its own, since ASan does not see what the C library's wide-character functions write.
template <size_t kWidth>
struct Field {
    wchar_t text[kWidth];
    wchar_t guard = WCHAR_MAX;

    ~Field() { EXPECT_EQ(guard, WCHAR_MAX); }
};

} // namespace

void RunInput(std::string_view input)
{
    constexpr size_t kDrives = 3;
    std::vector<std::string_view> lines = Split(input, '\n');
    lines.resize(2 * kDrives);
    Simulated::Pc& pc = Simulated::ResetPc();
    for (size_t i = 0; i < kDrives; ++i) {
        Simulated::Drive& drive = pc.PlugMeter(static_cast<char>('E' + i), 1);
        drive.diskId = Widen(lines[2 * i]);
        drive.parentId = Widen(lines[2 * i + 1]);
    }

    std::wstring claimed;
    for (uint32_t meter = 0, count = kdsGetMeterCount(); meter < count; ++meter) {
        Field<KDS_VENDOR_WIDTH> vendor;
        Field<KDS_PRODUCT_WIDTH> product;
        Field<KDS_REVISION_WIDTH> revision;
        Field<KDS_SERIAL_WIDTH> serial;
        Field<KDS_MAX_DRIVES> drives;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        uint8_t driveCount = 0;
        ASSERT_TRUE(kdsGetMeterDescription(meter, vendor.text, product.text, revision.text, serial.text, &vendorId,
                                           &productId, &driveCount, drives.text));
        EXPECT_EQ(vendorId, KDS_INSTRUMENT_VENDOR_ID);
        EXPECT_NE(driveCount, 0);
        EXPECT_EQ(claimed.find_first_of(drives.text, 0, driveCount), std::wstring::npos) << "two meters share a drive";
        claimed.append(drives.text, driveCount);
    }
    EXPECT_EQ(pc.OpenHandles(), 0U);
}
