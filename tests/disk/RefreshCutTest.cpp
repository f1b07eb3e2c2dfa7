// A cut at any write of a refresh in place, through the exports: every file as it was, and the checker content.

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/core/IKFileSystem.h"
#include "filesystem/core/IKPartitionChecker.h"
#include "filesystem/disk/IKDOSDiskFlashAT45XXXV3.h"
#include "filesystem/format/PartitionSector.h"
#include "filesystem/format/Sequence.h"
#include "tests/disk/MeterModel.h"
#include "tests/exports/Host.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <ranges>

namespace {

using Simulated::Fault;
using Simulated::Transfers;

// Inside area 1, whose erased rest keeps it from being rotated.
constexpr uint16_t kLastPage = 77;
constexpr uint8_t kArea = 1;
constexpr size_t kDiskSector = 512;

struct Chip {
    const char* name;
    uint32_t diskSectors;
};

class RefreshCut : public Host, public testing::WithParamInterface<Chip> {
protected:
    void SetUp() override
    {
        Plug(GetParam().diskSectors, {{'A', 8, kLastPage}});
        pc.captureText = false;
        Reconnect();
        ASSERT_EQ(kdsCreateEntry(L"EA:dir"), KDS_OK);
        ASSERT_EQ(Write(L"EA:a", std::string(700, 'a')), KDS_OK);
        ASSERT_EQ(Write(L"EA:dir/b", std::string(300, 'b')), KDS_OK);
        before = Audit();
        kdsClose();
        volume.assign(meter->Bytes().begin(), meter->Bytes().end());

        // The write that makes area 1 due, in one transaction with others that wait for the refresh.
        Reconnect();
        KOS::AreaWords counters = Disk().Wear().Counters();
        counters[kArea] = static_cast<uint16_t>(Disk().DueCount(kArea) - 1);
        Disk().Wear().Load(counters);
        writes = Record([] { ASSERT_EQ(Write(L"EA:dir/c", std::string(900, 'c')), KDS_OK); });
        EXPECT_LT(Disk().Wear().Counters()[kArea], Disk().DueCount(kArea)) << "the area was not refreshed";
        EXPECT_EQ(Disk().AreaRotation(8 * Disk().SectorsPerPage()), 0) << "the area was rotated";
        after = Audit();
    }

    static KOS::IKDOSDiskFlashAT45XXXV3& Disk()
    {
        return dynamic_cast<KOS::IKDOSDiskFlashAT45XXXV3&>(*KOS::CKDOS::Instance().FindDisk('E'));
    }
    static KOS::CKPartition& Partition() { return *Disk().FindPartition('A'); }

    // Every file of both directories, listed and read whole, on a partition that must be mounted and consistent.
    static Seen Audit()
    {
        Seen seen = QuietAudit();
        for (const wchar_t* failure : {L"mounted", L"checker", L"listing EA:", L"listing EA:dir"})
            EXPECT_EQ(seen.tree.count(failure), 0U)
                << testing::PrintToString(std::wstring(failure)) << ": " << seen.tree[failure];
        return seen;
    }

    static std::string Describe(const Seen& seen)
    {
        std::string text;
        for (const auto& [path, contents] : seen.tree)
            text += " " + std::string(path.begin(), path.end()) + ": " + std::to_string(contents.size()) + " " +
                    contents.substr(0, 12);
        return text + " free " + std::to_string(seen.freeSectors);
    }

    // Answers the writes of the load itself.
    std::vector<VolumeWrite> Load(const std::vector<uint8_t>& bytes)
    {
        kdsClose();
        std::ranges::copy(bytes, meter->Bytes().begin());
        return Record([&] { Reconnect(); });
    }

    // A save by the ring's rules alone, as the meter's own software makes it: the slot after the newest copy, the
    // next sequence number, and here one more count.
    void SaveAsTheRingSays(std::vector<uint8_t>& bytes)
    {
        const auto copyAt = [&](unsigned slot) {
            KOS::Sector copy;
            std::copy_n(bytes.begin() + slot * kDiskSector, KOS::kSectorSize, copy.Bytes());
            return copy;
        };
        std::optional<unsigned> newest;
        for (unsigned slot = 0; slot < KOS::kRingSlots; ++slot) {
            const KOS::Sector copy = copyAt(slot);
            if (Disk().VerifyChecksum(copy) == KOS::Status::Ok &&
                copy.header.Type() == KOS::SectorType::PartitionTable &&
                (!newest || KOS::CompareSequence16(copyAt(*newest).header.Sequence(), copy.header.Sequence()) < 0))
                newest = slot;
        }
        ASSERT_TRUE(newest);
        constexpr std::array<unsigned, KOS::kRingSlots> kSuccessor = {4, 5, 6, 7, 1, 2, 3, 0};
        KOS::Sector save = copyAt(*newest);
        save.header.SetSequence(static_cast<uint16_t>(save.header.Sequence() + 1));
        KOS::AreaWords counters = KOS::RingWear::GetCounters(KOS::RingLayout::V3, save);
        ++counters[kArea];
        KOS::RingWear::SetCounters(KOS::RingLayout::V3, save, counters);
        Disk().StampChecksum(save);
        std::copy_n(save.Bytes(), KOS::kSectorSize, bytes.begin() + kSuccessor[*newest] * kDiskSector);
    }

    // What the meter's own mount does before anything else: when the control sectors do not both show an idle
    // state, the partition's first page whose last sector fails is given the backup page's bytes.
    void RestoreAsTheFormatSays(std::vector<uint8_t>& bytes)
    {
        const KOS::PartitionDescriptor& descriptor = Partition().Descriptor();
        const unsigned perPage = Disk().SectorsPerPage();
        const size_t pageBytes = perPage * kDiskSector;
        const auto sectorAt = [&](size_t sector) {
            KOS::Sector read;
            std::copy_n(bytes.begin() + sector * kDiskSector, KOS::kSectorSize, read.Bytes());
            return read;
        };
        const auto verifies = [&](size_t sector) { return Disk().VerifyChecksum(sectorAt(sector)) == KOS::Status::Ok; };
        bool idle = true;
        for (const size_t page : {size_t{descriptor.lastPage}, size_t{descriptor.lastPage} - 1}) {
            std::optional<uint8_t> state;
            for (size_t sector = page * perPage; sector < (page + 1) * perPage; ++sector) {
                if (verifies(sector) && sectorAt(sector).header.HasRole(KOS::SectorRole::Control))
                    state = sectorAt(sector).header.State();
            }
            idle = idle && state == 0;
        }
        if (idle)
            return;
        const size_t backup = descriptor.backupPage;
        for (size_t page = descriptor.firstPage; page <= descriptor.lastPage; ++page) {
            if (page == backup || verifies((page + 1) * perPage - 1))
                continue;
            ASSERT_TRUE(verifies((backup + 1) * perPage - 1)) << "the format's mount refuses a corrupt backup page";
            std::copy_n(bytes.begin() + backup * pageBytes, pageBytes, bytes.begin() + page * pageBytes);
            return;
        }
    }

    // How a cut leaves the page that a write programs: untouched, garbage, or its first half programmed and the rest
    // erased.
    enum class CutMode { NotDone, Garbled, HalfWritten };
    static constexpr std::array kCutModes = {CutMode::NotDone, CutMode::Garbled, CutMode::HalfWritten};
    static const char* NameOf(CutMode mode)
    {
        return mode == CutMode::NotDone ? "not done" : mode == CutMode::Garbled ? "garbled" : "half written";
    }

    MeterModel::Geometry Geometry() const
    {
        const unsigned perPage = Disk().SectorsPerPage();
        return {perPage, static_cast<unsigned>(meter->Bytes().size() / MeterModel::kDiskSector / perPage)};
    }

    // The volume after `reached` with `write` cut.
    std::vector<uint8_t> CutAt(const std::vector<uint8_t>& reached, const VolumeWrite& write, CutMode mode,
                               std::mt19937& random) const
    {
        std::vector<uint8_t> cut = reached;
        const size_t pageBytes = Geometry().PageBytes();
        const size_t page = write.offset / pageBytes * pageBytes;
        if (mode == CutMode::Garbled) {
            std::generate_n(cut.begin() + page, pageBytes, [&] { return static_cast<uint8_t>(random()); });
        } else if (mode == CutMode::HalfWritten) {
            std::ranges::copy(write.bytes, cut.begin() + write.offset);
            std::fill_n(cut.begin() + page + pageBytes / 2, pageBytes / 2, uint8_t{0xFF});
        }
        return cut;
    }

