// What the exports cost on a simulated meter, printed as the tables of docs/benchmark.md. A missed goal is marked and
// is no failure; a call that fails or data that come back wrong end the run.

#include "Src/Functions/Crc16.h"
#include "bench/HeapMeter.h"
#include "examples/simulated/FormatFlash.h"
#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/disk/IKDOSDiskFlashAT45XXXV3.h"
#include "filesystem/disk/SectorPages.h"
#include "platform/simulated/Pc.h"
#include "sources/application/mains/exporter.h"
#include "tests/fixtures/Noise.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace {

using KOS::Status;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kFileSize = 256 * kKiB;
constexpr unsigned kSmallFiles = 100;
constexpr int kRounds = 40;
constexpr const wchar_t* kFile = L"EA:file";

constexpr double kTransferTolerance = 1.05;
constexpr double kReadTimeGoal = 2;
constexpr double kWriteTimeGoal = 10;
constexpr double kGrowthGoal = 2.2;
constexpr double kHeapGoalKiB = 128;

// A meter's daily use: a few files, and one that is written again and again, with the meter reconnected now and then.
constexpr unsigned kDailyFiles = 6;
constexpr unsigned kDailyWrites = 4000;
constexpr unsigned kWritesBetweenReopens = 250;
constexpr double kLevellingPer = 10000;

// A lived-in partition, and the write that a pulled cable interrupts.
constexpr unsigned kLivedInFiles = 15;
constexpr unsigned kLivedInRemovals = 4;
constexpr uint32_t kCutWriteBytes = 3000;
// A file of the lived-in partition whose first cluster goes bad, and the overwrite that then fails on it.
constexpr unsigned kDamagedFile = 4;
constexpr uint32_t kFailedOverwriteBytes = 131;

void Check(bool succeeded, const char* what)
{
    if (succeeded)
        return;
    std::fprintf(stderr, "The benchmark could not %s.\n", what);
    std::exit(EXIT_FAILURE);
}

double CpuMilliseconds(const std::function<void()>& work)
{
    const std::clock_t start = std::clock();
    work();
    return 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// The yardstick for CPU time: one pass of a plain CRC-16, a byte at a time from one table.
double CrcMilliseconds(const Bytes& data)
{
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < table.size(); ++byte) {
        unsigned bits = byte;
        for (int bit = 0; bit < 8; ++bit)
            bits = bits >> 1 ^ ((bits & 1) != 0 ? 0xA001 : 0);
        table[byte] = static_cast<uint16_t>(bits);
    }
    [[maybe_unused]] volatile unsigned result = 0; // Keeps the pass from being optimised away.
    return CpuMilliseconds([&] {
        unsigned crc = 0xFFFF;
        for (const uint8_t byte : data)
            crc = crc >> 8 ^ table[(crc ^ byte) & 0xFF];
        result = crc;
    });
}

struct Cost {
    double reads = 0;
    double writes = 0;
    double milliseconds = std::numeric_limits<double>::infinity();
    double heapKiB = 0;

    // Other programs only ever add time, so the fastest round is the truest.
    void AddRound(const Cost& round)
    {
        *this = {round.reads, round.writes, std::min(milliseconds, round.milliseconds),
                 std::max(heapKiB, round.heapKiB)};
    }
};

void Write(const wchar_t* path, const Bytes& data)
{
    Check(KDS::WriteEntry(path, data.data(), static_cast<uint32_t>(data.size())) == Status::Ok, "write a file");
}

// The largest chip with one partition. Each workload includes opening and closing the meter.
class Meter {
public:
    Meter()
    {
        Check(FormatFlash(L"E", {{'A', 8, 2047}}) && KDS::GetMeterCount() == 1, "prepare the meter");
        formatted_ = drive_.Snapshot();
    }

    // Another chip and partition, filled up to the area where the partition ends with files that stay. When
    // `spoilAPage`, the last sector of one page there that holds nothing else is spoiled: such a page keeps its area
    // from being rotated, so the whole area is refreshed in place.
    Meter(uint32_t chip, unsigned sectorsPerPage, uint16_t lastPage, bool spoilAPage)
        : drive_(Simulated::ThePc().PlugMeter('E', chip))
    {
        Check(FormatFlash(L"E", {{'A', 8, lastPage}}) && KDS::GetMeterCount() == 1, "prepare the meter");
        Check(KDS::OpenMeter(L"E", L'E'), "open the meter");
        const Bytes archive = Noise(kArchiveBytes);
        uint32_t sectors = 0;
        uint32_t free = 0;
        for (size_t offset = 0; offset + kArchiveFile <= archive.size(); offset += kArchiveFile) {
            Check(KDS::PartitionInfo(L"EA", &sectors, &free) == Status::Ok, "learn the free space");
            if (free < kArchiveLeavesFree)
                break;
            Write((L"EA:keep" + std::to_wstring(offset / kArchiveFile)).c_str(),
                  Bytes(archive.begin() + offset, archive.begin() + offset + kArchiveFile));
        }
        Check(KDS::CloseMeter(), "close the meter");
        if (spoilAPage)
            SpoilAPageOfArchive(archive, sectorsPerPage, lastPage);
        formatted_ = drive_.Snapshot();
    }

    // Writes into the ring's sectors from now on: its copies, and what the refresh of its area rewrites.
    void CountRingWrites(uint64_t& writes)
    {
        writes = 0;
        drive_.ObserveWrites([&writes](size_t offset, std::span<const uint8_t>) {
            if (offset < kRingBytes)
                ++writes;
        });
    }
    void StopCountingRingWrites() { drive_.ObserveWrites(nullptr); }

    void Empty() { drive_.Restore(formatted_); }

