// Years of a meter's life through the exports, with a journal of every page program: no page that holds data may
// see 10,000 programs of its erase area since its own last one.

#include "examples/simulated/FormatFlash.h"
#include "filesystem/core/CKDOS.h"
#include "filesystem/disk/IKDOSDiskFlashAT45XXXV3.h"
#include "platform/simulated/Pc.h"
#include "tests/fixtures/Noise.h"

#include <KymraDiskServices.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace {

constexpr size_t kDiskSector = 512;
constexpr size_t kFlashSector = 264;
constexpr size_t kPayload = 256;
constexpr unsigned kAgeLimit = 10000;
// Past the age limit twice over, so that an area is treated more than once.
constexpr unsigned kHotAreaPrograms = 25000;
constexpr unsigned kWritesBetweenReopens = 250;
constexpr uint32_t kArchiveFile = 4 * 1024;
// Free sectors that the archive leaves for the rest.
constexpr uint32_t kSpareSectors = 200;
constexpr uint32_t kRoomySpareSectors = 2500;
// Raw pages behind the last partition, and how many of them are written again after each write of the log.
constexpr unsigned kRawPages = 20;
constexpr unsigned kRawWritesPerWrite = 5;
// Fewer than most areas have pages, so that a refresh that started over each time would never end.
constexpr unsigned kRefreshProgramsBetweenPulls = 100;

struct Chip {
    const char* name;
    uint32_t diskSectors;
    unsigned perPage;
    unsigned pages;
    // Pages of areas 1 and 2 and of each further area.
    unsigned area1;
    unsigned area2;
    unsigned further;
};

constexpr Chip kChips[] = {
    {"264x2048", Simulated::kChip264x2048, 1, 2048, 248, 256, 512},
    {"264x4096", Simulated::kChip264x4096, 1, 4096, 248, 256, 512},
    {"528x4096", Simulated::kChip528x4096, 2, 4096, 248, 256, 256},
    {"528x8192", Simulated::kChip528x8192, 2, 8192, 504, 512, 512},
    {"1056x8192", Simulated::kChip1056x8192, 4, 8192, 248, 256, 256},
};

unsigned AreaOf(const Chip& chip, unsigned page)
{
    if (page < 8)
        return 0;
    if (page < 8 + chip.area1)
        return 1;
    if (page < 8 + chip.area1 + chip.area2)
        return 2;
    return 3 + (page - 8 - chip.area1 - chip.area2) / chip.further;
}

unsigned FirstPageOf(const Chip& chip, unsigned area)
{
    unsigned page = 0;
    while (AreaOf(chip, page) < area)
        ++page;
    return page;
}

// Where the partition on pages 8.. ends.
enum class End { InsideAnArea, OnAnAreasBoundary, AtTheChipsEnd };

// When the cable is pulled, with nothing closed: never; wherever the others close the meter and open it again; or
// during the workload after every so many of the programs of a refresh in place.
enum class Pull { Never, AtReopens, DuringRefreshes };

// Raw pages behind the last partition, in the area where it ends: none, written once, or also after each write.
enum class Raw { None, Behind, WithEachWrite };

struct Row {
    const Chip* chip;
    End end;
    bool badSector;
    Pull pull;
    // The archive leaves thousands of sectors free, rather than a few.
    bool roomy = false;
    Raw raw = Raw::None;
    uint16_t lastPage = 0; // In place of the end's.

    uint16_t NominalLastPage() const
    {
        if (lastPage != 0)
            return lastPage;
        switch (end) {
        case End::InsideAnArea:
            return 700;
        case End::OnAnAreasBoundary:
            return 1023;
        case End::AtTheChipsEnd:
            break;
        }
        return static_cast<uint16_t>(chip->pages - 1);
    }
};

// The age of a page is the number of programs into its area since its own last program.
class Journal {
public:
    explicit Journal(const Chip& chip) : chip_(chip), last_(chip.pages), holds_(chip.pages), programs_(33) {}

    void Program(unsigned page, bool erased)
    {
        const unsigned area = AreaOf(chip_, page);
        if (Counts(page))
            NoteAge(page);
        last_[page] = ++programs_[area];
        holds_[page] = !erased;
    }