    // The volume with the pages of the partition's area moved down by `offset`, as that many rotations leave them,
    // and the ring's newest copy saying so.
    std::vector<uint8_t> RotatedArea(const std::vector<uint8_t>& bytes, unsigned offset) const
    {
        const MeterModel::Geometry geometry = Geometry();
        const size_t pageBytes = geometry.PageBytes();
        const unsigned first = geometry.AreaFirstPage(kArea);
        const unsigned pages = geometry.AreaPages(kArea);
        std::vector<uint8_t> rotated = bytes;
        for (unsigned page = 0; page < pages; ++page)
            std::copy_n(bytes.begin() + static_cast<ptrdiff_t>((first + page) * pageBytes), pageBytes,
                        rotated.begin() + static_cast<ptrdiff_t>((first + (page + offset) % pages) * pageBytes));
        const std::optional<unsigned> newest = MeterModel::NewestSlot(rotated);
        EXPECT_TRUE(newest);
        uint8_t* copy = MeterModel::SectorAt(rotated, newest.value_or(0));
        copy[136 + 2 * (kArea - 1)] = static_cast<uint8_t>(offset & 0xFF);
        copy[137 + 2 * (kArea - 1)] = static_cast<uint8_t>(offset >> 8);
        MeterModel::Stamp(copy);
        return rotated;
    }

    // Without the expectations of `Audit`: a checker that finds the partition inconsistent shows as an entry.
    static Seen QuietAudit()
    {
        Seen seen;
        if (Partition().Driver() == nullptr || !Partition().IsMounted())
            return {{{L"mounted", "no"}}, 0};
        if (Partition().Driver()->GetPartitionChecker().Check(&Partition()) != KOS::CheckCode::Consistent)
            seen.tree[L"checker"] = "inconsistent";
        for (const auto& [directory, prefix] : {std::pair(L"EA:", L"EA:"), std::pair(L"EA:dir", L"EA:dir/")}) {
            std::vector<std::pair<std::wstring, uint32_t>> files;
            Entry entry;
            KdsStatus status = entry.Get(directory);
            for (; status == KDS_OK; status = entry.Get(L""))
                files.emplace_back(prefix + std::wstring(entry.name),
                                   entry.kind == KDS_KIND_FILE ? entry.size : UINT32_MAX);
            if (status != KDS_NOT_FOUND)
                seen.tree[std::wstring(L"listing ") + directory] = std::to_string(status);
            for (const auto& [path, size] : files)
                seen.tree[path] = size == UINT32_MAX ? "directory" : Read(path.c_str(), size);
        }
        seen.freeSectors = Partition().FreeSectors();
        return seen;
    }

    // What every file is to read back after a cut.
    using Whole = std::function<bool(const Seen&)>;
    Whole AsBeforeOrAfter()
    {
        return [this](const Seen& seen) { return IsWhole(seen); };
    }

    // Empty when the library's own mount of the volume gives back every file as it was.
    std::string LossUnderThisLibrary(const std::vector<uint8_t>& cut, const Whole& whole)
    {
        Load(cut);
        const Seen seen = QuietAudit();
        return whole(seen) ? "" : "this library:" + Describe(seen);
    }

    // Empty when the meter's own software, mounting the volume first, gives back every file as it was: nothing may
    // make it rotate, its restore of a torn page must put back what the page held, and after its ring save a mount
    // that has nothing but what the format holds reads every file.
    std::string LossUnderTheMeter(const std::vector<uint8_t>& cut, const Whole& whole, bool knowsOnlyTheFormat = true)
    {
        const MeterModel::Geometry geometry = Geometry();
        std::vector<uint8_t> seenByMeter = cut;
        if (const std::string rotation = MeterModel::RotationItWouldMake(geometry, seenByMeter); !rotation.empty())
            return "the meter rotates: " + rotation;
        const std::optional<unsigned> newest = MeterModel::NewestSlot(seenByMeter);
        for (const MeterModel::Partition& partition :
             MeterModel::PartitionsOf(MeterModel::SectorAt(seenByMeter, *newest))) {
            if (MeterModel::RestoreTornPage(geometry, seenByMeter, partition) == MeterModel::Restore::Refused)
                return "the meter's mount refuses with a torn backup page";
        }
        MeterModel::SaveRing(seenByMeter, kArea);
        if (knowsOnlyTheFormat) {
            MeterModel::ForgetAllButTheFormat(geometry, seenByMeter);
            // The meter's mount puts back one page at most: no later step of it reads the backup page, so this
            // library's mount, standing in for those steps, must find nothing there to put back a second one.
            MeterModel::EraseBackupPages(geometry, seenByMeter);
        }
        Load(seenByMeter);
        const Seen seen = QuietAudit();
        return whole(seen) ? "" : "the meter:" + Describe(seen);
    }

    // Cuts, and those after which some file does not read back its bytes under each mount.
    struct Tally {
        size_t cuts = 0;
        size_t lostHere = 0;
        size_t lostUnderMeter = 0;
        std::vector<std::string> examples;

        void Count(const std::string& where, const std::string& here, const std::string& underMeter)
        {
            ++cuts;
            lostHere += here.empty() ? 0 : 1;
            lostUnderMeter += underMeter.empty() ? 0 : 1;
            if ((!here.empty() || !underMeter.empty()) && examples.size() < 5)
                examples.push_back(where + ": " + here + underMeter);
        }
        std::string Text() const
        {
            std::string text = std::to_string(cuts) + " cuts, files not all back after " + std::to_string(lostHere) +
                               " under this library, " + std::to_string(lostUnderMeter) + " under the meter";
            for (const std::string& example : examples)
                text += "\n  " + example;
            return text;
        }
    };

    // Every write of the pass cut each way, and then the writes of this library's next open cut each way too; each
    // state mounted by this library and by the meter. Sampled unless asked for whole.
    void SweepTwoCuts(const std::vector<uint8_t>& start, const std::vector<VolumeWrite>& pass, Tally& oneCut,
                      Tally& twoCuts, const Whole& whole)
    {
        // Set to a number n above 1, every n-th write of the pass is cut, and the open's after each as when whole.
        const char* asked = std::getenv("KDS_REFRESH_SWEEP");
        const bool every = asked != nullptr;
        const size_t firstStride = every ? std::max<size_t>(1, std::strtoul(asked, nullptr, 10)) : 1;
        // The sample is thinner where each load copies a larger volume.
        const size_t cutStride = Disk().SectorsPerPage() == 4 ? 53 : 29;
        const size_t againStride = Disk().SectorsPerPage() == 4 ? 19 : 11;
        std::mt19937 random(11);
        std::vector<uint8_t> reached = start;
        const auto judge = [&](Tally& tally, const std::string& where, const std::vector<uint8_t>& cut) {
            const std::string here = LossUnderThisLibrary(cut, whole);
            tally.Count(where, here, LossUnderTheMeter(cut, whole));
        };
        // Each write of the pass and of the open, in order, as the format's restore would see it cut.
        const auto judgeWrite = [&](const std::vector<uint8_t>& written, const VolumeWrite& write,
                                    const std::string& where) {
            const std::string missing = MeterModel::BackupMissing(Geometry(), written, write.offset, write.bytes);
            EXPECT_EQ(missing, "") << where;
            // A ring copy is whole once written: what the meter would make of the ring from then on.
            if (write.offset < MeterModel::kRingSlots * MeterModel::kDiskSector) {
                std::vector<uint8_t> landed = written;
                std::ranges::copy(write.bytes, landed.begin() + static_cast<ptrdiff_t>(write.offset));
                EXPECT_EQ(MeterModel::RotationItWouldMake(Geometry(), landed), "") << where;
            }
        };
        for (size_t cut = 0; cut < pass.size(); ++cut) {
            judgeWrite(reached, pass[cut], "write " + std::to_string(cut));
            // Also the first writes, whose cut leaves the area due with the ring's room counted.
            if ((every && cut % firstStride == 0) || cut < 3 || (!every && cut % cutStride == 5)) {
                for (const CutMode mode : kCutModes) {
                    const std::vector<uint8_t> first = CutAt(reached, pass[cut], mode, random);
                    const std::string where = "write " + std::to_string(cut) + " " + NameOf(mode);
                    judge(oneCut, where, first);
                    const std::vector<VolumeWrite> opening = Load(first);
                    std::vector<uint8_t> opened = first;
                    for (size_t again = 0; again < opening.size(); ++again) {
                        judgeWrite(opened, opening[again], where + ", open's write " + std::to_string(again));
                        // Whole, the open's first writes each, and every sixth of a long one.
                        if (every ? again < 24 || again % 6 == 0 : again % againStride == static_cast<size_t>(mode)) {
                            for (const CutMode modeAgain : kCutModes) {
                                judge(twoCuts,
                                      where + ", open's write " + std::to_string(again) + " " + NameOf(modeAgain),
                                      CutAt(opened, opening[again], modeAgain, random));
                            }
                        }
                        std::ranges::copy(opening[again].bytes, opened.begin() + opening[again].offset);
                    }
                }
            }
            std::ranges::copy(pass[cut].bytes, reached.begin() + pass[cut].offset);
        }
    }

