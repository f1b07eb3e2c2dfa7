/*
 * Runs the console program's entry point in-process against a simulated PC and compares exit
 * status, printed text, transfer counters and file contents. The fixture supplies the PC, one
 * meter at E and a scratch file; a test plugs, unplugs or breaks drives and then calls Run with a
 * command line. Run takes the printed text away, so several runs in one test do not see each
 * other's output, while the meter's counters go on adding up.
 */
#include "platform/simulated/Pc.h"
#include "sources/application/mains/console/ConsoleMain.h"
#include "tests/fixtures/Noise.h"
#include "tests/fixtures/ScratchFile.h"

#include <gmock/gmock.h>

namespace {

using namespace Simulated;
using Arguments = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;
using Outcome = std::pair<int, std::string>;
using testing::_;
using testing::EndsWith;
using testing::Pair;
using testing::StartsWith;

// 2048 pages of 264 bytes, the whole flash of the fixture's meter.
constexpr size_t kImageLength = 540'672;

struct Console : testing::Test {
    // The exit status and what was printed.
    Outcome Run(Arguments arguments)
    {
        arguments.insert(arguments.begin(), "console");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        // The entry point gets a writable argv with a null after the last argument, as `main`
        // does. The pointers lead into `arguments`, which must not grow from here on.
        argv.push_back(nullptr);

        pc.captureText = true;
        const int status = KDS::ConsoleMain(static_cast<int>(arguments.size()), argv.data());
        // Checked after each run, so a command that fails has to close its handles too.
        EXPECT_EQ(pc.OpenHandles(), 0u);
        return {status, std::exchange(pc.output, {})};
    }