    Cost Run(const std::function<void()>& work)
    {
        drive_.counters = {};
        HeapMeter::Restart();
        const double milliseconds = CpuMilliseconds([&] {
            Check(KDS::OpenMeter(L"E", L'E'), "open the meter");
            work();
            Check(KDS::CloseMeter(), "close the meter");
        });
        return {static_cast<double>(drive_.counters.reads), static_cast<double>(drive_.counters.writes), milliseconds,
                static_cast<double>(HeapMeter::Peak()) / kKiB};
    }

private:
    // Eight flash sectors, one to a disk sector of the volume.
    static constexpr size_t kRingBytes = 8 * 512;
    static constexpr size_t kDiskSector = 512;
    static constexpr size_t kPayloadOffset = 8;
    static constexpr size_t kPayload = 256;
    static constexpr uint32_t kArchiveFile = 4 * kKiB;
    static constexpr uint32_t kArchiveBytes = 2 * 1024 * kKiB;
    static constexpr uint32_t kArchiveLeavesFree = 200;

    void SpoilAPageOfArchive(const Bytes& archive, unsigned perPage, uint16_t lastPage)
    {
        std::set<std::string> chunks;
        for (size_t offset = 0; offset + kPayload <= archive.size(); offset += kPayload)
            chunks.emplace(reinterpret_cast<const char*>(&archive[offset]), kPayload);
        const std::span<uint8_t> volume = drive_.Bytes();
        const auto payloadOf = [&](size_t sector) { return &volume[sector * kDiskSector + kPayloadOffset]; };
        for (unsigned page = lastPage; page + 256 > lastPage; --page) {
            bool archived = true;
            for (size_t sector = size_t{page} * perPage; sector < (page + 1) * size_t{perPage}; ++sector)
                archived = archived &&
                           chunks.contains(std::string(reinterpret_cast<const char*>(payloadOf(sector)), kPayload));
            if (archived) {
                payloadOf((page + 1) * size_t{perPage} - 1)[17] ^= 0x10;
                return;
            }
        }
        Check(false, "find a page of files that stay near the partition's end");
    }

    Simulated::Drive& drive_ = Simulated::ThePc().PlugMeter('E', Simulated::kChip1056x8192);
    Bytes formatted_;
};

std::string SmallText(unsigned number)
{
    return std::string(100 + 90 * (number % kDailyFiles), static_cast<char>('a' + number % 26));
}

void WriteText(const wchar_t* path, const std::string& text)
{
    Write(path, Bytes(text.begin(), text.end()));
}

struct DailyUse {
    // Write transfers, each a page program.
    double writes = 0;
    double ringWrites = 0;
};

// Without levelling the same work runs on counters that start from nothing at every open, so that no area falls due.
// The maintenance switch cannot stand in for that, since an area that cannot wait is treated whatever it says.
void ForgetWear()
{
    auto* disk = dynamic_cast<KOS::IKDOSDiskFlashAT45XXXV3*>(KOS::CKDOS::Instance().FindDisk('E'));
    Check(disk != nullptr, "find the disk");
    disk->Wear().Load({});
}

// The daily use from an empty partition.
DailyUse DailyUseWrites(Meter& meter, bool levelling)
{
    meter.Empty();
    uint64_t ringWrites = 0;
    meter.CountRingWrites(ringWrites);
    double writes = 0;
    for (unsigned round = 0; round < kDailyWrites / kWritesBetweenReopens; ++round) {
        writes += meter
                      .Run([round, levelling] {
                          if (!levelling)
                              ForgetWear();
                          for (unsigned file = 0; round == 0 && file < kDailyFiles; ++file)
                              WriteText((L"EA:f" + std::to_wstring(file)).c_str(), SmallText(file));
                          for (unsigned write = 0; write < kWritesBetweenReopens; ++write)
                              WriteText(L"EA:log", SmallText(round * kWritesBetweenReopens + write));
                      })
                      .writes;
    }
    meter.StopCountingRingWrites();
    return {writes, static_cast<double>(ringWrites)};
}

// What levelling costs is what the same work costs more with it than without it.
void PrintLevelling(Meter& meter, const char* layout = "")
{
    const DailyUse withLevelling = DailyUseWrites(meter, true);
    const DailyUse without = DailyUseWrites(meter, false);
    const auto per = [&](double programs) { return programs / without.writes * kLevellingPer; };
    std::printf("\n| %u writes of a small file%s | page programs | levelling, per %.0f | ring writes | per %.0f |\n"
                "|---|--:|--:|--:|--:|\n",
                kDailyWrites, layout, kLevellingPer, kLevellingPer);
    std::printf("| without levelling | %.0f | | %.0f | %.0f |\n", without.writes, without.ringWrites,
                per(without.ringWrites));
    std::printf("| with levelling | %.0f | %.0f | %.0f | %.0f |\n", withLevelling.writes,
                per(withLevelling.writes - without.writes), withLevelling.ringWrites, per(withLevelling.ringWrites));
}

// The life of one file on an empty partition.
struct FileCosts {
    explicit FileCosts(uint32_t bytes) : size(bytes), data(Noise(bytes)) {}

    void AddRound(Meter& meter)
    {
        Bytes copy(size);
        meter.Empty();
        write.AddRound(meter.Run([&] { Write(kFile, data); }));
        read.AddRound(meter.Run([&] { Check(KDS::ReadEntry(kFile, copy.data(), 0, size) == Status::Ok, "read"); }));
        Check(copy == data, "read what it wrote");
        remove.AddRound(meter.Run([] { Check(KDS::RemoveEntry(kFile) == Status::Ok, "remove a file"); }));
    }

    uint32_t size;
    Bytes data;
    Cost write;
    Cost read;
    Cost remove;
};

void WriteSmallFiles()
{
    const Bytes data = Noise(kKiB);
    for (unsigned file = 0; file < kSmallFiles; ++file)
        Write((kFile + std::to_wstring(file)).c_str(), data);
}

void ListSmallFiles()
{
    wchar_t name[KDS_NAME_WIDTH];
    uint8_t kind = 0;
    uint8_t attributes = 0;
    uint32_t size = 0;
    unsigned count = 0;
    while (KDS::GetEntry(count == 0 ? L"EA:" : L"", name, &kind, &attributes, &size) == Status::Ok)
        ++count;
    Check(count == kSmallFiles, "list the files");
}

const char* Verdict(bool met)
{
    return met ? "met" : "**missed**";
}