    // The write that makes the area due with the maintenance switch off, then the pass that turning it on runs.
    std::vector<VolumeWrite> PassBetweenChanges(std::vector<uint8_t>& start)
    {
        return PassBetweenChanges(volume, start);
    }
    // `spoil` changes the flash just before the pass.
    std::vector<VolumeWrite> PassBetweenChanges(const std::vector<uint8_t>& from, std::vector<uint8_t>& start,
                                                const std::function<void(std::span<uint8_t>)>& spoil = {})
    {
        // Its programs take the count just to the point where the area is due: past it, the count would tell the
        // meter's software to rotate the area, and truly so.
        Load(from);
        const uint16_t counted = Disk().Wear().Counters()[kArea];
        EXPECT_EQ(Write(L"EA:dir/c", std::string(900, 'c')), KDS_OK);
        const auto programs = static_cast<uint16_t>(Disk().Wear().Counters()[kArea] - counted);
        Load(from);
        KOS::CKDOS::Instance().SetMaintenance(false, false);
        KOS::AreaWords counters = Disk().Wear().Counters();
        counters[kArea] = static_cast<uint16_t>(Disk().DueCount(kArea) - programs);
        Disk().Wear().Load(counters);
        EXPECT_EQ(Write(L"EA:dir/c", std::string(900, 'c')), KDS_OK);
        EXPECT_GE(Disk().Wear().Counters()[kArea], Disk().DueCount(kArea)) << "the refresh did not wait";
        EXPECT_LE(Disk().Wear().Counters()[kArea], KOS::AreaWear::kLastQuietCount);
        if (spoil)
            spoil(meter->Bytes());
        start.assign(meter->Bytes().begin(), meter->Bytes().end());
        return Record([] { KOS::CKDOS::Instance().SetMaintenance(true, true); });
    }

    std::vector<uint8_t> volume;
    std::vector<VolumeWrite> writes;
    Seen before;
    Seen after;
    std::optional<Seen> created; // The write creates the file empty first, and that change may be all that is in.