    // Pages that hold nothing a later access needs: in area 0 those outside the ring, and one that went bad.
    void LeaveOut(unsigned page) { leftOut_.insert(page); }

    unsigned OldestAge()
    {
        for (unsigned page = 0; page < chip_.pages; ++page) {
            if (Counts(page))
                NoteAge(page);
        }
        return oldest_;
    }

    unsigned HottestArea() const
    {
        return static_cast<unsigned>(std::ranges::max_element(programs_) - programs_.begin());
    }
    unsigned ProgramsOf(unsigned area) const { return programs_[area]; }
    unsigned LastProgramOf(unsigned page) const { return last_[page]; }
    unsigned oldestPage = 0;

private:
    bool Counts(unsigned page) const
    {
        const bool inRing = page * chip_.perPage < 8;
        return holds_[page] && (page >= 8 || inRing) && !leftOut_.contains(page);
    }

    void NoteAge(unsigned page)
    {
        const unsigned age = programs_[AreaOf(chip_, page)] - last_[page];
        if (age > oldest_) {
            oldest_ = age;
            oldestPage = page;
        }
    }

    const Chip& chip_;
    std::vector<unsigned> last_;
    std::vector<bool> holds_;
    std::vector<unsigned> programs_;
    std::set<unsigned> leftOut_;
    unsigned oldest_ = 0;
};

std::string SmallFile(unsigned number)
{
    return std::string(100 + 90 * (number % 6), static_cast<char>('a' + number % 26));
}

KdsStatus Write(const std::wstring& path, const std::string& text)
{
    return kdsWriteEntry(path.c_str(), text.data(), static_cast<uint32_t>(text.size()));
}

std::string Read(const std::wstring& path, size_t size)
{
    std::string text(size, '?');
    const KdsStatus status = kdsReadEntry(path.c_str(), text.data(), 0, static_cast<uint32_t>(size));
    return status == KDS_OK ? text : "status " + std::to_string(status);
}

