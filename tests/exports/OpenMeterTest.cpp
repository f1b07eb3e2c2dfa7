/*
 * Checks how a host finds, opens and closes a meter or an image, which statuses it can get, and
 * where the log goes. The tests call the exports through the Host fixture and compare answers,
 * open handles and the log text. Opening relies on an earlier count of the meters, which
 * Host::Plug makes; the Discovery tests call the count themselves and attach their drives
 * directly. Expected log lines contain the position of the logging statement in exporter.cpp, so
 * moving that statement changes them.
 */
#include "sources/application/mains/exporter.h"
#include "tests/exports/Host.h"

#include <cstdio>
#include <fstream>
#include <set>

namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::EndsWith;
using testing::StartsWith;

using Opening = Host;
using Discovery = Host;

// A host knows only the statuses of the header; a recovery's own would mean nothing to it.
TEST(HostStatus, IsAlwaysOneThatTheHeaderLists)
{
    const std::set<KdsStatus> listed{
        KDS_OK,           KDS_BUSY,         KDS_BAD_ARGUMENT,  KDS_NOT_FOUND,       KDS_EXISTS,
        KDS_READ_ONLY,    KDS_OUT_OF_RANGE, KDS_NOT_A_FILE,    KDS_NOT_A_DIRECTORY, KDS_CHECKSUM_MISMATCH,
        KDS_INCONSISTENT, KDS_NO_MEMORY,    KDS_NOT_SUPPORTED, KDS_DEVICE_LOST,     KDS_NO_SPACE,
        KDS_NOT_OPEN,     KDS_BEYOND_END,   KDS_NOT_EMPTY,     KDS_ACCESS_DENIED};
    // Goes past both ends of the list: a listed value comes back as itself, while -1 and every
    // other unlisted one becomes KDS_INCONSISTENT.
    for (int32_t value = -1; value < 256; ++value) {
        const KdsStatus answer = KDS::ToHostStatus(static_cast<KOS::Status>(value));
        EXPECT_EQ(answer, listed.contains(value) ? value : KDS_INCONSISTENT) << value;
    }
    // Asked for by name as well, so that these two are covered whatever their numbers are.
    EXPECT_EQ(KDS::ToHostStatus(KOS::Status::UpdateOpen), KDS_INCONSISTENT);
    EXPECT_EQ(KDS::ToHostStatus(KOS::Status::CommitPending), KDS_INCONSISTENT);
}

TEST_F(Opening, LocksTheMeterUntilItIsClosed)
{
    Plug();
    ASSERT_TRUE(kdsOpen(L"E"));
    EXPECT_TRUE(meter->IsLocked());
    EXPECT_THAT(TakeLog(), AllOf(StartsWith("open E\nMeter size 1 \nnew DataFlash::CdmDataFlash \n"),
                                 EndsWith("\nDataFlash::CdmDataFlash::Open \nok \n")));
    EXPECT_TRUE(kdsClose());
    EXPECT_FALSE(meter->IsLocked());
    // Closing with nothing open also answers true; only the log tells the two apart, with "ok" for
    // the first and "failed" for the second.
    EXPECT_TRUE(kdsClose());
    // The product wraps at 32 bits: 3 * 2^30 is 3221225472, and less 2^32 that is -1073741824, or
    // -(1 << 30).
    EXPECT_EQ(kdsMultiply3(1 << 30), -(1 << 30));
    EXPECT_EQ(TakeLog(), "close \nok \nclose \nfailed \nsources/application/mains/exporter.cpp :     79 : [D] "
                         "multiply3 by qDebug MsgHandler 1073741824 \n");
}

TEST_F(Opening, ASecondOpenLeavesTheFirstMeterAsItIs)
{
    Plug();
    pc.PlugMeter('F');
    ASSERT_TRUE(kdsOpen(L"E"));
    TakeLog();
    EXPECT_FALSE(kdsOpen(L"F"));
    // Even the letter that is already open is refused; a meter has to be closed before the next
    // open.
    EXPECT_FALSE(kdsOpen(L"E"));
    EXPECT_EQ(TakeLog(), "open F\nfailed \nopen E\nfailed \n");
    EXPECT_EQ(Write(L"EA:file", "text"), KDS_OK);
}

TEST_F(Opening, AFailureLeavesNothingOpen)
{
    Plug();
    EXPECT_FALSE(kdsOpen(nullptr));
    EXPECT_FALSE(kdsOpenFile(nullptr, L'E'));
    EXPECT_FALSE(kdsOpen(L""));
    EXPECT_FALSE(kdsOpen(L"F"));
    EXPECT_FALSE(kdsOpen(L"E:missing.img"));
    EXPECT_FALSE(kdsOpenFile(L"E", 0xFF));
    EXPECT_EQ(pc.OpenHandles(), 0U);
    // Only the low byte of the letter counts: 0x100 + 'X' is 0x158, whose low byte 0x58 is 'X'.
    // The partition of drive E is then reached as XA.
    ASSERT_TRUE(kdsOpenFile(L"E", 0x100 + 'X'));
    EXPECT_EQ(Write(L"XA:file", "text"), KDS_OK);
}