    // Before the write, after it, or with the file created and nothing in it: always the same state.
    bool IsWhole(const Seen& seen)
    {
        if (seen == before || seen == after)
            return true;
        Seen empty = before;
        empty.tree[L"EA:dir/c"] = "";
        if (seen.tree != empty.tree)
            return false;
        if (!created)
            created = seen;
        return seen == *created;
    }
};

// The cut either stops the write before it programs, or leaves garbage in the page it programs.
TEST_P(RefreshCut, LosesNothingAtAnyWrite)
{
    ASSERT_GT(writes.size(), 3U * (kLastPage - 8)) << "each page held, recorded and programmed";
    const size_t pageBytes = Disk().SectorsPerPage() * kDiskSector;
    std::mt19937 random(1);
    for (size_t cut = 0; cut < writes.size() && !HasFailure(); ++cut) {
        // Sampled in the middle, where one page is like the next.
        if (cut >= 20 && cut + 20 < writes.size() && cut % 3 != 0) {
            std::ranges::copy(writes[cut].bytes, volume.begin() + writes[cut].offset);
            continue;
        }
        SCOPED_TRACE(testing::Message() << "cut at write " << cut);
        Load(volume);
        const Seen stopped = Audit();
        EXPECT_TRUE(IsWhole(stopped)) << "stopped" << Describe(stopped);

        std::vector<uint8_t> torn = volume;
        std::generate_n(torn.begin() + writes[cut].offset / pageBytes * pageBytes, pageBytes,
                        [&] { return static_cast<uint8_t>(random()); });
        const std::vector<VolumeWrite> restoring = Load(torn);
        const Seen seen = Audit();
        EXPECT_TRUE(IsWhole(seen)) << "torn" << Describe(seen);
        // Cut again at each write of the load up to the one that puts the page back: the next load still does.
        const size_t tornPage = writes[cut].offset / pageBytes;
        const auto restore = std::ranges::find_if(
            restoring, [&](const VolumeWrite& write) { return write.offset / pageBytes == tornPage; });
        const size_t cuts = tornPage < 8 || restore == restoring.end() ? 0 : restore - restoring.begin() + 1;
        for (size_t again = 0; again < cuts && !HasFailure(); ++again) {
            // Sampled in the middle too, where a pass that goes on holds one page after the other.
            if (again >= 8 && again + 8 < cuts && again % 16 != 0)
                continue;
            SCOPED_TRACE(testing::Message() << "and at write " << again << " of the load");
            std::vector<uint8_t> cutAgain = torn;
            for (size_t write = 0; write < again; ++write)
                std::ranges::copy(restoring[write].bytes, cutAgain.begin() + restoring[write].offset);
            Load(cutAgain);
            const Seen seenAgain = Audit();
            EXPECT_TRUE(IsWhole(seenAgain)) << "torn, and cut again" << Describe(seenAgain);
        }
        std::ranges::copy(writes[cut].bytes, volume.begin() + writes[cut].offset);
    }
}

// The meter's own software knows nothing of a refresh's record, and its next ring save retires it. What a cut leaves
// must come out whole all the same, under a mount that follows the format alone, and under the mount here without the
// record: with a change open, the mount
// restores the partition's first page whose last sector fails from the partition's backup page. A refresh between
// changes shows one on the flash for as long as it programs the partition's pages. With one sector a page no mount
// restores a page.
TEST_P(RefreshCut, LeavesWhatTheFormatsOwnRecoveryRestoresAfterAForeignRingSave)
{
    const unsigned perPage = Disk().SectorsPerPage();
    if (perPage == 1)
        GTEST_SKIP() << "a page is a sector, and no mount restores it";
    const size_t pageBytes = perPage * kDiskSector;
    const auto pageOf = [&](const VolumeWrite& write) { return write.offset / pageBytes; };
    const size_t backup = Partition().Descriptor().backupPage;

    // The refresh that a write starts, and the one that turning maintenance on runs after a write with it off.
    Load(volume);
    KOS::CKDOS::Instance().SetMaintenance(false, false);
    KOS::AreaWords counters = Disk().Wear().Counters();
    counters[kArea] = static_cast<uint16_t>(Disk().DueCount(kArea) - 1);
    Disk().Wear().Load(counters);
    ASSERT_EQ(Write(L"EA:dir/c", std::string(900, 'c')), KDS_OK);
    ASSERT_GE(Disk().Wear().Counters()[kArea], Disk().DueCount(kArea)) << "the refresh did not wait";
    const std::vector<uint8_t> betweenChanges(meter->Bytes().begin(), meter->Bytes().end());
    const std::vector<VolumeWrite> maintenance = Record([] { KOS::CKDOS::Instance().SetMaintenance(true, true); });
    ASSERT_LT(Disk().Wear().Counters()[kArea], Disk().DueCount(kArea)) << "the area was not refreshed";

    const struct {
        const char* when;
        const std::vector<uint8_t>& start;
        const std::vector<VolumeWrite>& pass;
    } passes[] = {{"inside a change", volume, writes}, {"between changes", betweenChanges, maintenance}};
    for (const auto& [when, start, pass] : passes) {
        SCOPED_TRACE(when);
        std::mt19937 random(7);
        size_t tears = 0;
        std::vector<uint8_t> reached = start;
        for (size_t cut = 0; cut < pass.size() && !HasFailure(); ++cut) {
            const size_t page = pageOf(pass[cut]);
            // Each program of the refresh, right after its record in area 0.
            if (cut >= 2 && page >= 8 && pageOf(pass[cut - 1]) < 8) {
                SCOPED_TRACE(testing::Message() << "page " << page << " torn at write " << cut);
                ++tears;
                // The backup page itself is held in area 0, and a mount restores no page from a torn one.
                if (page != backup) {
                    EXPECT_EQ(pageOf(pass[cut - 2]), backup) << "the page is held in its backup page";
                }
                std::vector<uint8_t> torn = reached;
                std::generate_n(torn.begin() + page * pageBytes, pageBytes,
                                [&] { return static_cast<uint8_t>(random()); });
                SaveAsTheRingSays(torn);
                RestoreAsTheFormatSays(torn);
                // What the backup page holds matters to nobody once no page is torn.
                if (page != backup) {
                    EXPECT_TRUE(std::equal(torn.begin() + page * pageBytes, torn.begin() + (page + 1) * pageBytes,
                                           reached.begin() + page * pageBytes))
                        << "the format's restore puts the page back";
                }
                // The mount here has nothing but what the format holds: no record, no holding copy in area 0.
                for (size_t sector = KOS::kRingSlots; sector < 8 * perPage; ++sector)
                    std::fill_n(torn.begin() + sector * kDiskSector, KOS::kSectorSize, uint8_t{0xFF});
                Load(torn);
                const Seen seen = Audit();
                EXPECT_TRUE(IsWhole(seen)) << Describe(seen);
            }
            std::ranges::copy(pass[cut].bytes, reached.begin() + pass[cut].offset);
        }
        EXPECT_GT(tears, kLastPage - 8 - 10U) << "each page of the partition but the erased ones";
        // The pass leaves no change of its own shown: the format's mount would put the backup page over a page whose
        // last sector went bad after it.
        std::vector<uint8_t> goneBad = reached;
        goneBad[(9 + 1) * pageBytes - kDiskSector + 8 + 17] ^= 0x10;
        const std::vector<uint8_t> asItWas = goneBad;
        for (const MeterModel::Partition& partition :
             MeterModel::PartitionsOf(MeterModel::SectorAt(goneBad, *MeterModel::NewestSlot(goneBad))))
            EXPECT_TRUE(MeterModel::RestoreTornPage(Geometry(), goneBad, partition) == MeterModel::Restore::Nothing)
                << "a change is shown";
        EXPECT_TRUE(goneBad == asItWas) << "a page was given the backup page's bytes";
    }
}

// A cut anywhere in a pass, inside a change or between changes, and a second one anywhere in this library's next open,
// which may go on with the pass: whichever mounts first, this library or the meter's own software, every file reads
// back its bytes. Set KDS_REFRESH_SWEEP to 1 to cut at every write, or to n to cut at every n-th write of the pass and
// at the open's after each; by default a sample.
TEST_P(RefreshCut, TwoCutsLeaveEveryFileUnderEitherMount)
{
    std::vector<uint8_t> betweenChanges;
    const std::vector<VolumeWrite> maintenance = PassBetweenChanges(betweenChanges);
    const struct {
        const char* when;
        const std::vector<uint8_t>& start;
        const std::vector<VolumeWrite>& pass;
    } passes[] = {{"inside a change", volume, writes}, {"between changes", betweenChanges, maintenance}};
    for (const auto& [when, start, pass] : passes) {
        Tally oneCut;
        Tally twoCuts;
        SweepTwoCuts(start, pass, oneCut, twoCuts, AsBeforeOrAfter());
        EXPECT_EQ(oneCut.lostHere, 0U) << when << ", one cut: " << oneCut.Text();
        EXPECT_EQ(twoCuts.lostHere, 0U) << when << ", two cuts: " << twoCuts.Text();
        // With one sector a page the format has no backup page, and only this library puts a torn page back.
        if (Disk().SectorsPerPage() > 1) {
            EXPECT_EQ(oneCut.lostUnderMeter, 0U) << when << ", one cut: " << oneCut.Text();
            EXPECT_EQ(twoCuts.lostUnderMeter, 0U) << when << ", two cuts: " << twoCuts.Text();
        }
        std::printf("%s %s: one cut %s; two cuts %s\n", GetParam().name, when, oneCut.Text().c_str(),
                    twoCuts.Text().c_str());
    }
}

// The format's mount takes the first page whose last sector fails for the torn one, so with a page gone bad by itself
// any cut beside a change would give that page the backup page's bytes. A refresh between changes therefore shows no
// change in such a partition: the page keeps all it has under either mount, and a page that a cut tears is put back by
// this library's next load, from its record, also after the meter's own ring save.
TEST_P(RefreshCut, APageGoneBadKeepsWhatItHasUnderEitherMount)
{
    const unsigned perPage = Disk().SectorsPerPage();
    if (perPage == 1)
        GTEST_SKIP() << "no mount restores a page";
    // The first page whose last sector holds some of a file.
    std::vector<uint8_t> start;
    std::vector<VolumeWrite> pass;
    Seen reference;
    for (size_t badPage = 8; badPage < 16; ++badPage) {
        std::vector<uint8_t> spoiled = volume;
        spoiled[((badPage + 1) * perPage - 1) * kDiskSector + 8 + 17] ^= 0x10;
        pass = PassBetweenChanges(spoiled, start);
        Load(start);
        reference = QuietAudit();
        if (std::ranges::count(reference.tree | std::views::values, std::string("status 9")) != 0)
            break;
    }
    ASSERT_NE(std::ranges::count(reference.tree | std::views::values, std::string("status 9")), 0)
        << "a file has a cluster in the bad sector" << Describe(reference);
    const Whole asItWas = [&](const Seen& seen) { return seen == reference; };

    Tally oneCut;
    Tally twoCuts;
    SweepTwoCuts(start, pass, oneCut, twoCuts, asItWas);
    EXPECT_EQ(oneCut.lostHere + twoCuts.lostHere, 0U) << oneCut.Text() << "\n" << twoCuts.Text();
    std::printf("%s, a page gone bad: one cut %s; two cuts %s\n", GetParam().name, oneCut.Text().c_str(),
                twoCuts.Text().c_str());

    // Under the meter only a torn page is missing, and this library's next load puts it back. A torn control page
    // is the exception: it leaves no control sector in its page, the format's mount recovers, and the bad page is the
    // first whose last sector fails, as at a cut of any change.
    const MeterModel::Geometry geometry = Geometry();
    const size_t lowerControlPage = Partition().Descriptor().lastPage - 1U;
    std::mt19937 random(13);
    std::vector<uint8_t> reached = start;
    size_t cuts = 0;
    size_t missing = 0;
    size_t controlTorn = 0;
    for (size_t cut = 0; cut < pass.size(); ++cut) {
        if (std::getenv("KDS_REFRESH_SWEEP") != nullptr || cut % 5 == 1) {
            for (const CutMode mode : kCutModes) {
                ++cuts;
                const std::vector<uint8_t> first = CutAt(reached, pass[cut], mode, random);
                missing += LossUnderTheMeter(first, asItWas).empty() ? 0 : 1;
                const std::string loss = LossUnderTheMeter(first, asItWas, false);
                if (!loss.empty() && pass[cut].offset / geometry.PageBytes() >= lowerControlPage &&
                    mode != CutMode::NotDone) {
                    ++controlTorn;
                    continue;
                }
                EXPECT_EQ(loss, "") << "write " << cut << " " << NameOf(mode);
            }
        }
        std::ranges::copy(pass[cut].bytes, reached.begin() + pass[cut].offset);
    }
    std::printf("%s, a page gone bad, %zu cuts: the meter alone misses a file after %zu; once this library has loaded "
                "after it, after %zu, each tearing a control page\n",
                GetParam().name, cuts, missing, controlTorn);
}

// The format's mount never takes the backup page for the torn one. So a backup page whose last sector fails, as one
// left holding a page with a bad sector does, is no page gone bad: the pass between changes shows its change, and the
// format's own restore puts back any page that a cut tears. So it is in an area that rotations have moved, where the
// partition's pages and its backup page lie elsewhere on the chip.
TEST_P(RefreshCut, ABackupPageThatFailsIsNoPageGoneBad)
{
    const unsigned perPage = Disk().SectorsPerPage();
    if (perPage == 1)
        GTEST_SKIP() << "no mount restores a page";
    const MeterModel::Geometry geometry = Geometry();
    const unsigned first = geometry.AreaFirstPage(kArea);
    const unsigned pages = geometry.AreaPages(kArea);
    const unsigned backup = Partition().Descriptor().backupPage;
    for (const unsigned offset : {0U, 5U}) {
        SCOPED_TRACE(testing::Message() << "rotated by " << offset);
        const size_t lastSector = (first + (backup - first + offset) % pages + 1U) * perPage - 1;
        std::vector<uint8_t> start;
        const std::vector<VolumeWrite> pass =
            PassBetweenChanges(RotatedArea(volume, offset), start,
                               [&](std::span<uint8_t> bytes) { bytes[lastSector * kDiskSector + 8 + 17] ^= 0x10; });
        const size_t pageBytes = geometry.PageBytes();
        std::mt19937 random(31);
        std::vector<uint8_t> reached = start;
        size_t cuts = 0;
        for (size_t cut = 0; cut < pass.size() && !HasFailure(); ++cut) {
            const size_t page = pass[cut].offset / pageBytes;
            if (cut >= 1 && page >= 8 && pass[cut - 1].offset / pageBytes < 8 && cut % 5 == 0) {
                ++cuts;
                EXPECT_EQ(LossUnderTheMeter(CutAt(reached, pass[cut], CutMode::Garbled, random), AsBeforeOrAfter()), "")
                    << "write " << cut << " to page " << page;
            }
            std::ranges::copy(pass[cut].bytes, reached.begin() + pass[cut].offset);
        }
        EXPECT_GT(cuts, 5U);
    }
}

// A partition across areas 1 and 2 with its backup page in area 2, behind erased pages that keep area 1 from being
// rotated. Once area 2 is due, a pass over area 1 holds the pages in area 0, and the refresh shows no change of its
// own meanwhile: a mount that found one would put the backup page, which holds another page, over the page that a cut
// tore.
class HeldInAreaZero : public Host {
protected:
    static constexpr size_t kAreaZeroHolding = 4;