class Endurance : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        const Row& row = GetParam();
        plans_ = PlansFor(row);
        ASSERT_FALSE(plans_.empty()) << "no layout formats";
        drive_ = &Simulated::ResetPc().PlugMeter('E', row.chip->diskSectors);
        drive_->ObserveWrites([this](size_t offset, std::span<const uint8_t> bytes) {
            const size_t pageBytes = chip().perPage * kDiskSector;
            ASSERT_EQ(offset / pageBytes, (offset + bytes.size() - 1) / pageBytes) << "one program, one page";
            const bool erased =
                bytes.size() == pageBytes && std::ranges::all_of(bytes, [](uint8_t byte) { return byte == 0xFF; });
            const auto page = static_cast<unsigned>(offset / pageBytes);
            journal_.Program(page, erased);
            NoteKind(page, bytes, erased);
            const std::span<const uint8_t> now = drive_->Bytes().subspan(page * pageBytes, pageBytes);
            const size_t contents =
                std::hash<std::string_view>{}({reinterpret_cast<const char*>(now.data()), now.size()});
            // A refresh programs a page with its own contents right after its record in area 0.
            const unsigned area = AreaOf(chip(), page);
            const bool unchanged = std::exchange(contents_[page], contents) == contents && bytes.size() == pageBytes;
            const bool afterTheTableArea = std::exchange(lastArea_, area) == 0;
            // Each pull comes right after a refresh's program of a page, or one or two writes later: after the
            // next page's holding copy, or after its record. So every kind of write of a refresh is cut in turn.
            if (pullCountdown_ > 0 && --pullCountdown_ == 0) {
                drive_->Unplug();
                return;
            }
            if (pullDuringRefreshes_ && unchanged && afterTheTableArea && area != 0 &&
                ++refreshPrograms_ % kRefreshProgramsBetweenPulls == 0) {
                pullCountdown_ = pulls_++ % 3;
                if (pullCountdown_ == 0)
                    drive_->Unplug();
            }
        });
        for (unsigned page = 8 / chip().perPage; page < 8; ++page)
            journal_.LeaveOut(page);
        ASSERT_TRUE(FormatFlash(L"E", plans_));
        ASSERT_EQ(kdsGetMeterCount(), 1U);
        ASSERT_TRUE(kdsOpen(L"E"));
    }

    static bool Formats(const std::vector<PartitionPlan>& plans)
    {
        Simulated::ResetPc().PlugMeter('E', chip().diskSectors);
        return FormatFlash(L"E", plans);
    }

    // Some sizes do not format, among them all of more than 8191 sectors, and those where the map's second copy would
    // overlap the backup page. The nearest that do are taken, and a chip too large for one partition gets several.
    static std::vector<PartitionPlan> PlansFor(const Row& row)
    {
        if (row.end != End::AtTheChipsEnd) {
            for (auto last = row.NominalLastPage(); last > row.NominalLastPage() - 100; --last) {
                if (Formats({{'A', 8, last}}))
                    return {{'A', 8, last}};
            }
            return {};
        }
        const unsigned pages = chip().pages - 8;
        for (unsigned count = 1; count <= 4; ++count) {
            for (unsigned size = (pages + count - 1) / count + 16; size > pages / count - 16; --size) {
                std::vector<PartitionPlan> plans;
                unsigned first = 8;
                for (unsigned i = 0; i < count; ++i) {
                    const unsigned last = i + 1 == count ? chip().pages - 1 : first + size - 1;
                    plans.push_back(
                        {static_cast<char>('A' + i), static_cast<uint16_t>(first), static_cast<uint16_t>(last)});
                    first = last + 1;
                }
                if (first == chip().pages && Formats(plans))
                    return plans;
            }
        }
        return {};
    }

    std::wstring Path(const PartitionPlan& plan, const std::wstring& name) const
    {
        return std::wstring(L"E") + static_cast<wchar_t>(plan.letter) + L":" + name;
    }

    void TearDown() override
    {
        kdsClose();
        drive_->ObserveWrites(nullptr);
    }

    void Reconnect()
    {
        if (GetParam().pull != Pull::AtReopens) {
            ASSERT_TRUE(kdsClose() || !drive_->IsPlugged());
            ASSERT_NO_FATAL_FAILURE(OpenAgain());
            return;
        }
        drive_->Unplug();
        // Finds the meter gone, and writes nothing.
        kdsClose();
        drive_->Replug();
        ASSERT_EQ(kdsGetMeterCount(), 1U);
        ASSERT_TRUE(kdsOpen(L"E"));
    }

    // Plugs the cable in again where a refresh pulled it. The open may go on with the refresh and be cut off in turn.
    void OpenAgain()
    {
        for (unsigned attempt = 0; attempt < 10; ++attempt) {
            if (!drive_->IsPlugged()) {
                kdsClose();
                drive_->Replug();
                ASSERT_EQ(kdsGetMeterCount(), 1U);
            }
            if (kdsOpen(L"E"))
                return;
            ASSERT_FALSE(drive_->IsPlugged()) << "the open failed";
        }
        FAIL() << "every open was cut off";
    }

    // Written again when a refresh pulled the cable, but not for ever: a refresh that starts over each time never
    // ends, and the workload goes on without the write.
    void WriteLog(const PartitionPlan& plan, const std::string& text, bool& written)
    {
        KdsStatus status = Write(Path(plan, L"log"), text);
        for (unsigned attempt = 0; status != KDS_OK && !drive_->IsPlugged() && attempt < 10; ++attempt) {
            ASSERT_NO_FATAL_FAILURE(OpenAgain());
            status = Write(Path(plan, L"log"), text);
        }
        written = status == KDS_OK;
        if (!written) {
            ASSERT_FALSE(drive_->IsPlugged()) << "status " << status;
            ASSERT_NO_FATAL_FAILURE(OpenAgain());
        }
    }

    static const Chip& chip() { return *GetParam().chip; }
    // The control sectors and the map lie at the partition's end.
    unsigned HotArea() const { return AreaOf(chip(), plans_.back().lastPage); }

    // Files that stay, up to the hot area, so that one of its pages can go bad without a write ever touching it.
    void Archive()
    {
        const size_t sectors = (FirstPageOf(chip(), HotArea()) - plans_.back().firstPage + 3) * chip().perPage;
        archive_ = Noise(sectors * kPayload + kArchiveFile);
        uint32_t size = 0;
        uint32_t free = 0;
        for (size_t offset = 0; offset + kArchiveFile <= archive_.size(); offset += kArchiveFile) {
            ASSERT_EQ(kdsPartitionInfo(Path(plans_.back(), L"").substr(0, 2).c_str(), &size, &free), KDS_OK);
            if (free < (GetParam().roomy ? kRoomySpareSectors : kSpareSectors))
                break;
            const std::wstring path = Path(plans_.back(), L"keep" + std::to_wstring(offset / kArchiveFile));
            ASSERT_EQ(kdsWriteEntry(path.c_str(), &archive_[offset], kArchiveFile), KDS_OK) << offset;
        }
    }

    // Behind the last partition, in the area where it ends.
    void WriteRawPages(unsigned count, unsigned round)
    {
        for (unsigned i = 0; i < count; ++i) {
            const unsigned page = plans_.back().lastPage + 1 + (round * count + i) % kRawPages;
            ASSERT_EQ(AreaOf(chip(), page), HotArea());
            std::vector<uint8_t> bytes(1056, static_cast<uint8_t>(round + i));
            const KdsStatus status = kdsWriteRawPage(L"E", page, bytes.data());
            ASSERT_TRUE(status == KDS_OK || !drive_->IsPlugged()) << "status " << status;
            rawPages_[page] = bytes;
        }
    }

    // A page of the hot area that holds archive sectors only.
    void SpoilAnArchivePage()
    {
        std::set<std::string> chunks;
        for (size_t offset = 0; offset + kPayload <= archive_.size(); offset += kPayload)
            chunks.emplace(reinterpret_cast<const char*>(&archive_[offset]), kPayload);
        ASSERT_TRUE(kdsClose());
        const std::span<uint8_t> volume = drive_->Bytes();
        const auto payloadOf = [&](size_t sector) { return &volume[sector * kDiskSector + kFlashSector - kPayload]; };
        const unsigned first = FirstPageOf(chip(), HotArea());
        for (unsigned page = first; page <= plans_.back().lastPage; ++page) {
            const size_t start = size_t{page} * chip().perPage;
            bool archived = true;
            for (size_t sector = start; sector < start + chip().perPage; ++sector)
                archived = archived &&
                           chunks.contains(std::string(reinterpret_cast<const char*>(payloadOf(sector)), kPayload));
            if (archived) {
                payloadOf(start + chip().perPage - 1)[17] ^= 0x10;
                badPage_ = page;
                const size_t pageBytes = chip().perPage * kDiskSector;
                badPageBytes_.assign(volume.begin() + page * pageBytes, volume.begin() + (page + 1) * pageBytes);
                break;
            }
        }
        ASSERT_NE(badPage_, 0U) << "no page of area " << HotArea() << " holds archive sectors only";
        ASSERT_TRUE(kdsOpen(L"E"));
    }

    // What a program of area 0 is, from its first sector: a copy of the table, a record of a refresh in place, an
    // erase, or another page's bytes (a copy that a refresh holds there, or the spare of a rotation).
    enum Kind { kRingCopy, kRecord, kErase, kPageBytes, kKinds };
    void NoteKind(unsigned page, std::span<const uint8_t> bytes, bool erased)
    {
        if (AreaOf(chip(), page) != 0)
            return;
        const bool recordType = (bytes[1] & 7) == 5 && bytes[4] == 0x48 && bytes[5] == 0x50;
        ++areaZeroKinds_[erased                                 ? kErase
                         : (bytes[1] & 7) == 0 && bytes[0] == 0 ? kRingCopy
                                                                : (recordType ? kRecord : kPageBytes)];
    }
    std::array<unsigned, kKinds> areaZeroKinds_{};

    Simulated::Drive* drive_ = nullptr;
    std::vector<PartitionPlan> plans_;
    Journal journal_{chip()};
    std::vector<uint8_t> archive_;
    std::map<unsigned, std::vector<uint8_t>> rawPages_; // As last written.
    unsigned badPage_ = 0;
    std::vector<uint8_t> badPageBytes_; // As it was spoiled: its sound sectors hold data, and age like any.

    std::vector<size_t> contents_ = std::vector<size_t>(chip().pages); // A hash of each page.
    unsigned refreshPrograms_ = 0;
    unsigned pulls_ = 0;
    unsigned pullCountdown_ = 0; // Writes still to come before the pull.
    unsigned lastArea_ = 0;      // Of the program before.
    bool pullDuringRefreshes_ = false;
};