TEST_F(Opening, AnImageNeedsNoMeterUnlessItTakesItsFirstLetter)
{
    Plug();
    const std::vector<uint8_t> flash = meter->Flash();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything opens it. Binary mode keeps bytes that look like line ends unchanged.
    std::ofstream("opening.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    meter->Unplug();
    // Counting again makes the library notice that the meter has gone, which the refusal below
    // depends on.
    ASSERT_EQ(kdsGetMeterCount(), 0U);

    EXPECT_FALSE(kdsOpen(L"opening.img"));
    EXPECT_TRUE(kdsOpenFile(L"opening.img", L'X'));
    EXPECT_EQ(Write(L"XA:file", "text"), KDS_OK);
    kdsClose();
    // The letter belongs to the open, not to the image: what was written under X is read back
    // under Y, which also shows that the write reached the file.
    EXPECT_TRUE(kdsOpenFile(L"opening.img", L'Y'));
    EXPECT_EQ(Read(L"YA:file", 4), "text");
    std::remove("opening.img");
}

TEST_F(Opening, AMeterFoundGoneAtClosingIsReported)
{
    Plug();
    ASSERT_TRUE(kdsOpen(L"E"));
    meter->Unplug();
    EXPECT_TRUE(kdsClose());
    // The close itself answers true, so the loss comes out here, in place of the product 3.
    EXPECT_EQ(kdsMultiply3(1), KDS_DEVICE_LOST);
    meter->Replug();
    // Plugging in is not enough; without another kdsGetMeterCount the meter stays unknown.
    EXPECT_FALSE(kdsOpen(L"E"));
}

TEST_F(Opening, TheProcessCanEndWithAMeterOpen)
{
    Plug();
    ASSERT_TRUE(kdsOpen(L"E"));
    ASSERT_EQ(Write(L"EA:file", "text"), KDS_OK);
    // The exit runs in a child process. A write to the volume while that process ends would abort
    // it, and the expected exit code 0 would not come.
    meter->ObserveWrites([](auto, auto) { std::abort(); });
    EXPECT_EXIT(std::exit(0), testing::ExitedWithCode(0), "");
    // Removed before TearDown closes the meter in this process, where a write would otherwise
    // abort the whole run.
    meter->ObserveWrites(nullptr);
}

TEST_F(Discovery, FillsFixedWidthFieldsAndNoMore)
{
    // Drives E to M get the indexes 8 down to 0 and count as one meter. Its letters are listed by
    // index, so M comes first and E last.
    for (uint32_t i = 0; i < 9; ++i)
        pc.PlugMeter(static_cast<char>('E' + i), Simulated::kChip264x2048, {.vendor = L"LONGVENDOR", .index = 8 - i});
    pc.captureText = true;
    ASSERT_EQ(kdsGetMeterCount(), 1U);
    EXPECT_EQ(TakeLog(), "sources/application/mains/exporter.cpp :     207 : [D] getMeterCount \n"
                         "sources/application/mains/exporter.cpp :     213 : [D] 1 \n");

    // Each buffer is one character longer than its field, and the '#' in that place must survive.
    std::wstring vendor(9, '#'), product(17, '#'), revision(5, '#'), serial(17, '#'), drives(9, '#');
    uint16_t vendorId = 0, productId = 0;
    uint8_t driveCount = 0;
    const auto describe = [&](uint32_t index, wchar_t* letters) {
        return kdsGetMeterDescription(index, vendor.data(), product.data(), revision.data(), serial.data(), &vendorId,
                                      &productId, &driveCount, letters);
    };
    EXPECT_FALSE(describe(1, drives.data()));
    EXPECT_FALSE(describe(0, nullptr));
    EXPECT_EQ(vendor, L"#########");

    ASSERT_TRUE(describe(0, drives.data()));
    // A shorter text is filled with zeros to its full width: 5 characters of "METER" and 11 zeros
    // make 16. A text that fills its field, such as "LONGVEND", gets no terminator. Of the nine
    // drive letters eight fit, while driveCount still says 9.
    const std::wstring padding = std::wstring(11, L'\0') + L"#";
    EXPECT_THAT((Names{vendor, product, revision, serial, drives}),
                ElementsAre(L"LONGVEND#", L"METER" + padding, L"1.00#", L"A1234" + padding, L"MLKJIHGF#"));
    EXPECT_EQ(std::tuple(vendorId, productId, driveCount), std::tuple(KDS_INSTRUMENT_VENDOR_ID, 0x5678, 9));
}

// The log opens once in a process, so this needs a process of its own.
TEST_F(Discovery, TheLogGoesToTheDocumentsFolderHoweverLongItsPath)
{
    // Far longer than the 260 characters of the usual Windows path limit.
    pc.documentsFolder = L"C:\\" + std::wstring(600, 'd');
    kdsGetMeterCount();
    EXPECT_THAT(pc.logPaths, ElementsAre("C:\\" + std::string(600, 'd') + "\\KymraDiskServices.log"));
}

// The C locale narrows only what stands before the first character it has no byte for.
TEST_F(Discovery, TheLogGoesToThePartOfTheDocumentsFolderThatNarrows)
{
    pc.documentsFolder = L"C:\\Users\\\u65E5\\Documents";
    pc.captureText = true;
    EXPECT_EQ(kdsGetMeterCount(), 0U);
    // The separator before the file name is added to what was narrowed, "C:\\Users\\", hence two
    // in a row.
    EXPECT_THAT(pc.logPaths, ElementsAre("C:\\Users\\\\KymraDiskServices.log"));
    EXPECT_THAT(TakeLog(), StartsWith("sources/application/mains/exporter.cpp :     207 : [D] getMeterCount \n"));
}

// As on Windows, the empty path opens no file, and lines are lost until one opens.
TEST_F(Discovery, AnUnknownDocumentsFolderLosesTheLinesUntilALogOpens)
{
    pc.documentsFolder.clear();
    pc.captureText = true;
    EXPECT_EQ(kdsGetMeterCount(), 0U);
    EXPECT_TRUE(pc.logPaths.empty());
    EXPECT_FALSE(kdsOpen(L"E"));
    EXPECT_THAT(pc.logPaths, ElementsAre(".\\KymraDiskServices.log"));
    // The line of the count is missing, because no log was open when it was written.
    EXPECT_EQ(TakeLog(), "open E\nfailed \n");
}

} // namespace