    static std::string Pattern(size_t length = 60000)
    {
        std::string text(length, ' ');
        for (size_t at = 0; at < text.size(); ++at)
            text[at] = static_cast<char>('0' + at / 7 % 61);
        return text;
    }

    void SetUp() override
    {
        Plug(chipSectors, {{'A', 100, lastPage}});
        pc.captureText = false;
        Reconnect();
        ASSERT_EQ(Write(L"EA:a", std::string(2000, 'a')), KDS_OK);
        backup = Disk().FindPartition('A')->Descriptor().backupPage;
        ASSERT_EQ(KOS::AreaOfPage(*Disk().Storage(), backup), 2U);
        ASSERT_EQ(Write(L"EA:b", std::string(300, 'b')), KDS_OK);
        // Across the rest of area 1, each of its pages unlike any other.
        ASSERT_EQ(Write(L"EA:c", Pattern()), KDS_OK);
        if (moreData != 0) {
            ASSERT_EQ(Write(L"EA:d", Pattern(moreData)), KDS_OK);
        }
        KOS::AreaWords counters = Disk().Wear().Counters();
        counters[1] = Disk().DueCount(1);
        // Area 2 falls due from the holding copies of the pass's first pages.
        counters[2] = static_cast<uint16_t>(Disk().DueCount(2) - areaTwoRoom);
        Disk().Wear().Load(counters);
        if (roomForTheHoldingCopiesOnly)
            Disk().Wear().Reserve(2, geometry.AreaFirstPage(2) - 100U);
        ASSERT_EQ(Disk().SaveOwnPartitionTable(), KOS::Status::Ok);
        start.assign(meter->Bytes().begin(), meter->Bytes().end());
        pass = Record([] { KOS::CKDOS::Instance().SetMaintenance(true, true); });
        ASSERT_LT(Disk().Wear().Counters()[1], Disk().DueCount(1)) << "area 1 was not refreshed";
        ASSERT_LT(Disk().Wear().Counters()[2], Disk().DueCount(2)) << "area 2 was not refreshed after it";
    }

    static KOS::IKDOSDiskFlashAT45XXXV3& Disk()
    {
        return dynamic_cast<KOS::IKDOSDiskFlashAT45XXXV3&>(*KOS::CKDOS::Instance().FindDisk('E'));
    }
    size_t PageOf(size_t write) const { return pass[write].offset / geometry.PageBytes(); }
    // The program of a page of area 1 whose holding copy and record went to area 0 just before.
    bool ProgramsAPageHeldInAreaZero(size_t write) const
    {
        return write >= 2 && PageOf(write - 2) == kAreaZeroHolding && PageOf(write) >= 8 &&
               PageOf(write) < geometry.AreaFirstPage(2);
    }
    // Empty when both files read back their bytes.
    static std::string Loss()
    {

        const std::string a = Read(L"EA:a", 2000);
        const std::string b = Read(L"EA:b", 300);
        if (a == std::string(2000, 'a') && b == std::string(300, 'b'))
            return {};
        return "a: " + a.substr(0, 12) + ", b: " + b.substr(0, 12);
    }
    // Empty when every page of the partition that holds data, the control pages and the backup page apart, holds the
    // bytes that it held before the pass, which rewrites them as they were, or is torn: its last sector fails.
    std::string PageNotAsItWas(const std::vector<uint8_t>& bytes) const
    {
        const size_t pageBytes = geometry.PageBytes();
        for (size_t page = 100; page < lastPage - 1U; ++page) {
            const auto at = static_cast<ptrdiff_t>(page * pageBytes);
            if (page == backup || std::equal(bytes.begin() + at, bytes.begin() + at + static_cast<ptrdiff_t>(pageBytes),
                                             start.begin() + at))
                continue;
            if (MeterModel::Verifies(MeterModel::SectorAt(bytes, (page + 1) * geometry.perPage - 1)))
                return "page " + std::to_string(page) + " holds other bytes";
        }
        return {};
    }
    void Load(const std::vector<uint8_t>& bytes)
    {
        kdsClose();
        std::ranges::copy(bytes, meter->Bytes().begin());
        Reconnect();
    }