void PrintTransfers(Meter& meter, const FileCosts& file)
{
    const auto row = [](const char* workload, const Cost& cost, double reads, double writes) {
        std::printf("| %s | %.0f | %.0f | %.0f | %.0f | %s |\n", workload, cost.reads, reads, cost.writes, writes,
                    Verdict(cost.reads <= reads * kTransferTolerance && cost.writes <= writes * kTransferTolerance));
    };
    std::puts("| workload | reads | budget | writes | budget | at most 5% over |\n|---|--:|--:|--:|--:|---|");
    meter.Empty();
    row("open and close", meter.Run([] {}), 25, 0);
    row("write a new 256 KiB file", file.write, 2176, 2149);
    row("read it", file.read, 1070, 0);
    row("remove it", file.remove, 2144, 2097);
    row("write 100 new files of 1 KiB", meter.Run(WriteSmallFiles), 5701, 7195);
    row("list them", meter.Run(ListSmallFiles), 43, 0);
}

void PrintTimes(const FileCosts& file, double crcMilliseconds)
{
    const auto row = [&](const char* workload, const Cost& cost, double goal) {
        const double passes = cost.milliseconds / crcMilliseconds;
        std::printf("| %s | %.2f | %.2f | %.0f | %s |\n", workload, cost.milliseconds, passes, goal,
                    Verdict(passes <= goal));
    };
    std::puts("\n| 256 KiB | CPU ms | in CRC passes | at most | |\n|---|--:|--:|--:|---|");
    std::printf("| plain CRC-16 | %.2f | 1 | | |\n", crcMilliseconds);
    row("read", file.read, kReadTimeGoal);
    row("write", file.write, kWriteTimeGoal);
}

void PrintGrowth(const FileCosts& file, const FileCosts& doubled)
{
    const auto row = [](const char* workload, const Cost& before, const Cost& after) {
        const double transfers = (after.reads + after.writes) / (before.reads + before.writes);
        const double time = after.milliseconds / before.milliseconds;
        std::printf("| %s | %.2f | %.2f | %s |\n", workload, transfers, time,
                    Verdict(std::max(transfers, time) <= kGrowthGoal));
    };
    std::printf("\n| %u KiB against %u KiB | transfers | time | at most %.1f |\n|---|--:|--:|---|\n",
                doubled.size / kKiB, file.size / kKiB, kGrowthGoal);
    row("write", file.write, doubled.write);
    row("read", file.read, doubled.read);
    row("remove", file.remove, doubled.remove);
}

void PrintHeap(std::span<const FileCosts> files)
{
    std::printf("\n| write, read and remove | peak heap, KiB | at most %.0f |\n|---|--:|---|\n", kHeapGoalKiB);
    for (const FileCosts& file : files) {
        const double peak = std::max({file.write.heapKiB, file.read.heapKiB, file.remove.heapKiB});
        std::printf("| %u KiB | %.1f | %s |\n", file.size / kKiB, peak, Verdict(peak <= kHeapGoalKiB));
    }
}

uint32_t LivedInSize(unsigned file)
{
    return 97 + 613 * file % 4001;
}

// A partition that has been in use for a while: files of many sizes, a directory, and removals between them.
void LiveIn()
{
    Check(KDS::CreateEntry(L"EA:dir") == Status::Ok, "create a directory");
    for (unsigned file = 0; file < kLivedInFiles + kLivedInRemovals; ++file) {
        const std::wstring path = (file % 3 == 0 ? L"EA:dir/f" : L"EA:f") + std::to_wstring(file);
        Write(path.c_str(), Noise(LivedInSize(file), file));
    }
    for (unsigned file = 1; file <= kLivedInRemovals; ++file)
        Check(KDS::RemoveEntry((L"EA:f" + std::to_wstring(3 * file - 1)).c_str()) == Status::Ok, "remove a file");
}

// A ring copy that reached the flash: the transfers until then, and the area under rotation that it records.
struct RingSave {
    uint64_t programs = 0;
    uint64_t reads = 0;
    uint64_t sectorsRead = 0;
    uint16_t rotatingArea = 0;
};

// Each write transfer programs every page that it reaches.
class PageCounter {
public:
    PageCounter(Simulated::Drive& drive, size_t pageBytes) : drive_(drive)
    {
        // Room for the pages of any change measured here, taken now: what the heap holds while the pages are counted
        // is then the library's alone.
        pages.reserve(kRoomForPages);
        ringSaves.reserve(kRoomForRingSaves);
        drive_.ObserveWrites([this, pageBytes](size_t offset, std::span<const uint8_t> bytes) {
            programs += (offset + bytes.size() - 1) / pageBytes - offset / pageBytes + 1;
            for (size_t page = offset / pageBytes; page <= (offset + bytes.size() - 1) / pageBytes; ++page)
                pages.push_back(page);
            // A page of the ring holds other copies beside the one saved, which has the newest sequence number.
            const uint8_t* saved = nullptr;
            const auto sequence = [](const uint8_t* copy) { return static_cast<uint16_t>(copy[2] << 8 | copy[3]); };
            for (size_t sector = offset / kDiskSector;
                 sector < kRingSlots && sector * kDiskSector < offset + bytes.size(); ++sector) {
                const uint8_t* copy = &bytes[sector * kDiskSector - offset];
                if ((copy[1] & 7) == 0 &&
                    (saved == nullptr || static_cast<int16_t>(sequence(copy) - sequence(saved)) > 0))
                    saved = copy;
            }
            if (saved != nullptr && ringSaves.size() < kRoomForRingSaves)
                ringSaves.push_back({programs, drive_.counters.reads, drive_.counters.sectorsRead,
                                     static_cast<uint16_t>(saved[kRotatingArea + 1] << 8 | saved[kRotatingArea])});
        });
    }
    PageCounter(const PageCounter&) = delete;
    PageCounter& operator=(const PageCounter&) = delete;
    ~PageCounter() { drive_.ObserveWrites(nullptr); }

    // Whether the pages outgrew their room, so that counting them took from the heap.
    bool Outgrown() const { return pages.capacity() > kRoomForPages; }