    // The members are built in this order: the meter needs the reset PC, and `path` needs the
    // file.
    Pc& pc = ResetPc();
    Drive& meter = pc.PlugMeter('E');
    const ScratchFile file{Noise(kImageLength)};
    const std::string path = file.Path();
};

TEST_F(Console, ACommandLineThatCannotBeFollowedTouchesNothing)
{
    // One meter with one disk is plugged in, so disk 1 is already out of range. 4294967296 is
    // 2^32, which would turn into 0 if it were cut to 32 bits. In the last case the later `--disk
    // 2` replaces `-D 1`, whereas `-b 264` does not undo `--block=512`.
    const std::pair<Arguments, Outcome> cases[] = {
        {{}, {3, "Nothing to do!\n"}},
        {{"-u", path, "-d", path}, {1, "Can't upload & download at same time!\n"}},
        {{"--download", path, "--upload", path}, {1, "Can't upload & download at same time!\n"}},
        {{"-d", path, "-b", "528"}, {1, "Invalid block size!\nExpected 264 or 512\n"}},
        {{"-d", path, "-D", "1"}, {1, "Disk not available!\n"}},
        {{"-d", path, "-D", "-1"}, {1, "Disk not available!\n"}},
        {{"-d", path, "-D", "F"}, {1, "Disk not available!\n"}},
        {{"-d", path, "-D", "0x1"}, {1, "Disk not available!\n"}},
        {{"-d", path, "-D", "4294967296"}, {1, "Disk not available!\n"}},
        {{"-d", path, "-V"}, {1, "Unrecognised option -V!\n"}},
        {{"-d", path, "--force"}, {1, ""}}, // The option parser writes to the standard error.
        {{"-D", "1", "-v", "--disk", "2", "--block=512", "--brief", "-b", "264"},
         {3, "Disk 2\nBlock size 512\nNothing to do!\n"}},
    };
    for (const auto& [arguments, outcome] : cases)
        EXPECT_EQ(Run(arguments), outcome) << testing::PrintToString(arguments);
    EXPECT_EQ(meter.counters.reads + meter.counters.writes, 0u);
}

TEST_F(Console, NeedsExactlyOneMeterExceptForTheHelp)
{
    // Another serial makes this a second meter. A drive that differs only in its index, as in the
    // copy test below, is a further disk of the same meter and no conflict.
    Drive& other = pc.PlugMeter('F', kChip264x2048, {.serial = L"B2"});
    EXPECT_EQ(Run({"-t"}), Outcome(2, "Found more then one meter!\n"));
    meter.Unplug();
    other.Unplug();
    EXPECT_EQ(Run({"-t"}), Outcome(1, "No meter found!\n"));
    EXPECT_THAT(Run({"-h"}), Pair(0, StartsWith("KymraDiskServices help\nAvailable options:\n  [D] disk\t")));
}

TEST_F(Console, TheTestShowsEveryDriveAndCopiesNothing)
{
    meter.Unplug();
    // Each text is one character longer than what gets printed: 8 characters of the vendor, 16 of
    // the product, 4 of the revision and 16 of the serial.
    UsbIds ids{L"VENDOR789", L"PRODUCT8901234567", L"1.001", L"SERIAL78901234567"};
    pc.PlugMeter('G', 1000, ids);
    ids.index = 1;
    Drive& second = pc.PlugMeter('F', kChip1056x8192WithRamDisk, ids);
    const std::string lines = "vn VENDOR78\npn PRODUCT890123456\nr  1.00\nsn SERIAL7890123456\nd  GF\n";

    // G cannot be opened, yet F is still tested, and the status of 1 remembers the failure.
    // Without G the same command gives 0.
    EXPECT_EQ(Run({"-t", "-d", path}),
              Outcome(1, "Testing device G:/\n" + lines + "Can't open device G:/!\n\n" + "Testing device F:/\n" +
                             lines + "Device geometry 8192 1056 4\nRamDisk 8\n\n"));
    pc.DriveAt('G').Unplug();
    EXPECT_THAT(Run({"-t", "-d", path}), Pair(0, _));
    EXPECT_EQ(second.counters.writes, 0u);
}

TEST_F(Console, CopiesBothWaysInEveryBlockSizeAndMode)
{
    // 4096 pages of 528 bytes hold 8192 blocks of 264, so the brief mode needs 8192 transfers and
    // the page mode, with two blocks in each, 4096.
    Drive& second = pc.PlugMeter('F', kChip528x4096, {.index = 1});
    const struct {
        size_t block;
        const char* mode;
        uint64_t transfers;
    } cases[] = {{264, "--brief", 8192}, {264, "--page", 4096}, {512, "--brief", 8192}, {512, "-p", 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + c.mode);
        // The seed differs from case to case (8456, 4360, 8704, 4608), so data left on the flash
        // by an earlier case cannot pass for this one's.
        const Bytes image = Noise(8192 * c.block, static_cast<uint32_t>(c.block + c.transfers));
        file.Write(image);
        second.counters = {};

        EXPECT_EQ(Run({"-D1", "-b", std::to_string(c.block), c.mode, "-d", path}), Outcome(0, ""));
        EXPECT_TRUE((c.block == 264 ? second.Flash() : second.Snapshot()) == image);
        // Emptied, so that the upload has to bring back the whole image.
        file.Write({});
        EXPECT_EQ(Run({"-D1", "-b", std::to_string(c.block), c.mode, "-u", path}), Outcome(0, ""));
        EXPECT_TRUE(file.Read() == image);
        EXPECT_EQ(second.counters.writes, c.transfers);
        EXPECT_EQ(second.counters.reads, c.transfers);
    }
    EXPECT_EQ(meter.counters.writes, 0u);
}

TEST_F(Console, AnImageOfTheWrongLengthNeverReachesTheMeter)
{
    const std::pair<size_t, const char*> cases[] = {
        {kImageLength - 1, "264"}, {kImageLength + 1, "264"}, {2048 * 512, "264"}, {kImageLength, "512"}, {0, "264"}};
    for (const auto& [length, block] : cases) {
        file.Write(Bytes(length));
        EXPECT_THAT(Run({"-b", block, "-d", path}), Pair(1, StartsWith("File " + path + " is not "))) << length;
    }
    EXPECT_EQ(meter.counters.writes, 0u);
}

TEST_F(Console, AFailedFileOrVolumeIsNamed)
{
    // `path` is a regular file, so nothing can be opened or created below it. On Linux, writes to
    // /dev/full fail for lack of space.
    EXPECT_EQ(Run({"-d", path + "/x"}), Outcome(1, "Can't open file " + path + "/x!\n"));
    EXPECT_EQ(Run({"-u", path + "/x"}), Outcome(1, "Can't create file " + path + "/x!\n"));
    EXPECT_EQ(Run({"-u", "/dev/full"}), Outcome(1, "Can't write file /dev/full!\n"));

    meter.reportedSize = 512;
    EXPECT_EQ(Run({"-d", path}), Outcome(1, "Can't open device E:/!\n"));
    EXPECT_EQ(Run({"-u", path}), Outcome(1, "Can't open device E:/!\n"));
    // The refused upload has not emptied the file, so the device must be opened before the file is
    // created.
    EXPECT_EQ(file.Read().size(), kImageLength);
}

TEST_F(Console, ACopyStopsAtTheFirstFailedTransfer)
{
    // The 101st write fails; that is page 100, as pages count from 0. No further write is tried.
    meter.InjectFault(Fault::Error, 101);
    EXPECT_EQ(Run({"-d", path}), Outcome(1, "Can't write page 100 of device E:/!\n"));
    EXPECT_EQ(meter.counters.writes, 101u);

    pc.screen.emplace();
    meter.InjectFault(Fault::Short, 2048);
    EXPECT_THAT(Run({"-u", path}), Pair(1, _));
    EXPECT_EQ(pc.screen->rows.at(1), "Can't read page 2047 of device E:/!");
    // The 2047 pages read before the short one stay in the file: 540,672 - 264 = 540,408 bytes.
    EXPECT_EQ(file.Read().size(), kImageLength - 264);
}

TEST_F(Console, VerboseTellsTheWholeStory)
{
    // Each of the 2048 writes takes 2 ms, 4096 ms in all, shown as 4 s. The speed uses the whole
    // seconds: 540,672 / 4 gives 135.2 kBps. During the upload the clock stands still, and its 0 s
    // is counted as 1, which gives 540.7.
    meter.ObserveWrites([&](size_t, std::span<const uint8_t>) { pc.clockMilliseconds += 2; });
    EXPECT_EQ(Run({"-v", "-d", path}),
              Outcome(0, "Download dataflash file `" + path + "'\nvn KYMRA\npn METER\nr  1.00\nsn A1234\nd  E\nFile " +
                             path + " to device E:/\nDevice geometry 2048 264 1\n\nDone in time 4 s, at 135.2 kBps\n"));
    EXPECT_THAT(Run({"-v", "-u", path}),
                Pair(0, EndsWith("Device E:/ to file " + path +
                                 "\nDevice geometry 2048 264 1\n\nDone in time 0 s, at 540.7 kBps\n")));
}

TEST_F(Console, DrawsTheBarOnAConsole)
{
    pc.screen.emplace();
    ASSERT_EQ(Run({"-u", path}).first, 0);
    EXPECT_THAT(pc.screen->rows, testing::ElementsAre("[...........................100%............................]"));
    // The cursor has left the row of the bar, so later output does not overwrite it.
    EXPECT_EQ(pc.screen->cursor.row, 1);
    EXPECT_EQ(pc.screen->cursor.column, 0);
}

} // namespace
