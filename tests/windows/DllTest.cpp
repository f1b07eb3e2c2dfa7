// Loads the shipped DLL by name, as a host does, and calls all its exports: on an image file, then on a fake meter.

#include "Src/Functions/NumberText.h"
#include "examples/simulated/FormatFlash.h"
#include "tests/foundation/DoubleRoundings.h"
#include "tests/windows/FakeMeter.h"

// The public header must get along with the C library's `open` and `close`, and with Windows' macros.
#include <io.h>

#include <KymraDiskServices.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// 32768 sectors of 264 bytes make an image of 8650752 bytes. The DLL reports the same size as 8192
// pages of 1056 bytes, four sectors to a page.
constexpr size_t kFlashSectors = 32768;
constexpr size_t kFlashSectorSize = 264;
constexpr const char* kLogPath = "documents\\KymraDiskServices.log";

// Set by main before the first use of DLL(), which looks up its exports here.
HMODULE g_dll;
int g_failures = 0;
int32_t g_lastPercent = -1;

// Counts a failure and goes on, so one run reports all that fail; main turns the count into the
// exit code.
void Check(bool holds, const char* what, int line)
{
    if (!holds) {
        std::printf("FAILED, line %d: %s\n", line, what);
        ++g_failures;
    }
}

#define CHECK(condition) Check(condition, #condition, __LINE__)

// The export "getEntry" for `kdsGetEntry`, with that function's type.
#define DLL(function) reinterpret_cast<decltype(&function)>(FindExport(#function))

void* FindExport(std::string_view function)
{
    std::string name(function.substr(std::string_view("kds").size()));
    name[0] = static_cast<char>(std::tolower(name[0]));
    return reinterpret_cast<void*>(GetProcAddress(g_dll, name.c_str()));
}

std::string Load(const char* path)
{
    // Opening at the end makes tellg give the size. A file that cannot be opened yields an empty
    // string, on which the checks of its contents fail.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::string bytes(file ? static_cast<size_t>(file.tellg()) : 0, '\0');
    file.seekg(0).read(bytes.data(), bytes.size());
    return bytes;
}

std::string ReadFive(const wchar_t* path)
{
    // Five bytes is the length of each text that is read back here. A failed read gives an empty
    // string, which equals none of them.
    std::string text(5, '?');
    return DLL(kdsReadEntry)(path, text.data(), 0, 5) == KDS_OK ? text : "";
}

void FindTheMeter()
{
    CHECK(DLL(kdsGetMeterCount)() == 1);
    wchar_t vendor[9]{}, product[17]{}, revision[5]{}, serial[17]{}, drives[9]{};
    uint16_t vendorId = 0, productId = 0;
    uint8_t count = 0;
    CHECK(DLL(kdsGetMeterDescription)(0, vendor, product, revision, serial, &vendorId, &productId, &count, drives));
    // The parts are ABC, METER, 1.00, A1234 and E. The first four come from the device IDs that
    // FakeMeter answers with, the last from its drive list.
    CHECK(std::wstring(vendor) + product + revision + serial + drives == L"ABCMETER1.00A1234E");
    CHECK(vendorId == KDS_INSTRUMENT_VENDOR_ID && productId == 0x5678 && count == 1);
}

void ChangeTheImage()
{
    CHECK(DLL(kdsOpenFile)(L"meter.img", L'X'));
    CHECK(DLL(kdsCreateEntry)(L"XA:dir") == KDS_OK);
    // A line feed and 0x1A are bytes that a text-mode file on Windows would change or take for the
    // end, so they show that contents pass through untouched.
    CHECK(DLL(kdsWriteEntry)(L"XA:dir/a", "al\n\x1A!", 5) == KDS_OK);
    CHECK(DLL(kdsWriteEntry)(L"XA:dir/b", "bravo", 5) == KDS_OK);
    // After the swap `a` holds "bravo" and `b` the bytes with the line feed. Removing `a` and
    // renaming `b` leaves dir/kept with those five bytes, which WorkOnTheMeter looks for.
    CHECK(DLL(kdsSwapEntries)(L"XA:dir/a", L"XA:dir/b") == KDS_OK);
    // If the last character were dropped instead of refused, this would remove dir/b and the
    // rename below would fail.
    CHECK(DLL(kdsRemoveEntry)(L"XA:dir/b\u65E5") == KDS_BAD_ARGUMENT);
    CHECK(DLL(kdsRemoveEntry)(L"XA:dir/a") == KDS_OK);
    CHECK(DLL(kdsRenameEntry)(L"XA:dir/b", L"kept") == KDS_OK);
    CHECK(DLL(kdsClose)());
}