    uint64_t programs = 0;
    std::vector<size_t> pages; // Each page programmed, in the order of the programs.
    std::vector<RingSave> ringSaves;

private:
    static constexpr size_t kRoomForPages = size_t{1} << 16;
    static constexpr size_t kRoomForRingSaves = 256;
    static constexpr size_t kDiskSector = 512;
    static constexpr size_t kRingSlots = 8;
    static constexpr size_t kRotatingArea = 200;

    Simulated::Drive& drive_;
};

struct CutChip {
    const char* name;
    uint32_t diskSectors;
    unsigned sectorsPerPage;
    uint16_t lastPage;
};

struct Traffic {
    uint64_t reads = 0;
    uint64_t sectorsRead = 0; // Disk sectors, one for each flash sector.
    uint64_t writes = 0;
    uint64_t programs = 0;
    std::vector<size_t> pages; // Each page programmed, in the order of the programs.
    std::vector<RingSave> ringSaves;
};

// The chips on which the opens after a cut are measured, each with one partition over most of it.
constexpr std::array kCutChips{CutChip{"264 x 2048", Simulated::kChip264x2048, 1, 2047},
                               CutChip{"528 x 4096", Simulated::kChip528x4096, 2, 4039},
                               CutChip{"1056 x 8192", Simulated::kChip1056x8192, 4, 2047}};

// A new PC with one meter, formatted with partition A over the chip's pages 8 to its last, lived in and left open.
Simulated::Drive& PlugLivedInMeter(const CutChip& chip)
{
    Simulated::Drive& drive = Simulated::ResetPc().PlugMeter('E', chip.diskSectors);
    Check(FormatFlash(L"E", {{'A', 8, chip.lastPage}}) && KDS::GetMeterCount() == 1, "prepare the meter");
    Check(KDS::OpenMeter(L"E", L'E'), "open the meter");
    LiveIn();
    return drive;
}

Traffic Measure(Simulated::Drive& drive, const CutChip& chip, const std::function<void()>& work)
{
    drive.counters = {};
    const PageCounter pages(drive, chip.sectorsPerPage * size_t{512});
    work();
    Check(!pages.Outgrown(), "count the pages programmed in the room kept for them");
    return {drive.counters.reads, drive.counters.sectorsRead, drive.counters.writes, pages.programs, pages.pages,
            pages.ringSaves};
}

// The first cluster of a file, as a bit gone bad in its payload leaves it: the checksum no longer fits.
void DamageFirstCluster(Simulated::Drive& drive, const Bytes& contents)
{
    constexpr size_t kPayloadOffset = 8;
    const std::span<uint8_t> volume = drive.Bytes();
    const auto found = std::ranges::search(volume, std::span(contents).first(256));
    Check(!found.empty(), "find a cluster of the file");
    found[0] ^= 1;
    Check((found.data() - volume.data()) % 512 == kPayloadOffset, "find the cluster at the start of a sector");
}

// The open and close after a cable pulled in the middle of a write, and the settle of a change that fails on a
// damaged file, on lived-in partitions of each chip.
void PrintRecoveries()
{
    constexpr std::array kChips{CutChip{"264 x 2048, pages 8..2047", Simulated::kChip264x2048, 1, 2047},
                                CutChip{"528 x 4096, pages 8..4039", Simulated::kChip528x4096, 2, 4039},
                                CutChip{"1056 x 8192, pages 8..2047", Simulated::kChip1056x8192, 4, 2047}};
    struct Row {
        double sectors = 0;
        uint64_t soundReads = 0;
        Traffic afterCut;
        Traffic settle;
    };
    std::array<Row, kChips.size()> rows;
    for (size_t index = 0; index < kChips.size(); ++index) {
        const CutChip& chip = kChips[index];
        Row& row = rows[index];
        row.sectors = (chip.lastPage - 7.0) * chip.sectorsPerPage;
        Simulated::Drive& drive = PlugLivedInMeter(chip);
        Check(KDS::CloseMeter(), "close the meter");
        const std::vector<uint8_t> livedIn = drive.Snapshot();
        row.soundReads = Measure(drive, chip, [] {
                             Check(KDS::OpenMeter(L"E", L'E') && KDS::CloseMeter(), "open and close the meter");
                         }).reads;

        const Bytes data = Noise(kCutWriteBytes);
        Check(KDS::OpenMeter(L"E", L'E'), "open the meter");
        const uint64_t writes = Measure(drive, chip, [&] { Write(L"EA:f1", data); }).writes;
        Check(KDS::CloseMeter(), "close the meter");
        drive.Restore(livedIn);
        Check(KDS::OpenMeter(L"E", L'E'), "open the meter");
        drive.InjectFault(Simulated::Fault::Unplug, writes / 2, Simulated::Transfers::Writes);
        Check(KDS::WriteEntry(L"EA:f1", data.data(), kCutWriteBytes) == Status::DeviceLost, "pull the cable");
        drive.ClearFaults();
        drive.Replug();
        Check(KDS::GetMeterCount() == 1, "find the meter again");
        row.afterCut = Measure(drive, chip, [] {
            Check(KDS::OpenMeter(L"E", L'E') && KDS::CloseMeter(), "open and close after the cut");
        });

        drive.Restore(livedIn);
        DamageFirstCluster(drive, Noise(LivedInSize(kDamagedFile), kDamagedFile));
        Check(KDS::OpenMeter(L"E", L'E'), "open the meter");
        const Bytes overwrite = Noise(kFailedOverwriteBytes, 9);
        row.settle = Measure(drive, chip, [&] {
            Check(KDS::WriteEntry(L"EA:f4", overwrite.data(), kFailedOverwriteBytes) == Status::ChecksumMismatch,
                  "fail to overwrite a damaged file");
        });
        Check(KDS::CloseMeter(), "close the meter");
    }

    const auto cell = [](uint64_t number) { return static_cast<unsigned long long>(number); };
    std::puts("\n| open and close | partition sectors | sound: reads | after a cut: reads | per sector | writes "
              "| page programs |\n|---|--:|--:|--:|--:|--:|--:|");
    for (size_t index = 0; index < kChips.size(); ++index) {
        const Row& row = rows[index];
        std::printf("| %s | %.0f | %llu | %llu | %.2f | %llu | %llu |\n", kChips[index].name, row.sectors,
                    cell(row.soundReads), cell(row.afterCut.reads),
                    static_cast<double>(row.afterCut.reads) / row.sectors, cell(row.afterCut.writes),
                    cell(row.afterCut.programs));
    }
    std::printf("\n| a %u-byte overwrite of a damaged file, failed and settled | reads | writes | page programs |\n"
                "|---|--:|--:|--:|\n",
                kFailedOverwriteBytes);
    for (size_t index = 0; index < kChips.size(); ++index) {
        const Traffic& settle = rows[index].settle;
        std::printf("| %s | %llu | %llu | %llu |\n", kChips[index].name, cell(settle.reads), cell(settle.writes),
                    cell(settle.programs));
    }
}