// Every partition has its files and a log that is written over and over, that of the last one most often.
TEST_P(Endurance, NoPageHoldingDataAgesPastTheLimit)
{
    for (const PartitionPlan& plan : plans_) {
        for (unsigned file = 0; file < 6; ++file)
            ASSERT_EQ(Write(Path(plan, L"f" + std::to_wstring(file)), SmallFile(file)), KDS_OK);
    }
    Archive();
    if (GetParam().badSector)
        SpoilAnArchivePage();
    if (GetParam().raw != Raw::None) {
        ASSERT_NO_FATAL_FAILURE(WriteRawPages(kRawPages, 0));
    }

    unsigned writes = 0;
    unsigned lostWrites = 0;
    std::vector<unsigned> logs(plans_.size());
    std::vector<bool> lastWritten(plans_.size(), true);
    pullDuringRefreshes_ = GetParam().pull == Pull::DuringRefreshes;
    const unsigned before = journal_.ProgramsOf(HotArea());
    for (; journal_.ProgramsOf(HotArea()) - before < kHotAreaPrograms; ++writes) {
        ASSERT_LT(writes, 40000U) << "the workload never reaches the limit";
        const size_t partition = writes % 2 == 0 ? plans_.size() - 1 : writes / 2 % plans_.size();
        bool written = false;
        ASSERT_NO_FATAL_FAILURE(WriteLog(plans_[partition], SmallFile(logs[partition]++), written)) << writes;
        lastWritten[partition] = written;
        lostWrites += written ? 0 : 1;
        if (GetParam().raw == Raw::WithEachWrite && drive_->IsPlugged()) {
            ASSERT_NO_FATAL_FAILURE(WriteRawPages(kRawWritesPerWrite, writes + 1));
        }
        if (writes % kWritesBetweenReopens == kWritesBetweenReopens - 1) {
            ASSERT_NO_FATAL_FAILURE(Reconnect());
        }
    }
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    for (size_t partition = 0; partition < plans_.size(); ++partition) {
        for (unsigned file = 0; file < 6; ++file) {
            const std::wstring path = Path(plans_[partition], L"f" + std::to_wstring(file));
            EXPECT_EQ(Read(path, SmallFile(file).size()), SmallFile(file));
        }
        if (logs[partition] > 0 && lastWritten[partition]) {
            const std::string last = SmallFile(logs[partition] - 1);
            EXPECT_EQ(Read(Path(plans_[partition], L"log"), last.size()), last);
        }
    }
    EXPECT_EQ(lostWrites, 0U) << "writes that never got through";
    for (const auto& [page, bytes] : rawPages_) {
        std::vector<uint8_t> read(1056);
        // A raw write that a pull cut off may have left its page either way.
        if (kdsReadRawPage(L"E", page, read.data()) == KDS_OK) {
            EXPECT_EQ(read, bytes) << "raw page " << page;
        } else {
            EXPECT_EQ(GetParam().pull, Pull::DuringRefreshes) << "raw page " << page;
        }
    }
    EXPECT_EQ(journal_.HottestArea(), HotArea());
    if (badPage_ != 0) {
        const size_t pageBytes = chip().perPage * kDiskSector;
        const std::span<const uint8_t> now = drive_->Bytes().subspan(badPage_ * pageBytes, pageBytes);
        EXPECT_TRUE(std::ranges::equal(now, badPageBytes_)) << "the bad page " << badPage_ << " changed";
    }

    const unsigned oldest = journal_.OldestAge();
    static constexpr const char* kPulls[] = {"", ", pulled", ", pulled during refreshes"};
    static constexpr const char* kRaws[] = {"", ", raw pages behind", ", raw writes between"};
    std::printf(
        "%s, pages 8..%u in %zu partitions%s%s%s%s: %u writes, area %u took %u programs; oldest age %u, page %u\n",
        chip().name, plans_.back().lastPage, plans_.size(), GetParam().badSector ? ", a bad sector" : "",
        GetParam().roomy ? ", thousands free" : "", kRaws[static_cast<int>(GetParam().raw)],
        kPulls[static_cast<int>(GetParam().pull)], writes, journal_.HottestArea(),
        journal_.ProgramsOf(journal_.HottestArea()), oldest, journal_.oldestPage);
    // At the limit the page may already have lost its data.
    EXPECT_LT(oldest, kAgeLimit) << "page " << journal_.oldestPage;
}