void WorkOnTheMeter(const FakeMeter& meter)
{
    // Needs the image already downloaded to the meter. Opening locks the volume and closing
    // unlocks it, which the fake records.
    CHECK(DLL(kdsOpen)(L"E") && meter.locked);
    wchar_t name[KDS_NAME_WIDTH]{};
    uint8_t kind = 0, attributes = 0;
    uint32_t first = 0, second = 0;
    CHECK(DLL(kdsGetEntry)(L"EA:dir", name, &kind, &attributes, &first) == KDS_OK);
    CHECK(name == std::wstring_view(L"kept") && kind == KDS_KIND_FILE && attributes == 3 && first == 5);
    CHECK(DLL(kdsGetEntry)(L"", name, &kind, &attributes, &first) == KDS_NOT_FOUND);
    CHECK(ReadFive(L"EA:dir/kept") == "al\n\x1A!");
    CHECK(DLL(kdsWriteEntry)(L"EA:new", "meter", 5) == KDS_OK);

    CHECK(DLL(kdsDiskInfo)(L"E", &first, &second) == KDS_OK && first == 8192 && second == 1056);
    // main formats A from 8 to 135, which is 128 pages, and 128 * 4 gives the 512. The first raw
    // page is the one after, 136.
    CHECK(DLL(kdsPartitionInfo)(L"EA", &first, &second) == KDS_OK && first == 512 && second > 0 && second < first);
    CHECK(DLL(kdsFirstRawPageNumber)(L"E", &first) == KDS_OK && first == 136);
    std::string page(KDS_RAW_PAGE_SIZE, 'r'), read(KDS_RAW_PAGE_SIZE, '?'), block(3, '?');
    CHECK(DLL(kdsWriteRawPage)(L"E", 5000, page.data()) == KDS_OK);
    CHECK(DLL(kdsReadRawPage)(L"E", 5000, read.data()) == KDS_OK && read == page);
    // A page full of 'r' carries no matching checksum. The block read reports that, yet still
    // delivers the bytes.
    CHECK(DLL(kdsReadRawBlock)(L"E", 5000, block.data(), 3) == KDS_CHECKSUM_MISMATCH && block == "rrr");
    CHECK(DLL(kdsClose)() && !meter.locked);
}

void UploadAndReadTheCopy()
{
    uint32_t size = 0;
    // Without a buffer the call just tells the size; the second call fills a buffer of that size.
    CHECK(DLL(kdsUpload)(L"E", nullptr, &size) && size == kFlashSectors * kFlashSectorSize);
    std::string image(size, '?');
    CHECK(DLL(kdsUpload)(L"E", image.data(), nullptr));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // kdsOpenFile reads it.
    std::ofstream("meter.img", std::ios::binary) << image;
    CHECK(DLL(kdsOpenFile)(L"meter.img", L'Y') && ReadFive(L"YA:new") == "meter" && DLL(kdsClose)());
}

void PullTheCable(FakeMeter& meter)
{
    CHECK(DLL(kdsOpen)(L"E") && ReadFive(L"EA:new") == "meter");
    meter.plugged = false;
    CHECK(DLL(kdsWriteEntry)(L"EA:new", "later", 5) == KDS_DEVICE_LOST);
    // The lost device is reported once, by the next call, even one that needs no meter. The call
    // after that computes 15 again, so the order of the two matters.
    CHECK(DLL(kdsMultiply3)(5) == KDS_DEVICE_LOST && DLL(kdsMultiply3)(5) == 15);
    // No kdsClose was called: the DLL has to give up its handles by itself when the meter is gone.
    CHECK(DLL(kdsGetMeterCount)() == 0 && meter.openHandles == 0);
}

// This program is linked from the same objects as the DLL, so these are the DLL's results too.
void ComputeAsTheHostDoes()
{
    for (const FixedTextCase& c : kDoubleRoundings) {
        char text[32];
        FixedToText(c.value, text, c.decimals, '.', c.truncate);
        Check(text == c.text, ("FixedToText gives " + std::string(c.text)).c_str(), __LINE__);
    }
    // 5000 digits lie so close to one third that the nearest double is that of 1.0 / 3. A parser
    // that rounds on the way could miss it.
    CHECK(ParseDecimal(("0." + std::string(5000, '3')).c_str(), '.') == 1.0 / 3);
}

} // namespace

int main()
{
    CreateDirectoryW(L"documents", nullptr);
    // A log from an earlier run could otherwise satisfy the search at the end.
    std::remove(kLogPath);
    std::ofstream("meter.img", std::ios::binary) << std::string(kFlashSectors * kFlashSectorSize, '\xFF');
    CHECK(FormatFlash(L"meter.img", {{'A', 8, 135}}));

    FakeMeter meter;
    meter.volume.assign(kFlashSectors * FakeMeter::kDiskSectorSize, 0xFF);
    g_dll = LoadLibraryW(L"KymraDiskServices.dll");
    // The imports are redirected before any export is called, so that the DLL's search for drives
    // meets the fake and not the machine's own.
    if (g_dll == nullptr || !meter.PlugInto(g_dll)) {
        std::puts("FAILED to load the DLL and redirect its imports");
        return 1;
    }

    ComputeAsTheHostDoes();
    FindTheMeter();
    ChangeTheImage();
    // A function pointer cannot carry a capture, so the percentage goes through a global. It
    // starts at -1, which shows when the callback is not called.
    DLL(kdsSetProgressCallback)([](int32_t percent) KDS_CALL { g_lastPercent = percent; });
    CHECK(DLL(kdsDownload)(L"E", Load("meter.img").data(), 0) && g_lastPercent == 100);
    WorkOnTheMeter(meter);
    UploadAndReadTheCopy();
    PullTheCable(meter);

    // Unloading leaves an open meter alone.
    meter.plugged = true;
    // The text is still "meter", because the write of "later" failed when the cable was pulled.
    CHECK(DLL(kdsGetMeterCount)() == 1 && DLL(kdsOpen)(L"E") && ReadFive(L"EA:new") == "meter");
    CHECK(FreeLibrary(g_dll) && GetModuleHandleW(L"KymraDiskServices.dll") == nullptr && meter.locked);
    CHECK(Load(kLogPath).find("renameEntry XA:dir/b -> kept \r\n") != std::string::npos);

    if (g_failures == 0)
        std::puts("Every check passed");
    return g_failures == 0 ? 0 : 1;
}
