/*
 * Checks how device ids and the drives of a simulated PC become meter records. The DeviceIds tests
 * hand id strings straight to the static parsers of CweDiskEnumerator. The Enumeration tests plug
 * drives into the Pc, enumerate, and ask for the drive paths of each record found. They start with
 * ResetPc and end by checking that no handle is left open.
 */
#include "platform/simulated/Pc.h"
#include "sources/win32/CweDiskEnumerator.h"

#include <gtest/gtest.h>

namespace {

using KDS::CweDiskEnumerator;
using KDS::MeterRecord;
using namespace Simulated;

// The bars keep empty fields in place, so a missing vendor shows as "|METER|1.00|" and cannot be
// mistaken for another missing field.
std::wstring Joined(const KDS::CceMeterDescription& meter)
{
    return meter.GetVendor() + L"|" + meter.GetProduct() + L"|" + meter.GetRevision() + L"|" + meter.GetSerial();
}

// Joins the paths in the order received, so a comparison checks the order too. A new enumerator is
// used each time: the record alone must be enough to find the drives.
std::wstring Roots(const MeterRecord& meter)
{
    std::wstring roots;
    for (const KDS::CceDiskPath& path : CweDiskEnumerator().GetDiskPaths(meter))
        roots += path.GetPath();
    return roots;
}

TEST(DeviceIds, ADiskIdGivesWhatItHolds)
{
    // Serial and index are split at the last "&": "A1234&12" gives A1234 and 12, and "7&11&2F3A&1"
    // gives 2F3A and 1. Without an "&" the serial is empty and the index 0. "PROD_REV_X" must not
    // be read as a revision, and an id that does not begin with USBSTOR gives nothing.
    const struct {
        CweDiskEnumerator::DeviceId id;
        const wchar_t* fields;
        uint32_t index;
    } cases[] = {
        {LR"(USBSTOR\DISK&VEN_ABC&PROD_METER&REV_1.00\A1234&12)", L"ABC|METER|1.00|A1234", 12},
        {LR"(USBSTOR\DISK&VEN_&PROD_REV_X&REV_1&2\7&11&2F3A&1)", L"|REV_X|1&2|2F3A", 1},
        {LR"(USBSTOR\DISK&PROD_METER&REV_1.00\A1234)", L"|METER|1.00|", 0},
        {LR"(USBSTOR\DISK&VEN_ABC)", L"ABC|||", 0},
        {LR"(USBSTOR)", L"|||", 0},
        {LR"(SCSI\DISK&VEN_ABC&PROD_METER&REV_1.00\A1234&1)", L"|||", 0},
        {std::nullopt, L"|||", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Joined(CweDiskEnumerator::ParseDescription(c.id)), c.fields);
        EXPECT_EQ(CweDiskEnumerator::ParseInstanceIndex(c.id), c.index) << c.fields;
    }
}

TEST(DeviceIds, AParentIdGivesBothNumbersOrNeither)
{
    // The vendor fills the upper 16 bits and the product the lower. Of longer numbers only the
    // last four digits count, so 71234 and 95678 give 0x12345678. One number missing, or the two
    // in reverse order, makes the whole result 0.
    const std::pair<CweDiskEnumerator::DeviceId, uint32_t> cases[] = {
        {LR"(USB\VID_F0AB&PID_56C8\A1234)", 0xF0AB56C8},
        {LR"(USB\VID_71234&PID_95678&MI_00\7&1)", 0x12345678},
        {LR"(USB\PID_5678&VID_1234)", 0},
        {LR"(USB\ROOT_HUB\PID_)", 0},
        {LR"(HID\VID_1234&PID_5678)", 0},
        {std::nullopt, 0},
    };
    for (const auto& [id, numbers] : cases)
        EXPECT_EQ(CweDiskEnumerator::ParseVidPid(id), numbers);
}

TEST(Enumeration, FindsEachMeterOnceWithItsDrivesInItsOwnOrder)
{
    Pc& pc = ResetPc();
    // D, F and G share a serial and are one meter; E is another.
    pc.PlugMeter('D', 1, {.serial = L"B2", .index = 1});
    pc.PlugMeter('E', 1, {.serial = L"A1", .productId = 0x0102});
    pc.PlugMeter('F', 1, {.serial = L"B2", .index = 0});
    pc.PlugMeter('G', 1, {.serial = L"B2", .index = 1});

    const std::vector<MeterRecord> meters = CweDiskEnumerator().EnumerateMeters();
    ASSERT_EQ(meters.size(), 2u);
    EXPECT_EQ(Joined(meters[0].description), L"KYMRA|METER|1.00|B2");
    EXPECT_EQ(CweDiskEnumerator::GetDeviceId(meters[0].diskInstance), pc.DriveAt('D').diskId);
    EXPECT_EQ(CweDiskEnumerator::GetDeviceId(CweDiskEnumerator::GetSibling(meters[0].diskInstance)),
              pc.DriveAt('F').diskId);
    // Sorted by index, not by letter: F has 0, while D and G both have 1 and stay in the order of
    // their letters.
    EXPECT_EQ(Roots(meters[0]), LR"(F:\D:\G:\)");
    EXPECT_EQ(meters[1].vendorId, KDS_INSTRUMENT_VENDOR_ID);
    EXPECT_EQ(meters[1].productId, 0x0102);
    EXPECT_EQ(Roots(meters[1]), LR"(E:\)");

    pc.DriveAt('E').Unplug();
    // The record is kept, but the paths are looked up afresh and the drive is gone.
    EXPECT_EQ(Roots(meters[1]), L"");
    EXPECT_EQ(pc.OpenHandles(), 0u);
}

TEST(Enumeration, PassesOverWhatIsNoMeterOrDoesNotAnswer)
{
    Pc& pc = ResetPc();
    // Each drive from C to G lacks one thing: it is not removable, has a foreign vendor, refuses
    // its device number, or has no disk id or parent id.
    pc.PlugMeter('C', 1, {.serial = L"FIXED"}).removable = false;
    pc.PlugMeter('D', 1, {.serial = L"STICK", .vendorId = KDS_INSTRUMENT_VENDOR_ID ^ 1});
    pc.PlugMeter('E', 1, {.serial = L"MUTE"}).Refuse(Call::DeviceNumber, 100);
    pc.PlugMeter('F', 1, {.serial = L"NOID"}).diskId.clear();
    pc.PlugMeter('G', 1, {.serial = L"ORPHAN"}).parentId.clear();
    pc.PlugMeter('H', 1, {.serial = L"ODD"}).diskId = L"SCSI\\DISK";

    const std::vector<MeterRecord> meters = CweDiskEnumerator().EnumerateMeters();
    ASSERT_EQ(meters.size(), 1u);
    // H still counts as a meter although its disk id cannot be parsed; only its description stays
    // empty.
    EXPECT_EQ(Joined(meters[0].description), L"|||");
    EXPECT_EQ(Roots(meters[0]), LR"(H:\)");
    EXPECT_EQ(pc.OpenHandles(), 0u);
}

} // namespace