// A measurement rather than a test, run with --gtest_also_run_disabled_tests: the programs that levelling adds to the
// same work, against the floor of one program per page of an area per 10,000 programs into it.
class LevellingCost : public Endurance {};

TEST_P(LevellingCost, DISABLED_AgainstTheFloor)
{
    // Without levelling the counters start from nothing at every open, so that no area falls due. The maintenance
    // switch cannot stand in for that: an area that cannot wait is treated whatever it says.
    bool levelled = true;
    const auto forgetWear = [&] {
        if (!levelled)
            dynamic_cast<KOS::IKDOSDiskFlashAT45XXXV3&>(*KOS::CKDOS::Instance().FindDisk('E')).Wear().Load({});
    };
    // A treatment is counted whole once it has started, so a short run may end just after one or just before. A
    // longer run, asked for with KDS_LEVELLING_PROGRAMS, comes nearer to what levelling costs in the long run.
    const char* asked = std::getenv("KDS_LEVELLING_PROGRAMS");
    const unsigned hotAreaPrograms = asked != nullptr ? static_cast<unsigned>(std::atoi(asked)) : kHotAreaPrograms;
    const auto live = [&](unsigned limit) {
        forgetWear();
        for (const PartitionPlan& plan : plans_) {
            for (unsigned file = 0; file < 6; ++file)
                EXPECT_EQ(Write(Path(plan, L"f" + std::to_wstring(file)), SmallFile(file)), KDS_OK);
        }
        Archive();
        if (GetParam().badSector)
            SpoilAnArchivePage();
        if (GetParam().raw != Raw::None)
            WriteRawPages(kRawPages, 0);
        const unsigned before = journal_.ProgramsOf(HotArea());
        unsigned writes = 0;
        for (; limit != 0 ? writes < limit : journal_.ProgramsOf(HotArea()) - before < hotAreaPrograms; ++writes) {
            const size_t partition = writes % 2 == 0 ? plans_.size() - 1 : writes / 2 % plans_.size();
            EXPECT_EQ(Write(Path(plans_[partition], L"log"), SmallFile(writes)), KDS_OK);
            if (GetParam().raw == Raw::WithEachWrite)
                WriteRawPages(kRawWritesPerWrite, writes + 1);
            if (writes % kWritesBetweenReopens == kWritesBetweenReopens - 1) {
                Reconnect();
                forgetWear();
            }
        }
        Reconnect();
        return writes;
    };
    const auto programs = [&] {
        std::vector<unsigned> counts;
        for (unsigned area = 0; area <= 32; ++area)
            counts.push_back(journal_.ProgramsOf(area));
        return counts;
    };
    // From the formatted flash on.
    const std::vector<unsigned> formatted = programs();
    const std::array<unsigned, kKinds> kindsFormatted = areaZeroKinds_;
    const unsigned writes = live(0);
    std::vector<unsigned> with = programs();
    std::ranges::transform(with, formatted, with.begin(), std::minus{});
    std::array<unsigned, kKinds> kindsWith = areaZeroKinds_;
    std::ranges::transform(kindsWith, kindsFormatted, kindsWith.begin(), std::minus{});

    TearDown();
    SetUp();
    levelled = false;
    const std::vector<unsigned> start = programs();
    const std::array<unsigned, kKinds> kindsStart = areaZeroKinds_;
    live(writes);
    const std::vector<unsigned> end = programs();

    double levelling = 0;
    double floor = 0;
    for (unsigned area = 0; area <= 32; ++area) {
        const unsigned without = end[area] - start[area];
        levelling += static_cast<double>(with[area]) - without;
        unsigned pages = 0;
        for (unsigned page = 0; page < chip().pages; ++page)
            pages += AreaOf(chip(), page) == area ? 1 : 0;
        const double areaFloor = area != 0 ? static_cast<double>(pages) * without / kAgeLimit : 0;
        floor += areaFloor;
        if (with[area] != without)
            std::printf("  area %u, %u pages: %u programs with levelling, %u without, floor %.0f\n", area, pages,
                        with[area], without, areaFloor);
    }
    static constexpr const char* kKindNames[] = {"ring copies", "records", "erases", "other pages' bytes"};
    for (unsigned kind = 0; kind < kKinds; ++kind)
        std::printf("  area 0, %s: %u with levelling, %u without\n", kKindNames[kind], kindsWith[kind],
                    areaZeroKinds_[kind] - kindsStart[kind]);
    std::printf("%s, pages 8..%u in %zu partitions%s%s: %u writes, levelling %.0f programs, floor %.0f, %.2f times\n",
                chip().name, plans_.back().lastPage, plans_.size(), GetParam().badSector ? ", a bad sector" : "",
                GetParam().roomy ? ", thousands free" : (GetParam().raw != Raw::None ? ", raw pages" : ""), writes,
                levelling, floor, levelling / floor);
}