// Which disk sectors of the volume belong to the backup page of the partition: its bytes are a scratch copy.
struct PartitionPages {
    unsigned sectorsPerPage = 1;
    uint16_t firstPage = 0;
    uint16_t lastPage = 0;
    uint16_t backupPage = 0;

    static PartitionPages OfOpenMeter(const CutChip& chip)
    {
        auto* disk = dynamic_cast<KOS::IKDOSDiskFlashAT45XXXV3*>(KOS::CKDOS::Instance().FindDisk('E'));
        Check(disk != nullptr && disk->Partitions().size() == 1, "find the partition");
        const uint16_t backup = disk->Partitions().front()->Descriptor().backupPage;
        return {chip.sectorsPerPage, 8, chip.lastPage,
                disk->MapRotatedPage(backup, KOS::AreaOfPage(*disk->Storage(), backup))};
    }

    // The pages with a free sector of `after` whose bytes differ from `before`, outside the backup page: what a
    // rebuild of the free list in ascending order has to program at the least, whatever the change did.
    unsigned PagesOfChangedFreeSectors(const Bytes& before, const Bytes& after) const
    {
        constexpr size_t kDiskSector = 512;
        constexpr size_t kFlashSector = 264;
        constexpr uint8_t kFreeType = 3;
        unsigned pages = 0;
        for (unsigned page = firstPage; page <= lastPage; ++page) {
            bool changed = false;
            for (size_t sector = size_t{page} * sectorsPerPage; sector < (page + 1U) * size_t{sectorsPerPage};
                 ++sector) {
                const size_t at = sector * kDiskSector;
                changed = changed || (page != backupPage && (after[at + 1] & 7) == kFreeType &&
                                      !std::equal(&after[at], &after[at] + kFlashSector, &before[at]));
            }
            pages += changed ? 1 : 0;
        }
        return pages;
    }

    // What the programs of an open after a cut do beside undoing or finishing the change's copies, counted page by
    // page with the backup saved just before: a page where a sector of a list (directory, index or data) at the cut
    // is obsolete after it finishes the release of a removed file that the change left to do, as the change would
    // have had the cable stayed; a page where a sector that was obsolete already gets another link to the next one
    // on its chain chains it anew.
    struct ProgramsApart {
        uint64_t release = 0;
        uint64_t relink = 0;
    };
    ProgramsApart ProgramsCountedApart(const Bytes& atCut, const Bytes& after,
                                       const std::vector<size_t>& programmed) const
    {
        constexpr size_t kDiskSector = 512;
        constexpr uint8_t kObsoleteType = 6;
        const auto type = [](const Bytes& volume, size_t sector) { return volume[sector * kDiskSector + 1] & 7; };
        const auto obsoleteLink = [&](const Bytes& volume, size_t sector) -> std::optional<unsigned> {
            const size_t at = sector * kDiskSector;
            if (type(volume, sector) != kObsoleteType)
                return std::nullopt;
            return (volume[at + 1] >> 3) << 8 | volume[at];
        };
        const auto isListSector = [&](const Bytes& volume, size_t sector) {
            const int is = type(volume, sector);
            return is == 1 || is == 2 || is == 4;
        };
        const auto sectorsOf = [&](size_t page, const auto& test) {
            if (page < firstPage || page > lastPage || page == backupPage)
                return false;
            for (size_t sector = page * sectorsPerPage; sector < (page + 1) * sectorsPerPage; ++sector) {
                if (test(sector))
                    return true;
            }
            return false;
        };
        const auto released = [&](size_t sector) {
            return isListSector(atCut, sector) && type(after, sector) == kObsoleteType;
        };
        const auto relinked = [&](size_t sector) {
            const std::optional<unsigned> was = obsoleteLink(atCut, sector);
            const std::optional<unsigned> is = obsoleteLink(after, sector);
            return was && is && *was != *is;
        };
        ProgramsApart apart;
        for (size_t program = 0; program < programmed.size(); ++program) {
            const size_t page = programmed[program];
            const uint64_t programs = program > 0 && programmed[program - 1] == backupPage ? 2 : 1;
            if (sectorsOf(page, released))
                apart.release += programs;
            else if (sectorsOf(page, relinked))
                apart.relink += programs;
        }
        return apart;
    }
};

// The ring copies in sectors 0..7.
struct Ring {
    static constexpr size_t kDiskSector = 512;
    static constexpr size_t kFlashSector = 264;
    static constexpr unsigned kSlots = 8;
    static constexpr size_t kRotatingArea = 200;

    // The area under rotation that the copy with the newest sequence number records, in wrap-around order and the
    // lowest slot among equals, of the copies that verify.
    static uint16_t RotatingArea(const Bytes& volume)
    {
        std::optional<size_t> newest;
        const auto sequence = [&](size_t slot) {
            return static_cast<uint16_t>(volume[slot * kDiskSector + 2] << 8 | volume[slot * kDiskSector + 3]);
        };
        for (size_t slot = 0; slot < kSlots; ++slot) {
            const uint8_t* copy = &volume[slot * kDiskSector];
            if (Verifies(copy) && (copy[1] & 7) == 0 &&
                (!newest || static_cast<int16_t>(sequence(slot) - sequence(*newest)) > 0))
                newest = slot;
        }
        Check(newest.has_value(), "find the newest ring copy");
        const uint8_t* copy = &volume[*newest * kDiskSector];
        return static_cast<uint16_t>(copy[kRotatingArea + 1] << 8 | copy[kRotatingArea]);
    }

private:
    // CRC-16/MODBUS over the payload, which a sector carries low byte first in header bytes 6 and 7; the function
    // gives it with its two bytes exchanged.
    static bool Verifies(const uint8_t* sector)
    {
        const uint16_t crc = Crc16Modbus(sector + 8, kFlashSector - 8, kModbusInitial);
        return sector[6] == crc >> 8 && sector[7] == (crc & 0xFF);
    }
};