    uint32_t chipSectors = Simulated::kChip528x4096;
    MeterModel::Geometry geometry{2, 4096};
    uint16_t lastPage = 442;
    uint16_t areaTwoRoom = 20;
    uint32_t moreData = 0; // A file behind the others.
    // The ring's newest copy leaves room in area 2 for a holding copy of each page of the partition in area 1, and for
    // nothing more.
    bool roomForTheHoldingCopiesOnly = false;
    uint16_t backup = 0;
    std::vector<uint8_t> start;
    std::vector<VolumeWrite> pass;
};

TEST_F(HeldInAreaZero, ARefreshHoldingInAreaZeroShowsNoChangeOfItsOwn)
{
    std::vector<uint8_t> reached = start;
    size_t heldInAreaZero = 0;
    size_t refreshed = 0;
    for (size_t write = 0; write < pass.size(); ++write) {
        heldInAreaZero += ProgramsAPageHeldInAreaZero(write) ? 1 : 0;
        EXPECT_EQ(MeterModel::BackupMissing(geometry, reached, pass[write].offset, pass[write].bytes), "")
            << "write " << write;
        // A page programmed again after its holding copy and its record gets the bytes that it holds, also when the
        // change shown or closed just before has written it: the backup page does, when its change is closed.
        if (write >= 2 && PageOf(write) >= 8 && PageOf(write - 1) < 8 && pass[write].bytes == pass[write - 2].bytes) {
            ++refreshed;
            const auto page = reached.begin() + static_cast<ptrdiff_t>(PageOf(write) * geometry.PageBytes());
            EXPECT_TRUE(std::ranges::equal(pass[write].bytes, std::span(page, geometry.PageBytes())))
                << "write " << write << " to page " << PageOf(write);
        }
        std::ranges::copy(pass[write].bytes, reached.begin() + pass[write].offset);
    }
    EXPECT_GT(heldInAreaZero, 100U) << "the pages of area 1 are held in area 0";
    EXPECT_GT(refreshed, 300U) << "the pages of the partition in areas 1 and 2";
    // Until then in the backup page, for which the pass's start made room in the ring.
    const size_t heldInBackup = static_cast<size_t>(std::ranges::count_if(
        pass, [&](const VolumeWrite& write) { return write.offset / geometry.PageBytes() == backup; }));
    EXPECT_GE(heldInBackup, 10U) << "the first pages of area 1 are held in the backup page";
    EXPECT_EQ(Read(L"EA:a", 2000), std::string(2000, 'a'));
}

// The ring's room in area 2 left by the writes before the pass may be just enough for the holding copies of area 1's
// pages. The opening of the change programs area 2 as well: were there no room made for it, the last of those pages
// would find none and go to area 0, beside no change, where the format's restore cannot find it.
class RoomForTheHoldingCopiesOnly : public HeldInAreaZero {
protected:
    RoomForTheHoldingCopiesOnly()
    {
        areaTwoRoom = 3000;
        moreData = 20000;
        roomForTheHoldingCopiesOnly = true;
    }
};

// Each program of a page of area 1 cut: the format's restore, which follows the change shown, puts the page's bytes
// back.
TEST_F(RoomForTheHoldingCopiesOnly, TheFormatsRestorePutsBackEveryPageOfTheAreaThatACutTears)
{
    const size_t pageBytes = geometry.PageBytes();
    const size_t firstOfAreaTwo = geometry.AreaFirstPage(2);
    for (size_t page = 100; page < firstOfAreaTwo; ++page) {
        const auto at = start.begin() + static_cast<ptrdiff_t>(page * pageBytes);
        ASSERT_FALSE(std::all_of(at, at + static_cast<ptrdiff_t>(pageBytes), [](uint8_t byte) { return byte == 0xFF; }))
            << "page " << page << " holds data, and so takes a holding copy";
    }
    std::mt19937 random(37);
    std::vector<uint8_t> reached = start;
    size_t cuts = 0;
    for (size_t write = 0; write < pass.size() && !HasFailure(); ++write) {
        const size_t page = PageOf(write);
        // A page's program follows its holding copy and its record.
        if (write < 2 || page < 100 || page >= firstOfAreaTwo || PageOf(write - 1) >= 8) {
            std::ranges::copy(pass[write].bytes, reached.begin() + pass[write].offset);
            continue;
        }
        ++cuts;
        std::vector<uint8_t> cut = reached;
        std::generate_n(cut.begin() + static_cast<ptrdiff_t>(page * pageBytes), pageBytes,
                        [&] { return static_cast<uint8_t>(random()); });
        const std::optional<unsigned> newest = MeterModel::NewestSlot(cut);
        ASSERT_TRUE(newest);
        for (const MeterModel::Partition& partition : MeterModel::PartitionsOf(MeterModel::SectorAt(cut, *newest)))
            ASSERT_EQ(MeterModel::RestoreTornPage(geometry, cut, partition), MeterModel::Restore::Restored)
                << "write " << write << " to page " << page;
        const auto restored = cut.begin() + static_cast<ptrdiff_t>(page * pageBytes);
        EXPECT_TRUE(std::equal(restored, restored + static_cast<ptrdiff_t>(pageBytes),
                               start.begin() + static_cast<ptrdiff_t>(page * pageBytes)))
            << "write " << write << " to page " << page;
        std::ranges::copy(pass[write].bytes, reached.begin() + pass[write].offset);
    }
    EXPECT_EQ(cuts, firstOfAreaTwo - 100) << "every page of area 1 in the partition is refreshed once";
}

// A cut of a page held in area 0, torn either way. This library's load puts it back from its record. The meter's own
// mount, first, finds no change shown and leaves every page as it was or torn: a change shown would have it put the
// backup page, which holds another page, over the torn one. Its ring save then leaves the pass open, and this
// library's load after it reads every file back.
TEST_F(HeldInAreaZero, ACutOfAPageHeldInAreaZeroLeavesEveryFileUnderEitherMount)
{
    enum class Torn { Garbled, HalfWritten };
    std::mt19937 random(23);
    std::vector<uint8_t> reached = start;
    size_t cuts = 0;
    for (size_t write = 0; write < pass.size() && !HasFailure(); ++write) {
        if (ProgramsAPageHeldInAreaZero(write) && write % 8 == 0) {
            for (const Torn torn : {Torn::Garbled, Torn::HalfWritten}) {
                SCOPED_TRACE(testing::Message() << "write " << write << " to page " << PageOf(write)
                                                << (torn == Torn::Garbled ? " garbled" : " half written"));
                ++cuts;
                std::vector<uint8_t> cut = reached;
                const size_t page = PageOf(write) * geometry.PageBytes();
                if (torn == Torn::Garbled) {
                    std::generate_n(cut.begin() + page, geometry.PageBytes(),
                                    [&] { return static_cast<uint8_t>(random()); });
                } else {
                    std::ranges::copy(pass[write].bytes, cut.begin() + pass[write].offset);
                    std::fill_n(cut.begin() + page + geometry.PageBytes() / 2, geometry.PageBytes() / 2, uint8_t{0xFF});
                }
                Load(cut);
                EXPECT_EQ(Loss(), "") << "under this library";

                std::vector<uint8_t> seenByMeter = cut;
                const std::optional<unsigned> newest = MeterModel::NewestSlot(seenByMeter);
                ASSERT_TRUE(newest);
                for (const MeterModel::Partition& partition :
                     MeterModel::PartitionsOf(MeterModel::SectorAt(seenByMeter, *newest)))
                    ASSERT_NE(MeterModel::RestoreTornPage(geometry, seenByMeter, partition),
                              MeterModel::Restore::Refused);
                EXPECT_EQ(PageNotAsItWas(seenByMeter), "") << "the meter's restore";
                MeterModel::SaveRing(seenByMeter, 1);
                Load(seenByMeter);
                EXPECT_EQ(Loss(), "") << "under the meter, then this library";
            }
        }
        std::ranges::copy(pass[write].bytes, reached.begin() + pass[write].offset);
    }
    EXPECT_GT(cuts, 20U) << "a sample of the pages held in area 0";
}

// With area 2 far from due, the pass over area 1 holds every page in the backup page, beside a change shown. A file
// lies in the pages at the end of the area.
class HeldInTheBackupPage : public HeldInAreaZero {
protected:
    HeldInTheBackupPage()
    {
        chipSectors = Simulated::kChip528x8192;
        geometry = {2, 8192};
        lastPage = 700;
        areaTwoRoom = 3000;
        moreData = 100000;
    }
};

// So does the load that goes on with the pass after a cut, for more pages than the room that its mount's writes make
// in the ring: a second cut in that load then tears a page that the format's own restore puts back, under a mount
// that knows nothing but the format. Held in area 0 instead, beside no change, the page would stay torn.
TEST_F(HeldInTheBackupPage, ALoadThatGoesOnWithThePassHoldsItsPagesThereToo)
{
    const auto heldInTheBackupPage = [&](const std::vector<VolumeWrite>& writes, size_t write) {
        const auto pageOf = [&](size_t at) { return writes[at].offset / geometry.PageBytes(); };
        return write >= 2 && pageOf(write - 2) == backup && pageOf(write) >= 100 &&
               pageOf(write) < geometry.AreaFirstPage(2);
    };
    size_t cut = 0;
    for (size_t write = 0, programs = 0; write < pass.size() && programs < 40; ++write) {
        if (heldInTheBackupPage(pass, write) && ++programs == 40)
            cut = write;
    }
    ASSERT_NE(cut, 0U) << "the pages of area 1 are held in the backup page";
    std::vector<uint8_t> torn = start;
    for (size_t write = 0; write < cut; ++write)
        std::ranges::copy(pass[write].bytes, torn.begin() + pass[write].offset);
    std::mt19937 random(29);
    const size_t pageBytes = geometry.PageBytes();
    const auto garble = [&](std::vector<uint8_t>& bytes, size_t offset) {
        std::generate_n(bytes.begin() + offset / pageBytes * pageBytes, pageBytes,
                        [&] { return static_cast<uint8_t>(random()); });
    };
    garble(torn, pass[cut].offset);
    const std::vector<VolumeWrite> opening = Record([&] { Load(torn); });

    std::vector<uint8_t> reached = torn;
    size_t held = 0;
    size_t programs = 0;
    size_t cuts = 0;
    for (size_t write = 0; write < opening.size() && !HasFailure(); ++write) {
        const size_t page = opening[write].offset / pageBytes;
        const bool programsAPage =
            write >= 1 && page >= 100 && page < geometry.AreaFirstPage(2) && opening[write - 1].offset / pageBytes < 8;
        held += heldInTheBackupPage(opening, write) ? 1 : 0;
        if (programsAPage && programs++ % 16 == 0) {
            SCOPED_TRACE(testing::Message() << "open's write " << write);
            ++cuts;
            std::vector<uint8_t> seenByMeter = reached;
            garble(seenByMeter, opening[write].offset);
            const std::optional<unsigned> newest = MeterModel::NewestSlot(seenByMeter);
            ASSERT_TRUE(newest);
            for (const MeterModel::Partition& partition :
                 MeterModel::PartitionsOf(MeterModel::SectorAt(seenByMeter, *newest)))
                ASSERT_NE(MeterModel::RestoreTornPage(geometry, seenByMeter, partition), MeterModel::Restore::Refused);
            MeterModel::SaveRing(seenByMeter, 1);
            MeterModel::ForgetAllButTheFormat(geometry, seenByMeter);
            MeterModel::EraseBackupPages(geometry, seenByMeter);
            Load(seenByMeter);
            EXPECT_EQ(Loss(), "");
            EXPECT_TRUE(Read(L"EA:d", moreData) == Pattern(moreData)) << "EA:d";
        }
        std::ranges::copy(opening[write].bytes, reached.begin() + opening[write].offset);
    }
    EXPECT_GT(held, 300U) << "the load goes on with the pass, and holds its pages in the backup page";
    EXPECT_GT(cuts, 5U);
}

// With one sector a page the records take turns between two ring slots. A cut that garbles the newer one leaves the
// one before, and the load goes on from its page; the ring copy that the load writes passes over that record's slot,
// so a cut of that copy too still leaves the pass to go on from there, not from the area's first page.
TEST_P(RefreshCut, ACutOfTheLoadsRingCopyKeepsTheRecordThatIsLeft)
{
    if (Disk().SectorsPerPage() != 1)
        GTEST_SKIP() << "the records lie behind the ring";
    const auto pageOf = [](const VolumeWrite& write) { return write.offset / kDiskSector; };
    // The records of two pages well inside the pass, one in each place: a holding copy and a record in the ring,
    // then the page.
    for (const size_t nth : {20U, 21U}) {
        SCOPED_TRACE(testing::Message() << "record " << nth);
        size_t record = 0;
        size_t programs = 0;
        for (size_t write = 2; write + 1 < writes.size() && record == 0; ++write) {
            if (pageOf(writes[write + 1]) >= 8 && pageOf(writes[write]) < 8 && pageOf(writes[write - 1]) < 8 &&
                ++programs == nth)
                record = write;
        }
        ASSERT_NE(record, 0U);
        const size_t page = pageOf(writes[record + 1]);
        std::vector<uint8_t> reached = volume;
        for (size_t write = 0; write < record; ++write)
            std::ranges::copy(writes[write].bytes, reached.begin() + writes[write].offset);
        std::mt19937 random(17);
        const std::vector<uint8_t> torn = CutAt(reached, writes[record], CutMode::Garbled, random);
        const std::vector<VolumeWrite> opening = Load(torn);
        ASSERT_FALSE(opening.empty());
        ASSERT_LT(pageOf(opening.front()), 8U) << "the load's ring copy comes first";

        for (const CutMode mode : {CutMode::Garbled, CutMode::HalfWritten}) {
            SCOPED_TRACE(NameOf(mode));
            std::vector<VolumeWrite> resumed = Load(CutAt(torn, opening.front(), mode, random));
            const std::vector<VolumeWrite> rest = Record([] { KOS::CKDOS::Instance().SetMaintenance(true, true); });
            resumed.insert(resumed.end(), rest.begin(), rest.end());
            // The first page that the pass programs, after its holding copy and its record.
            size_t first = 2;
            while (first < resumed.size() &&
                   !(pageOf(resumed[first]) >= 8 && pageOf(resumed[first - 1]) < 8 && pageOf(resumed[first - 2]) < 8))
                ++first;
            ASSERT_LT(first, resumed.size()) << "the pass goes on";
            EXPECT_GE(pageOf(resumed[first]), page - 1) << "from the record that is left, not from page 8";
            EXPECT_TRUE(IsWhole(QuietAudit())) << Describe(QuietAudit());
        }
    }
}

// A pass that a cut stopped, and that the next load and the maintenance finish: the count it leaves for its area is no
// lower than the programs that the area's oldest page holding data has taken since its own, whoever made them.
TEST_P(RefreshCut, ACountAfterACutCoversTheOldestPage)
{
    const MeterModel::Geometry geometry = Geometry();
    const auto pageOf = [&](const VolumeWrite& write) { return write.offset / geometry.PageBytes(); };
    std::mt19937 random(19);
    std::vector<uint8_t> reached = volume;
    size_t cuts = 0;
    unsigned widest = 0;
    for (size_t cut = 0; cut < writes.size() && !HasFailure(); ++cut) {
        if (cut % 7 == 3 || std::getenv("KDS_REFRESH_SWEEP") != nullptr) {
            ++cuts;
            std::vector<VolumeWrite> programs(writes.begin(), writes.begin() + static_cast<ptrdiff_t>(cut) + 1);
            const std::vector<VolumeWrite> loading = Load(CutAt(reached, writes[cut], CutMode::Garbled, random));
            const std::vector<VolumeWrite> rest = Record([] { KOS::CKDOS::Instance().SetMaintenance(true, true); });
            programs.insert(programs.end(), loading.begin(), loading.end());
            programs.insert(programs.end(), rest.begin(), rest.end());
            const std::vector<uint8_t> now(meter->Bytes().begin(), meter->Bytes().end());
            // The programs of the area after each page's last; a page that none of them programmed is older than
            // all of them.
            std::map<size_t, unsigned> age;
            unsigned inTheArea = 0;
            for (const VolumeWrite& write : programs) {
                if (geometry.AreaOfPage(static_cast<unsigned>(pageOf(write))) != kArea)
                    continue;
                ++inTheArea;
                for (auto& [page, programsSince] : age)
                    ++programsSince;
                age[pageOf(write)] = 0;
            }
            unsigned oldest = 0;
            for (size_t page = geometry.AreaFirstPage(kArea); page < geometry.AreaFirstPage(kArea + 1); ++page) {
                const auto bytes = now.begin() + static_cast<ptrdiff_t>(page * geometry.PageBytes());
                if (std::all_of(bytes, bytes + static_cast<ptrdiff_t>(geometry.PageBytes()),
                                [](uint8_t byte) { return byte == 0xFF; }))
                    continue;
                oldest = std::max(oldest, age.contains(page) ? age[page] : inTheArea);
            }
            const unsigned counted = Disk().Wear().Counters()[kArea];
            EXPECT_GE(counted, oldest) << "cut at write " << cut;
            widest = std::max(widest, counted - std::min(counted, oldest));
        }
        std::ranges::copy(writes[cut].bytes, reached.begin() + writes[cut].offset);
    }
    std::printf("%s: %zu cuts; the count covers the oldest page's age at every one, and is at most %u above it\n",
                GetParam().name, cuts, widest);
}

// A refresh that a failed transfer stopped leaves its partition showing an empty change. The next change takes that
// one over: a change beside it would leave two open, which no mount can settle.
TEST_P(RefreshCut, AChangeTakesOverTheOneThatARefreshOpened)
{
    if (Disk().SectorsPerPage() == 1)
        GTEST_SKIP() << "no mount restores a page, and none is opened";
    Load(volume);
    KOS::RewriteGuard* guard = Disk().GuardOf(Partition());
    ASSERT_NE(guard, nullptr) << "a partition mounted for writing guards the disk's rewrites";
    ASSERT_EQ(guard->Open(), KOS::Status::Ok);
    const std::vector<uint8_t> opened(meter->Bytes().begin(), meter->Bytes().end());
    EXPECT_NE(opened, volume) << "a change is shown on the flash";
    const std::vector<VolumeWrite> change =
        Record([] { ASSERT_EQ(Write(L"EA:dir/c", std::string(900, 'c')), KDS_OK); });
    EXPECT_EQ(guard->Close(), KOS::Status::Ok);
    EXPECT_EQ(std::vector<uint8_t>(meter->Bytes().begin(), meter->Bytes().end()), [&] {
        std::vector<uint8_t> written = opened;
        for (const VolumeWrite& write : change)
            std::ranges::copy(write.bytes, written.begin() + write.offset);
        return written;
    }()) << "the change closed it";

    const size_t pageBytes = Disk().SectorsPerPage() * kDiskSector;
    std::vector<uint8_t> reached = opened;
    std::mt19937 random(5);
    for (size_t cut = 0; cut <= change.size() && !HasFailure(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at write " << cut);
        Load(reached);
        const Seen stopped = Audit();
        EXPECT_TRUE(IsWhole(stopped)) << "stopped" << Describe(stopped);
        if (cut == change.size())
            break;
        std::vector<uint8_t> torn = reached;
        std::generate_n(torn.begin() + change[cut].offset / pageBytes * pageBytes, pageBytes,
                        [&] { return static_cast<uint8_t>(random()); });
        Load(torn);
        const Seen seen = Audit();
        EXPECT_TRUE(IsWhole(seen)) << "torn" << Describe(seen);
        std::ranges::copy(change[cut].bytes, reached.begin() + change[cut].offset);
    }
}

// A partition that is closed, or mounted to be read, has no change to show: a refresh of its pages leaves every one but
// the backup page, which holds them, as it was, the control sectors included. A change shown there would be left to a
// mount that no longer knows the partition's state.
TEST_P(RefreshCut, ShowsNoChangeInAPartitionNotMountedForWriting)
{
    if (Disk().SectorsPerPage() == 1)
        GTEST_SKIP() << "no mount restores a page, and none is opened";
    const size_t pageBytes = Disk().SectorsPerPage() * kDiskSector;
    for (const bool mountedToBeRead : {false, true}) {
        SCOPED_TRACE(mountedToBeRead ? "mounted to be read" : "closed");
        Load(volume);
        ASSERT_EQ(Disk().ClosePartition('A'), KOS::Status::Ok);
        if (mountedToBeRead) {
            ASSERT_EQ(Disk().OpenPartition('A', KOS::IKDOSDisk::kOpenReadOnly), KOS::Status::Ok);
        }
        const std::vector<uint8_t> unrefreshed(meter->Bytes().begin(), meter->Bytes().end());
        ASSERT_EQ(Disk().StartAreaRefresh(kArea), KOS::Status::Ok);
        while (Disk().MaintenanceStep()) {
        }
        ASSERT_EQ(Disk().GetLastError(), KOS::Status::Ok);
        ASSERT_TRUE(Disk().Cursor().IsIdle()) << "the pass ended";
        const KOS::PartitionDescriptor& descriptor = Partition().Descriptor();
        for (size_t page = descriptor.firstPage; page <= descriptor.lastPage; ++page) {
            const auto at = static_cast<ptrdiff_t>(page * pageBytes);
            if (page == descriptor.backupPage) {
                EXPECT_FALSE(std::equal(unrefreshed.begin() + at,
                                        unrefreshed.begin() + at + static_cast<ptrdiff_t>(pageBytes),
                                        meter->Bytes().begin() + at))
                    << "the pass held the partition's pages in its backup page";
                continue;
            }
            EXPECT_TRUE(std::equal(unrefreshed.begin() + at,
                                   unrefreshed.begin() + at + static_cast<ptrdiff_t>(pageBytes),
                                   meter->Bytes().begin() + at))
                << "page " << page;
        }
    }
}

// A page with a bad sector is rewritten as it stands, and held in area 0: in the backup page, its bad sector would make
// the backup look corrupt, and a mount that recovers a change would refuse the partition.
TEST_P(RefreshCut, HoldsAPageWithABadSectorOutsideThePartition)
{
    const unsigned perPage = Disk().SectorsPerPage();
    if (perPage == 1)
        GTEST_SKIP() << "no page is held in the partition";
    const size_t pageBytes = perPage * kDiskSector;
    const auto pageOf = [&](const VolumeWrite& write) { return write.offset / pageBytes; };
    constexpr size_t kBadPage = 9;
    std::vector<uint8_t> spoiled = volume;
    spoiled[(kBadPage + 1) * pageBytes - kDiskSector + 8 + 17] ^= 0x10;
    Load(spoiled);
    KOS::AreaWords counters = Disk().Wear().Counters();
    counters[kArea] = static_cast<uint16_t>(Disk().DueCount(kArea) - 1);
    Disk().Wear().Load(counters);
    // The ring holds the count, as it does on a meter that has counted up to here.
    ASSERT_EQ(Disk().SaveOwnPartitionTable(), KOS::Status::Ok);
    const std::vector<uint8_t> counted(meter->Bytes().begin(), meter->Bytes().end());
    const std::vector<VolumeWrite> refreshing =
        Record([] { ASSERT_EQ(Write(L"EA:dir/c", std::string(900, 'c')), KDS_OK); });

    size_t program = 2;
    while (program < refreshing.size() &&
           !(pageOf(refreshing[program]) == kBadPage && pageOf(refreshing[program - 1]) < 8))
        ++program;
    ASSERT_LT(program, refreshing.size()) << "the bad page was not refreshed";
    EXPECT_LT(pageOf(refreshing[program - 2]), 8U) << "held in the partition";
    EXPECT_TRUE(
        std::ranges::equal(refreshing[program].bytes, std::span(spoiled).subspan(kBadPage * pageBytes, pageBytes)))
        << "rewritten as it stood";

    // Cut after its holding copy, with a change open; the meter's own ring save retires the record.
    std::vector<uint8_t> reached = counted;
    for (size_t write = 0; write < program - 1; ++write)
        std::ranges::copy(refreshing[write].bytes, reached.begin() + refreshing[write].offset);
    std::vector<uint8_t> torn = reached;
    SaveAsTheRingSays(reached);
    Load(reached);
    EXPECT_EQ(Read(L"EA:dir/b", 300), std::string(300, 'b')) << "the partition mounts";

    // Cut in its program, and the meter's ring save: the record's area is still due in that save, so the pass was
    // never closed, and the load puts the held bytes back.
    std::ranges::copy(refreshing[program - 1].bytes, torn.begin() + refreshing[program - 1].offset);
    std::mt19937 random(3);
    std::generate_n(torn.begin() + kBadPage * pageBytes, pageBytes, [&] { return static_cast<uint8_t>(random()); });
    SaveAsTheRingSays(torn);
    Load(torn);
    // The mount may have rewritten a free sector of the page since; every other sector is as it was.
    for (size_t sector = kBadPage * perPage; sector < (kBadPage + 1) * perPage; ++sector) {
        const auto bytesOf = [&](std::span<const uint8_t> volumeBytes) {
            KOS::Sector read;
            std::copy_n(volumeBytes.begin() + sector * kDiskSector, KOS::kSectorSize, read.Bytes());
            return read;
        };
        const KOS::Sector now = bytesOf(meter->Bytes());
        EXPECT_TRUE(now == bytesOf(spoiled) || Disk().VerifyChecksum(now) == KOS::Status::Ok)
            << "sector " << sector << " is left as the cut left it";
    }
    EXPECT_EQ(Read(L"EA:dir/b", 300), std::string(300, 'b'));
}

INSTANTIATE_TEST_SUITE_P(Chips, RefreshCut,
                         testing::Values(Chip{"OneSectorAPage", Simulated::kChip264x2048},
                                         Chip{"TwoSectorsAPage", Simulated::kChip528x4096},
                                         Chip{"FourSectorsAPage", Simulated::kChip1056x8192}),
                         [](const auto& chip) { return chip.param.name; });

} // namespace