std::vector<Row> Rows()
{
    std::vector<Row> rows;
    for (const Chip& chip : kChips) {
        for (const End end : {End::InsideAnArea, End::OnAnAreasBoundary, End::AtTheChipsEnd}) {
            for (const bool bad : {false, true}) {
                for (const Pull pull : {Pull::Never, Pull::AtReopens})
                    rows.push_back({&chip, end, bad, pull});
                // Only where the hot area is refreshed in place: it holds erased pages or a bad one.
                if (end == End::InsideAnArea || bad)
                    rows.push_back({&chip, end, bad, Pull::DuringRefreshes});
            }
        }
        // Thousands of sectors free, where a partition has that many.
        for (const Pull pull : {Pull::Never, Pull::AtReopens}) {
            rows.push_back({&chip, End::AtTheChipsEnd, false, pull, true});
            if (chip.perPage == 4)
                rows.push_back({&chip, End::OnAnAreasBoundary, false, pull, true});
        }
    }
    // Raw pages only move on the largest chip.
    for (const Raw raw : {Raw::Behind, Raw::WithEachWrite}) {
        for (const Pull pull : {Pull::Never, Pull::AtReopens, Pull::DuringRefreshes})
            rows.push_back({&kChips[4], End::InsideAnArea, false, pull, false, raw, 1400});
    }
    return rows;
}