// A change that a pulled cable interrupts on a lived-in partition, and what the next open and close cost.
struct CutChange {
    std::string name;
    std::function<Status()> prepare; // Runs before, and is not measured.
    std::function<Status()> change;
    // The write that the cable is pulled before, from the writes of the whole change; 0 when there are not as many.
    std::function<uint64_t(uint64_t writes)> cutAt;
};

// What became of a change to be cut: the open after the cut was measured, or why not.
enum class CutOutcome { Measured, FewerWrites, NoRoom };

// One open and close of a meter left by a cut.
struct OpenAfterCut {
    Traffic traffic;
    PartitionPages::ProgramsApart apart; // Of the programs, see `ProgramsCountedApart`.
    double heapKiB = 0;                  // The most that the open and close held at once.
};

struct CutOpen {
    CutOutcome outcome = CutOutcome::Measured;
    uint64_t changeWrites = 0; // Of the whole change.
    uint64_t cutAt = 0;
    uint64_t changePrograms = 0; // What the change made before the cut.
    unsigned rebuildPages = 0;
    OpenAfterCut open;
    // Where the change was cut during the rotation of an area, which the load of the disk completes before the mount:
    // what the open took until the ring recorded the rotation closed.
    std::optional<RingSave> rotation;

    // What the recovery of the file system took, the rotation's completion aside.
    uint64_t RecoveryPrograms() const { return open.traffic.programs - (rotation ? rotation->programs : 0); }
    uint64_t RecoverySectorsRead() const { return open.traffic.sectorsRead - (rotation ? rotation->sectorsRead : 0); }
};

// The open after the cut of a change made on the partition `start`, unless the partition has no room for the change
// or the change has fewer writes than the cut needs.
CutOpen MeasureCutOpen(Simulated::Drive& drive, const CutChip& chip, const Bytes& start, const CutChange& cut)
{
    CutOpen measured;
    const auto noRoom = [](Status status, const char* what) {
        Check(status == Status::Ok || status == Status::NoSpace, what);
        return status == Status::NoSpace;
    };
    drive.Restore(start);
    Check(KDS::OpenMeter(L"E", L'E'), "open the meter");
    const bool noRoomToPrepare = noRoom(cut.prepare(), "prepare the change");
    const PartitionPages pages = PartitionPages::OfOpenMeter(chip);
    Check(KDS::CloseMeter(), "close the meter");
    const Bytes before = drive.Snapshot();
    if (noRoomToPrepare) {
        measured.outcome = CutOutcome::NoRoom;
        return measured;
    }

    Check(KDS::OpenMeter(L"E", L'E'), "open the meter");
    bool noRoomToChange = false;
    measured.changeWrites =
        Measure(drive, chip, [&] { noRoomToChange = noRoom(cut.change(), "make the change"); }).writes;
    Check(KDS::CloseMeter(), "close the meter");
    measured.cutAt = cut.cutAt(measured.changeWrites);
    if (noRoomToChange) {
        measured.outcome = CutOutcome::NoRoom;
        return measured;
    }
    if (measured.cutAt == 0 || measured.cutAt > measured.changeWrites) {
        measured.outcome = CutOutcome::FewerWrites;
        return measured;
    }

    drive.Restore(before);
    Check(KDS::OpenMeter(L"E", L'E'), "open the meter");
    drive.InjectFault(Simulated::Fault::Unplug, measured.cutAt, Simulated::Transfers::Writes);
    measured.changePrograms =
        Measure(drive, chip, [&] { Check(cut.change() == Status::DeviceLost, "pull the cable"); }).programs;
    // The meter is gone; an open on top of it may fail.
    std::ignore = KDS::CloseMeter();
    drive.ClearFaults();
    drive.Replug();
    Check(KDS::GetMeterCount() == 1, "find the meter again");
    const Bytes atCut = drive.Snapshot();
    const auto openAndClose = [&](const Bytes& from) {
        drive.Restore(from);
        OpenAfterCut run;
        run.traffic = Measure(drive, chip, [&run] {
            HeapMeter::Restart();
            Check(KDS::OpenMeter(L"E", L'E') && KDS::CloseMeter(), "open and close after the cut");
            run.heapKiB = static_cast<double>(HeapMeter::Peak()) / kKiB;
        });
        run.apart = pages.ProgramsCountedApart(atCut, drive.Snapshot(), run.traffic.pages);
        return run;
    };
    measured.open = openAndClose(atCut);
    measured.rebuildPages = pages.PagesOfChangedFreeSectors(before, drive.Snapshot());
    if (Ring::RotatingArea(atCut) != KOS::kNoArea) {
        const auto closed = std::ranges::find(measured.open.traffic.ringSaves, KOS::kNoArea, &RingSave::rotatingArea);
        Check(closed != measured.open.traffic.ringSaves.end(), "find where the load closed the rotation");
        measured.rotation = *closed;
    }
    return measured;
}

// What the open after a cut may cost: the programs that undo what the change made, one for each page that the
// ascending free list changes (two with a backup), and a few for the map and the control sectors.
uint64_t CutOpenGoal(const CutChip& chip, const CutOpen& cut)
{
    constexpr uint64_t kFewMore = 30;
    return cut.changePrograms + cut.rebuildPages * uint64_t{chip.sectorsPerPage > 1 ? 2U : 1U} + kFewMore;
}

// Whether the open after a cut kept to its goal. Counted apart are the programs that finish the release of a removed
// file, which the change would have made had the cable stayed, and those that chain obsolete sectors anew, as the
// pages of the ascending free list are in the goal: what they cost is set by the chains that the change left. So is
// the completion of a rotation that the change began, which the load of the disk makes before any mount.
bool ProgramsWithinGoal(const CutChip& chip, const CutOpen& cut)
{
    return cut.RecoveryPrograms() - cut.open.apart.release - cut.open.apart.relink <= CutOpenGoal(chip, cut);
}

