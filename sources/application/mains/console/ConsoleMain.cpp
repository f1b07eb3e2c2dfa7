#include "sources/application/mains/console/ConsoleMain.h"

#include "sources/application/mains/console/DeviceCommands.h"
#include "sources/application/mains/exporter.h"
#include "support/ConsolePrint.h"
#include "support/TextConversion.h"

namespace KDS {
namespace {

struct Description {
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
    std::string drives;
};

std::optional<Description> DescribeMeter()
{
    // One character more than the widths, since a full field has no terminator.
    wchar_t vendor[kVendorWidth + 1] = {};
    wchar_t product[kProductWidth + 1] = {};
    wchar_t revision[kRevisionWidth + 1] = {};
    wchar_t serial[kSerialWidth + 1] = {};
    wchar_t drives[kDrivesWidth + 1] = {};
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t driveCount = 0;
    if (!GetMeterDescription(0, vendor, product, revision, serial, &vendorId, &productId, &driveCount, drives))
        return std::nullopt;
    return Description{NarrowText(vendor).Text(), NarrowText(product).Text(), NarrowText(revision).Text(),
                       NarrowText(serial).Text(), NarrowText(drives).Text()};
}

void Print(const Description& meter)
{
    ConsolePrint("vn %s\npn %s\nr  %.4s\nsn %s\nd  %s\n", meter.vendor.c_str(), meter.product.c_str(),
                 meter.revision.c_str(), meter.serial.c_str(), meter.drives.c_str());
}

std::string DevicePath(char letter)
{
    return {letter, ':', '/'};
}

bool TestDrives(const Description& meter)
{
    bool allOpened = true;
    for (const char letter : meter.drives) {
        const std::string device = DevicePath(letter);
        ConsolePrint("Testing device %s\n", device.c_str());
        Print(meter);
        allOpened = TestDevice(device.c_str()) && allOpened;
        ConsolePrint("\n");
    }
    return allOpened;
}

ExitStatus Run(const Options& options, uint32_t meterCount)
{
    if (meterCount == 0)
        return EndWith(ExitStatus::Failed, "No meter found!");
    if (meterCount > 1)
        return EndWith(ExitStatus::SeveralMeters, "Found more then one meter!");
    if (!options.test && options.direction == Direction::None)
        return EndWith(ExitStatus::NothingToDo, "Nothing to do!");

    const std::optional<Description> meter = DescribeMeter();
    if (!meter)
        return EndWith(ExitStatus::Failed, "Can't get the meter's description!");
    if (!options.disk || *options.disk >= meter->drives.size())
        return EndWith(ExitStatus::Failed, "Disk not available!");
    if (options.copy.verbose)
        Print(*meter);

    const std::string device = DevicePath(meter->drives[*options.disk]);
    const auto copy = options.direction == Direction::ToMeter ? CopyImageToDevice : CopyDeviceToImage;
    const bool done = options.test ? TestDrives(*meter) : copy(device.c_str(), options.copy);
    return done ? ExitStatus::Done : ExitStatus::Failed;
}

} // namespace

int ConsoleMain(int argc, char** argv)
{
    const uint32_t meterCount = GetMeterCount();
    Options options;
    const std::optional<ExitStatus> earlyEnd = ReadOptions(argc, argv, options);
    return static_cast<int>(earlyEnd ? *earlyEnd : Run(options, meterCount));
}

} // namespace KDS
