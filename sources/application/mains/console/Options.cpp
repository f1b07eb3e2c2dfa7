#include "sources/application/mains/console/Options.h"

#include "support/ConsolePrint.h"

#include <getopt.h>

#include <charconv>
#include <cstring>

namespace KDS {
namespace {

using EarlyEnd = std::optional<ExitStatus>;

constexpr int kBrief = 0x100; // It has no short form.

constexpr char kShortOptions[] = "vphtd:u:D:b:V";
constexpr option kLongOptions[] = {
    {"verbose", no_argument, nullptr, 'v'},      {"brief", no_argument, nullptr, kBrief},
    {"page", no_argument, nullptr, 'p'},         {"help", no_argument, nullptr, 'h'},
    {"test", no_argument, nullptr, 't'},         {"download", required_argument, nullptr, 'd'},
    {"upload", required_argument, nullptr, 'u'}, {"disk", required_argument, nullptr, 'D'},
    {"block", required_argument, nullptr, 'b'},  {},
};

constexpr char kHelp[] = "KymraDiskServices help\n"
                         "Available options:\n"
                         "  [D] disk\t - device disk number [0, 1, ...], default 0\n"
                         "  [b] block\t - image file block size [264, 512], default 264\n"
                         "  [p] page\t - page mode, donwload/upload in pages (n * block), default false\n"
                         "  [v] verbose\t - print some additional informations, default false\n"
                         "  [d] download\t - download disk image file to device\n"
                         "  [u] upload\t - upload device disk to file\n"
                         "  [h] help\t - display this message";

// Digits and nothing else: a slip of the finger must not choose disk 0.
std::optional<uint32_t> ParseNumber(const char* text)
{
    const char* end = text + std::strlen(text);
    uint32_t number = 0;
    const std::from_chars_result result = std::from_chars(text, end, number);
    if (result.ec != std::errc{} || result.ptr != end)
        return std::nullopt;
    return number;
}

void ChooseDisk(const char* argument, Options& options)
{
    options.disk = ParseNumber(argument);
    if (options.copy.verbose)
        ConsolePrint("Disk %s\n", argument);
}

EarlyEnd ChooseBlockSize(const char* argument, Options& options)
{
    const uint32_t size = ParseNumber(argument).value_or(0);
    if (size != 264 && size != 512)
        return EndWith(ExitStatus::Failed, "Invalid block size!\nExpected 264 or 512");
    options.copy.blockSize = static_cast<uint16_t>(size);
    if (options.copy.verbose)
        ConsolePrint("Block size %s\n", argument);
    return std::nullopt;
}

EarlyEnd ChooseDirection(Direction direction, const char* imagePath, Options& options)
{
    if (options.direction != Direction::None && options.direction != direction)
        return EndWith(ExitStatus::Failed, "Can't upload & download at same time!");
    options.direction = direction;
    options.copy.imagePath = imagePath;
    if (options.copy.verbose)
        ConsolePrint("%s dataflash file `%s'\n", direction == Direction::ToMeter ? "Download" : "Upload", imagePath);
    return std::nullopt;
}

EarlyEnd Apply(int letter, const char* argument, Options& options)
{
    switch (letter) {
    case 'v':
    case kBrief:
        options.copy.verbose = letter == 'v';
        return std::nullopt;
    case 'p':
        options.copy.pageMode = true;
        return std::nullopt;
    case 't':
        options.test = true;
        return std::nullopt;
    case 'D':
        ChooseDisk(argument, options);
        return std::nullopt;
    case 'b':
        return ChooseBlockSize(argument, options);
    case 'd':
        return ChooseDirection(Direction::ToMeter, argument, options);
    case 'u':
        return ChooseDirection(Direction::FromMeter, argument, options);
    case 'h':
        return EndWith(ExitStatus::Done, kHelp);
    case 'V': // The parser knows the letter and so says nothing about it.
        return EndWith(ExitStatus::Failed, "Unrecognised option -V!");
    default: // The parser has printed what is wrong.
        return ExitStatus::Failed;
    }
}

} // namespace

ExitStatus EndWith(ExitStatus status, const char* line)
{
    ConsolePrint("%s\n", line);
    return status;
}

EarlyEnd ReadOptions(int argc, char** argv, Options& options)
{
    optind = 0; // The parser forgets any earlier command line.
    for (int letter = 0; (letter = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
        if (const EarlyEnd end = Apply(letter, optarg, options))
            return end;
    }
    return std::nullopt;
}

} // namespace KDS