constexpr uint32_t kLargeWrite = 200000;
// The large write where a partition has no room for it.
constexpr uint32_t kFittingWrite = 30000;
constexpr uint32_t kRemovedFile = 24577;
// The files that fill a lived-in partition up.
constexpr uint32_t kFillingFile = 20000;

Status WriteNoise(const wchar_t* path, uint32_t size, uint32_t seed)
{
    const Bytes data = Noise(size, seed);
    return KDS::WriteEntry(path, data.data(), size);
}

// The open lived-in partition nearly full: files of 20,000 bytes written until one finds no room, and then the last
// two of them removed, so that a change has room. The write that found no room leaves its file, empty: the export
// creates a file before it writes it.
void FillUp()
{
    const auto path = [](unsigned file) { return L"EA:full" + std::to_wstring(file); };
    unsigned files = 0;
    for (Status status = Status::Ok; status == Status::Ok; files += status == Status::Ok ? 1 : 0) {
        status = WriteNoise(path(files).c_str(), kFillingFile, 100 + files);
        Check(status == Status::Ok || status == Status::NoSpace, "fill the partition");
    }
    Check(files >= 2, "fill the partition with more than two files");
    for (unsigned file = files - 2; file < files; ++file)
        Check(KDS::RemoveEntry(path(file).c_str()) == Status::Ok, "remove a file of the full partition");
}

// The size of the large write that the changes cut: 200,000 bytes where they fit on the partition `start`.
uint32_t LargeWriteThatFits(Simulated::Drive& drive, const Bytes& start)
{
    drive.Restore(start);
    Check(KDS::OpenMeter(L"E", L'E'), "open the meter");
    const Status status = WriteNoise(L"EA:large", kLargeWrite, 20);
    Check(status == Status::Ok || status == Status::NoSpace, "try the large write");
    Check(KDS::CloseMeter(), "close the meter");
    drive.Restore(start);
    return status == Status::Ok ? kLargeWrite : kFittingWrite;
}

// The changes that a pulled cable interrupts, with a large write of `largeWrite` bytes.
std::array<CutChange, 4> CutChanges(uint32_t largeWrite)
{
    const auto halfway = [](uint64_t writes) { return writes / 2; };
    const auto at = [](uint64_t write) { return [write](uint64_t) { return write; }; };
    const auto write = [largeWrite] { return WriteNoise(L"EA:large", largeWrite, 20); };
    static_assert(kLargeWrite == 200000 && kFittingWrite == 30000, "the names of the large write give its size");
    const std::string large =
        largeWrite == kLargeWrite ? "a 200,000-byte write" : "a 30,000-byte write, as 200,000 bytes find no room";
    const auto none = [] { return Status::Ok; };
    return {
        CutChange{"a rename, cut at the middle write", none, [] { return KDS::RenameEntry(L"EA:f1", L"g1"); }, halfway},
        CutChange{large + ", cut at its 100th write", none, write, at(100)},
        CutChange{"the same, cut at its 1,024th write", none, write, at(1024)},
        CutChange{"the removal of a 24,577-byte file, cut at the middle write",
                  [] { return WriteNoise(L"EA:removed", kRemovedFile, 21); },
                  [] { return KDS::RemoveEntry(L"EA:removed"); }, halfway},
    };
}

// The opens after a pulled cable, each change on the lived-in partition of each chip, after `fill` ran on it.
void PrintCutOpenTable(const char* title, const std::function<void()>& fill)
{
    constexpr double kReadsASector = 1.1;
    struct Row {
        std::string name;
        CutOpen cut;
    };
    constexpr size_t kChanges = std::tuple_size_v<decltype(CutChanges(0))>;
    std::array<std::array<Row, kCutChips.size()>, kChanges> rows;
    for (size_t chip = 0; chip < kCutChips.size(); ++chip) {
        Simulated::Drive& drive = PlugLivedInMeter(kCutChips[chip]);
        fill();
        Check(KDS::CloseMeter(), "close the meter");
        const Bytes start = drive.Snapshot();
        const std::array changes = CutChanges(LargeWriteThatFits(drive, start));
        for (size_t change = 0; change < kChanges; ++change)
            rows[change][chip] = {changes[change].name, MeasureCutOpen(drive, kCutChips[chip], start, changes[change])};
    }

    std::printf(
        "\n| %s | chip | writes of the change | cut before | programs before the cut "
        "| reads | sectors read, per sector | page programs | of the programs, counted apart: finishing the "
        "release that the change left | chaining obsolete sectors anew | goal for the other programs | peak "
        "heap, KiB | of the open, completing the rotation of an area that the change began: sectors read a sector / "
        "programs "
        "| programs, less those counted apart | reads |\n"
        "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|---|---|\n",
        title);
    const auto cell = [](uint64_t number) { return static_cast<unsigned long long>(number); };
    for (const auto& change : rows) {
        for (size_t index = 0; index < kCutChips.size(); ++index) {
            const CutChip& chip = kCutChips[index];
            const Row& row = change[index];
            const CutOpen& cut = row.cut;
            if (cut.outcome != CutOutcome::Measured) {
                std::printf("| %s | %s | %s | | | | | | | | | | | | |\n", row.name.c_str(), chip.name,
                            cut.outcome == CutOutcome::NoRoom ? "no room" : "fewer writes");
                continue;
            }
            const double sectors = (chip.lastPage - 7.0) * chip.sectorsPerPage;
            const auto perSector = [sectors](const OpenAfterCut& open) {
                return static_cast<double>(open.traffic.sectorsRead) / sectors;
            };
            const double recoveryRead = static_cast<double>(cut.RecoverySectorsRead()) / sectors;
            std::string rotation;
            if (cut.rotation) {
                std::array<char, 64> text{};
                std::snprintf(text.data(), text.size(), "%.2f / %llu",
                              static_cast<double>(cut.rotation->sectorsRead) / sectors, cell(cut.rotation->programs));
                rotation = text.data();
            }
            std::printf("| %s | %s | %llu | %llu | %llu | %llu | %.2f | %llu | %llu | %llu | %llu | %.1f | %s | %s | "
                        "%s |\n",
                        row.name.c_str(), chip.name, cell(cut.changeWrites), cell(cut.cutAt), cell(cut.changePrograms),
                        cell(cut.open.traffic.reads), perSector(cut.open), cell(cut.open.traffic.programs),
                        cell(cut.open.apart.release), cell(cut.open.apart.relink), cell(CutOpenGoal(chip, cut)),
                        cut.open.heapKiB, rotation.c_str(), Verdict(ProgramsWithinGoal(chip, cut)),
                        Verdict(recoveryRead <= kReadsASector));
        }
    }
}

