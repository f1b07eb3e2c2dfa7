#include "sources/application/mains/console/DeviceCommands.h"

#include "commons/sources/hardware/dataflash/ChdMSDDataFlash.h"
#include "sources/application/mains/console/ProgressBar.h"
#include "support/CFile.h"
#include "support/ConsolePrint.h"

#include <algorithm>
#include <vector>

namespace KDS {
namespace {

using Store = KME::ChdMSDDataFlash;

bool Fail(const char* what, const char* path)
{
    ConsolePrint("Can't %s %s!\n", what, path);
    return false;
}

bool Open(Store& store, const char* device)
{
    return store.Open() || Fail("open device", device);
}

void PrintGeometry(const Store& store)
{
    ConsolePrint("Device geometry %d %d %d\n", store.GetPageCount(), store.GetPageSize(), store.GetSectorsPerPage());
    if (store.GetRamDiskSectors() != 0)
        ConsolePrint("RamDisk %d\n", static_cast<int>(store.GetRamDiskSectors()));
}

// One pass over an open meter's flash, with the bar and the verbose lines that go with it.
class Copy {
public:
    Copy(const Store& store, const CopySettings& settings)
        : verbose_(settings.verbose), start_(Platform::Now()), pages_(store.GetPageCount()),
          flashBytes_(uint32_t{store.GetPageSize()} * pages_),
          unitsPerPage_(settings.pageMode ? 1 : store.GetSectorsPerPage()),
          unitLength_(static_cast<uint16_t>(settings.blockSize * store.GetSectorsPerPage() / unitsPerPage_))
    {
        if (verbose_)
            PrintGeometry(store);
    }

    uint16_t UnitLength() const { return unitLength_; }
    uint32_t ImageLength() const { return Units() * unitLength_; }

    // Calls `moveUnit(page, offset)` in the order of the image until it answers false.
    template <class MoveUnit>
    bool Run(MoveUnit moveUnit)
    {
        const uint32_t bytesPerStep = flashBytes_ / kProgressSteps;
        uint32_t shown = 0;
        ShowConsoleProgress(shown);
        for (uint32_t unit = 0; unit < Units(); ++unit) {
            page_ = static_cast<uint16_t>(unit / unitsPerPage_);
            if (!moveUnit(page_, static_cast<uint16_t>(unit % unitsPerPage_ * unitLength_))) {
                AbandonConsoleProgress();
                return false;
            }
            const uint32_t done = (unit + 1) * (flashBytes_ / Units());
            while (shown < done / bytesPerStep)
                ShowConsoleProgress(++shown);
        }
        return true;
    }

    bool FailAtPage(const char* verb, const char* device) const
    {
        ConsolePrint("Can't %s page %d of device %s!\n", verb, page_, device);
        return false;
    }

    void PrintTime() const
    {
        if (!verbose_)
            return;
        const auto seconds = static_cast<int>(Platform::Now() - start_);
        ConsolePrint("\nDone in time %d s, at %0.1f kBps\n", seconds, flashBytes_ / (std::max(seconds, 1) * 1000.0));
    }

private:
    uint32_t Units() const { return pages_ * unitsPerPage_; }

    bool verbose_;
    int64_t start_;
    uint32_t pages_;
    uint32_t flashBytes_;
    uint32_t unitsPerPage_;
    uint16_t unitLength_;
    uint16_t page_ = 0;
};

// Empty after a failure.
std::vector<uint8_t> LoadImage(CFile& file, uint32_t length, const CopySettings& settings)
{
    if (file.Length() != length) {
        ConsolePrint("File %s is not %u bytes long, as this device needs with block size %d!\n", settings.imagePath,
                     static_cast<unsigned>(length), settings.blockSize);
        return {};
    }
    std::vector<uint8_t> image(length);
    if (file.Seek(0) && file.Read(image.data(), length))
        return image;
    Fail("read file", settings.imagePath);
    return {};
}

} // namespace

bool TestDevice(const char* device)
{
    Store store(device);
    if (!Open(store, device))
        return false;
    PrintGeometry(store);
    return true;
}

bool CopyImageToDevice(const char* device, const CopySettings& settings)
{
    if (settings.verbose)
        ConsolePrint("File %s to device %s\n", settings.imagePath, device);
    CFile file(settings.imagePath, "rb");
    if (!file)
        return Fail("open file", settings.imagePath);
    Store store(device);
    if (!Open(store, device))
        return false;

    Copy copy(store, settings);
    const std::vector<uint8_t> image = LoadImage(file, copy.ImageLength(), settings);
    if (image.empty())
        return false;
    const uint8_t* next = image.data();
    const bool copied = copy.Run([&](uint16_t page, uint16_t offset) {
        return store.WritePage(page, offset, std::exchange(next, next + copy.UnitLength()), copy.UnitLength());
    });
    if (!copied)
        return copy.FailAtPage("write", device);
    copy.PrintTime();
    return true;
}

bool CopyDeviceToImage(const char* device, const CopySettings& settings)
{
    if (settings.verbose)
        ConsolePrint("Device %s to file %s\n", device, settings.imagePath);
    Store store(device);
    if (!Open(store, device))
        return false;
    CFile file(settings.imagePath, "wb");
    if (!file)
        return Fail("create file", settings.imagePath);

    Copy copy(store, settings);
    std::vector<uint8_t> unit(copy.UnitLength());
    const bool copied = copy.Run([&](uint16_t page, uint16_t offset) {
        return store.ReadPage(page, offset, unit.data(), copy.UnitLength()) && file.Write(unit.data(), unit.size());
    });
    if (store.GetLastError() != KOS::Status::Ok)
        return copy.FailAtPage("read", device);
    if (!copied || !file.Close())
        return Fail("write file", settings.imagePath);
    copy.PrintTime();
    return true;
}

} // namespace KDS