std::string RowName(const testing::TestParamInfo<Row>& info)
{
    static constexpr const char* kEnds[] = {"EndsInsideAnArea", "EndsOnABoundary", "FillsTheChip"};
    static constexpr const char* kPulls[] = {"", "CablePulled", "CablePulledDuringRefreshes"};
    static constexpr const char* kRaws[] = {"", "WithRawPagesBehind", "WithRawWritesBetween"};
    const Row& row = info.param;
    std::string name = std::string("Chip") + row.chip->name + kEnds[static_cast<int>(row.end)] +
                       (row.lastPage != 0 ? "At" + std::to_string(row.lastPage) : "") +
                       (row.badSector ? "WithABadSector" : "") + (row.roomy ? "WithThousandsFree" : "") +
                       kRaws[static_cast<int>(row.raw)] + kPulls[static_cast<int>(row.pull)];
    std::ranges::replace(name, 'x', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(ChipsLayoutsAndBadSectors, Endurance, testing::ValuesIn(Rows()), RowName);

// Measured without pulls.
std::vector<Row> RowsWithoutPulls()
{
    std::vector<Row> rows = Rows();
    std::erase_if(rows, [](const Row& row) { return row.pull != Pull::Never; });
    return rows;
}

INSTANTIATE_TEST_SUITE_P(ChipsLayoutsAndBadSectors, LevellingCost, testing::ValuesIn(RowsWithoutPulls()), RowName);

} // namespace