// The opens after a pulled cable on the lived-in partitions, and on them nearly full, and a write of 64 KiB.
void PrintCutOpens()
{
    PrintCutOpenTable("open and close after a cut", [] {});
    PrintCutOpenTable("open and close after a cut on a nearly full partition", FillUp);

    // One sector a page: a write that replaces a page has nothing of it to keep.
    const CutChip& chip = kCutChips[0];
    Simulated::Drive& drive = PlugLivedInMeter(chip);
    const Bytes data = Noise(64 * kKiB, 22);
    const Traffic write = Measure(drive, chip, [&] { Write(L"EA:new", data); });
    Check(KDS::CloseMeter(), "close the meter");
    std::printf("\n| writing 64 KiB, %s, pages 8..%u | reads | writes | reads a write | at most 1.1 |\n"
                "|---|--:|--:|--:|---|\n",
                chip.name, chip.lastPage);
    const double perWrite = static_cast<double>(write.reads) / static_cast<double>(write.writes);
    std::printf("| a new file on the lived-in partition | %llu | %llu | %.2f | %s |\n",
                static_cast<unsigned long long>(write.reads), static_cast<unsigned long long>(write.writes), perWrite,
                Verdict(perWrite <= 1.1));
}

// Cuts spread over every write of each change, on each chip: how the open after a cut costs, from case to case.
void PrintCutSweep()
{
    constexpr unsigned kCutsAChange = 40;
    struct SweptChange {
        const char* name;
        std::function<Status()> prepare;
        std::function<Status()> change;
    };
    const auto none = [] { return Status::Ok; };
    const std::array changes{
        SweptChange{"a rename", none, [] { return KDS::RenameEntry(L"EA:f1", L"g1"); }},
        SweptChange{"a 3,000-byte write over a file", none, [] { return WriteNoise(L"EA:f4", 3000, 23); }},
        SweptChange{"a 200,000-byte write", none, [] { return WriteNoise(L"EA:large", kLargeWrite, 20); }},
        SweptChange{"the removal of a 24,577-byte file", [] { return WriteNoise(L"EA:removed", kRemovedFile, 21); },
                    [] { return KDS::RemoveEntry(L"EA:removed"); }},
    };
    std::printf("\n| %u cuts spread over the writes of | chip | page programs: median | most "
                "| over the goal, the release that the change left and chaining obsolete sectors anew counted apart "
                "| sectors read, per sector: most | peak "
                "heap, KiB: most |\n|---|---|--:|--:|--:|--:|--:|\n",
                kCutsAChange);
    for (const SweptChange& change : changes) {
        for (const CutChip& chip : kCutChips) {
            Simulated::Drive& drive = PlugLivedInMeter(chip);
            Check(KDS::CloseMeter(), "close the meter");
            const Bytes livedIn = drive.Snapshot();
            const double sectors = (chip.lastPage - 7.0) * chip.sectorsPerPage;
            std::vector<uint64_t> programs;
            unsigned overGoal = 0;
            double mostRead = 0;
            double mostHeapKiB = 0;
            for (unsigned cut = 1; cut <= kCutsAChange; ++cut) {
                const CutChange at{"", change.prepare, change.change, [cut](uint64_t writes) {
                                       return std::max<uint64_t>(1, writes * cut / (kCutsAChange + 1));
                                   }};
                const CutOpen open = MeasureCutOpen(drive, chip, livedIn, at);
                Check(open.outcome == CutOutcome::Measured, "cut the change");
                programs.push_back(open.open.traffic.programs);
                overGoal += ProgramsWithinGoal(chip, open) ? 0 : 1;
                mostRead = std::max(mostRead, static_cast<double>(open.RecoverySectorsRead()) / sectors);
                mostHeapKiB = std::max(mostHeapKiB, open.open.heapKiB);
            }
            std::ranges::sort(programs);
            std::printf("| %s | %s | %llu | %llu | %u | %.2f | %.1f |\n", change.name, chip.name,
                        static_cast<unsigned long long>(programs[programs.size() / 2]),
                        static_cast<unsigned long long>(programs.back()), overGoal, mostRead, mostHeapKiB);
        }
    }
}

} // namespace

int main()
{
    Meter meter;
    std::array files{FileCosts(kKiB), FileCosts(kFileSize), FileCosts(2 * kFileSize)};
    const FileCosts& file = files[1];
    const FileCosts& doubled = files[2];

    // Taking turns, so that a busy spell of the machine falls on all of them alike.
    Cost crc;
    for (int round = 0; round < kRounds; ++round) {
        crc.AddRound({.milliseconds = CrcMilliseconds(file.data)});
        for (FileCosts& each : files)
            each.AddRound(meter);
    }

    PrintTransfers(meter, file);
    PrintTimes(file, crc.milliseconds);
    PrintGrowth(file, doubled);
    PrintHeap(files);
    PrintLevelling(meter);

    // The costliest layout of the endurance sweep: one bad page keeps the area where the partition ends from being
    // rotated, so each of its treatments is a refresh in place of every page.
    Simulated::ResetPc();
    Meter badPage(Simulated::kChip528x8192, 2, 1023, true);
    PrintLevelling(badPage, ", 528 x 8192, pages 8..1023, a bad page where they end");
    PrintRecoveries();
    PrintCutOpens();
    PrintCutSweep();
}
