// What the recovery of a lived-in partition costs the meter: every transfer is a round trip, every program wear.

#include "tests/exports/Host.h"
#include "tests/fixtures/Noise.h"

#include <algorithm>
#include <map>
#include <set>

namespace {

constexpr size_t kDiskSector = 512;
constexpr size_t kFlashSector = 264;
constexpr uint8_t kFreeType = 3;
constexpr uint8_t kReservedType = 5;
constexpr unsigned kRingPages = 8;
constexpr uint32_t kCutWrite = 3000;
constexpr uint32_t kRemovedBytes = 24577;

// The sizes of the lived-in partition's files, from under 100 bytes to 16 clusters.
constexpr uint32_t FileBytes(unsigned file)
{
    return 97 + 613 * file % 4001;
}
// The file that the cut write goes over, and the one whose first cluster goes bad.
constexpr uint32_t kFileOneBytes = FileBytes(1);
constexpr uint32_t kFileFourBytes = FileBytes(4);

struct Chip {
    const char* name;
    uint32_t diskSectors;
    unsigned sectorsPerPage;
    uint16_t lastPage;
};

class RecoveryTraffic : public Host, public testing::WithParamInterface<Chip> {
protected:
    using Volume = std::vector<uint8_t>;

    void SetUp() override
    {
        Plug(GetParam().diskSectors, {{'A', 8, GetParam().lastPage}});
        pc.captureText = false;
        Reconnect();
        // Files of many sizes, a directory, and removals between them.
        ASSERT_EQ(kdsCreateEntry(L"EA:dir"), KDS_OK);
        for (unsigned file = 0; file < 19; ++file) {
            const std::wstring path = (file % 3 == 0 ? L"EA:dir/f" : L"EA:f") + std::to_wstring(file);
            ASSERT_EQ(WriteBytes(path.c_str(), Noise(FileBytes(file), file)), KDS_OK);
        }
        for (const wchar_t* removed : {L"EA:f2", L"EA:f5", L"EA:f8", L"EA:f11"})
            ASSERT_EQ(kdsRemoveEntry(removed), KDS_OK);
        kdsClose();
    }

    static KdsStatus WriteBytes(const wchar_t* path, const std::vector<uint8_t>& bytes)
    {
        return kdsWriteEntry(path, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

    static size_t PageBytes() { return GetParam().sectorsPerPage * kDiskSector; }
    static size_t PartitionSectors() { return (GetParam().lastPage + 1U - kRingPages) * GetParam().sectorsPerPage; }

    Volume Snapshot() const { return meter->Snapshot(); }

    // The meter as the cable left it in the middle of a write over a file, or at the given share of its writes.
    Volume CutInTheMiddleOfAWrite(uint32_t bytes = kCutWrite, double share = 0.5)
    {
        const Volume before = Snapshot();
        Reconnect();
        const std::vector<VolumeWrite> writes = Record([&] { ASSERT_EQ(WriteBytes(L"EA:f1", Noise(bytes)), KDS_OK); });
        kdsClose();
        meter->Restore(before);

        Reconnect();
        meter->InjectFault(Simulated::Fault::Unplug, static_cast<uint64_t>(static_cast<double>(writes.size()) * share),
                           Simulated::Transfers::Writes);
        EXPECT_EQ(WriteBytes(L"EA:f1", Noise(bytes)), KDS_DEVICE_LOST);
        kdsClose();
        kdsMultiply3(0);
        meter->ClearFaults();
        meter->Replug();
        return Snapshot();
    }

    // The meter as the cable left it in the middle of the removal of a file of 97 clusters, after its commit request:
    // the next open completes the release.
    Volume CutInTheMiddleOfARemoval(const wchar_t* path)
    {
        Reconnect();
        EXPECT_EQ(WriteBytes(path, Noise(kRemovedBytes, 21)), KDS_OK);
        kdsClose();
        const Volume before = Snapshot();
        Reconnect();
        const std::vector<VolumeWrite> writes = Record([&] { ASSERT_EQ(kdsRemoveEntry(path), KDS_OK); });
        kdsClose();
        meter->Restore(before);

        Reconnect();
        meter->InjectFault(Simulated::Fault::Unplug, writes.size() / 2, Simulated::Transfers::Writes);
        EXPECT_EQ(kdsRemoveEntry(path), KDS_DEVICE_LOST);
        kdsClose();
        kdsMultiply3(0);
        meter->ClearFaults();
        meter->Replug();
        return Snapshot();
    }

    // How often the writes program each page of the partition, the backup page and the control pages apart.
    std::map<size_t, unsigned> ProgramsByPage(const std::vector<VolumeWrite>& writes) const
    {
        std::map<size_t, unsigned> programs;
        for (const VolumeWrite& write : writes) {
            for (size_t page = write.offset / PageBytes();
                 page <= (write.offset + write.bytes.size() - 1) / PageBytes(); ++page) {
                if (page >= kRingPages && page != backupPage && page + 2 <= GetParam().lastPage)
                    ++programs[page];
            }
        }
        return programs;
    }

    // The next open and close, from this volume.
    std::vector<VolumeWrite> Recover(const Volume& volume)
    {
        meter->Restore(volume);
        meter->counters = {};
        return Record([&] {
            Reconnect();
            kdsClose();
        });
    }

    // The flash sectors of the partition, apart from the backup page, whose bytes are a scratch copy.
    std::set<size_t> SectorsThatDiffer(const Volume& a, const Volume& b) const
    {
        std::set<size_t> differ;
        for (size_t sector = kRingPages * GetParam().sectorsPerPage; sector < meter->Bytes().size() / kDiskSector;
             ++sector) {
            const auto at = [&](const Volume& volume) { return volume.begin() + sector * kDiskSector; };
            if (!IsBackupPage(sector) && !std::equal(at(a), at(a) + kFlashSector, at(b)))
                differ.insert(sector);
        }
        return differ;
    }

    bool IsBackupPage(size_t sector) const { return sector / GetParam().sectorsPerPage == backupPage; }

    // The page that each write of a single sector was backed up to, found as the page written whole most often.
    void FindBackupPage(const std::vector<VolumeWrite>& writes)
    {
        std::map<size_t, unsigned> wholePages;
        for (const VolumeWrite& write : writes) {
            if (GetParam().sectorsPerPage > 1 && write.bytes.size() == PageBytes())
                ++wholePages[write.offset / PageBytes()];
        }
        const auto most = std::ranges::max_element(wholePages, {}, [](const auto& page) { return page.second; });
        backupPage = most != wholePages.end() ? most->first : SIZE_MAX;
    }

    // The sectors that the writes reach, apart from the ring and the backup page.
    std::set<size_t> SectorsWritten(const std::vector<VolumeWrite>& writes) const
    {
        std::set<size_t> written;
        for (const VolumeWrite& write : writes) {
            for (size_t sector = write.offset / kDiskSector; sector < (write.offset + write.bytes.size()) / kDiskSector;
                 ++sector) {
                if (sector >= kRingPages * GetParam().sectorsPerPage && !IsBackupPage(sector))
                    written.insert(sector);
            }
        }
        return written;
    }

    // Of the writes from `before` to the meter as it is now: each page that is written ends otherwise than it was.
    // Where several sectors of a page change, the page is written once.
    void ExpectOnlyChangesWritten(const Volume& before, const std::vector<VolumeWrite>& writes)
    {
        FindBackupPage(writes);
        const unsigned perPage = GetParam().sectorsPerPage;
        const std::set<size_t> changed = SectorsThatDiffer(before, Snapshot());
        std::set<size_t> changedPages;
        for (const size_t sector : changed)
            changedPages.insert(sector / perPage);
        std::set<size_t> writtenPages;
        std::set<size_t> unchanged;
        for (const size_t sector : SectorsWritten(writes)) {
            writtenPages.insert(sector / perPage);
            if (!changedPages.contains(sector / perPage))
                unchanged.insert(sector / perPage);
        }
        // A control sector is written on its way through the states and may end as it was.
        EXPECT_LE(unchanged.size(), 2U);
        // The stamp of a map sector, bytes 2 and 3 of its header, is no reason to write it, nor are the relocation
        // marks (bit 15 of an entry) that a change left there: a mark counts only in a map sector that the open
        // change has touched.
        const Volume after = Snapshot();
        unsigned forNothing = 0;
        for (const size_t sector : changed) {
            const auto at = [&](const Volume& volume) { return volume.begin() + sector * kDiskSector; };
            const bool isMap = (at(after)[1] & 7) == kReservedType && at(after)[4] == 0 && at(after)[5] == 0;
            bool sameEntries = std::equal(at(before), at(before) + 2, at(after)) &&
                               std::equal(at(before) + 4, at(before) + 6, at(after) + 4);
            // 0xFFFF is no entry, and no mark.
            for (size_t word = 8; word < kFlashSector && sameEntries; word += 2) {
                const auto entry = [&](const Volume& volume) { return at(volume)[word] << 8 | at(volume)[word + 1]; };
                sameEntries = entry(before) == entry(after) ||
                              (entry(before) != 0xFFFF && (entry(before) & 0x7FFF) == (entry(after) & 0x7FFF));
            }
            forNothing += isMap && sameEntries ? 1 : 0;
        }
        EXPECT_EQ(forNothing, 0U);
        EXPECT_GE(writtenPages.size(), changedPages.size());
        // Each sector written at most once, with its backup: the control sectors take the most.
        EXPECT_LE(writes.size(), 2 * (changed.size() + 8) + 8);
    }

    // Each program of the backup page saves the page that is programmed next as the flash holds it then, or as that
    // program leaves it: that is what a mount puts back over the page if a cut tears its program.
    void ExpectEachBackupHoldsThePageItSaves(Volume flash, const std::vector<VolumeWrite>& writes)
    {
        FindBackupPage(writes);
        const size_t pageBytes = PageBytes();
        unsigned saved = 0;
        for (size_t write = 0; write < writes.size(); ++write) {
            const VolumeWrite& backup = writes[write];
            if (backupPage != SIZE_MAX && backup.offset == backupPage * pageBytes && write + 1 < writes.size() &&
                writes[write + 1].offset / pageBytes != backupPage) {
                const size_t page = writes[write + 1].offset / pageBytes;
                Volume after = flash;
                std::ranges::copy(writes[write + 1].bytes,
                                  after.begin() + static_cast<ptrdiff_t>(writes[write + 1].offset));
                const auto holds = [&](const Volume& volume) {
                    for (size_t sector = 0; sector < GetParam().sectorsPerPage; ++sector) {
                        const auto present =
                            volume.begin() + static_cast<ptrdiff_t>(page * pageBytes + sector * kDiskSector);
                        if (!std::equal(present, present + kFlashSector, &backup.bytes[sector * kDiskSector]))
                            return false;
                    }
                    return true;
                };
                EXPECT_TRUE(holds(flash) || holds(after))
                    << "the backup before write " << write + 1 << " holds page " << page << " otherwise";
                ++saved;
            }
            std::ranges::copy(backup.bytes, flash.begin() + static_cast<ptrdiff_t>(backup.offset));
        }
        EXPECT_EQ(saved > 0, GetParam().sectorsPerPage > 1);
    }

    size_t backupPage = SIZE_MAX;
};

// Before, a roll-back wrote every free sector anew, each with its backup: thousands of programs of one erase area and
// as many round trips, at every open after a pulled cable. A large write leaves many pages of sectors that the free
// list gets back: each page of free sectors alone is made whole without a read.
TEST_P(RecoveryTraffic, TheOpenAfterACutWritesOnlySectorsThatChange)
{
    const std::pair<uint32_t, double> cuts[] = {{kCutWrite, 0.5}, {200000, 0.75}};
    for (const auto& [bytes, share] : cuts) {
        SCOPED_TRACE(testing::Message() << "a write of " << bytes << " bytes");
        const Volume cut = CutInTheMiddleOfAWrite(bytes, share);
        const std::vector<VolumeWrite> writes = Recover(cut);
        ExpectOnlyChangesWritten(cut, writes);
        ExpectEachBackupHoldsThePageItSaves(cut, writes);
        EXPECT_LE(meter->counters.reads, PartitionSectors() * 11 / 10);
        // The search for a torn page reads every page whole, and the rebuild of the free list reads again only the
        // pages that it writes and whose other sectors stay.
        EXPECT_LE(meter->counters.sectorsRead, PartitionSectors() * 11 / 10);

        Reconnect();
        const std::vector<uint8_t> before = Noise(kFileOneBytes, 1);
        EXPECT_EQ(Read(L"EA:f1", kFileOneBytes), std::string(before.begin(), before.end())) << "the write rolled back";
        kdsClose();
    }
}

// On a partition that files fill, the walks of the lists meet nearly every sector. They take what the search for a torn
// page saw of them: the walk of a roll-back reads none of them again, and the completion of a removal reads again only
// the members that it changes, the obsolete sectors that it chains anew among them. A walk that read every member
// would read each sector about twice.
TEST_P(RecoveryTraffic, TheOpenAfterACutOnAFullPartitionReadsLittleMoreThanEachPageOnce)
{
    constexpr uint32_t kFillingFile = 20000;
    Reconnect();
    unsigned files = 0;
    while (WriteBytes((L"EA:full" + std::to_wstring(files)).c_str(), Noise(kFillingFile, 100 + files)) == KDS_OK)
        ++files;
    ASSERT_GT(files, 3U);
    // Room for the write.
    ASSERT_EQ(kdsRemoveEntry((L"EA:full" + std::to_wstring(files - 1)).c_str()), KDS_OK);
    uint32_t sectors = 0;
    uint32_t free = 0;
    ASSERT_EQ(kdsPartitionInfo(L"EA", &sectors, &free), KDS_OK);
    ASSERT_LT(free, sectors / 10) << "the files fill the partition";
    kdsClose();

    const std::vector<uint8_t> kept = Noise(kFillingFile, 100);
    {
        SCOPED_TRACE("a write");
        const Volume cut = CutInTheMiddleOfAWrite();
        const std::vector<VolumeWrite> writes = Recover(cut);
        ExpectOnlyChangesWritten(cut, writes);
        EXPECT_LE(meter->counters.sectorsRead, PartitionSectors() * 11 / 10);
        Reconnect();
        EXPECT_EQ(Read(L"EA:full0", kFillingFile), std::string(kept.begin(), kept.end()));
        kdsClose();
    }
    {
        SCOPED_TRACE("a removal");
        // Room for the file that is removed.
        Reconnect();
        ASSERT_EQ(kdsRemoveEntry((L"EA:full" + std::to_wstring(files - 2)).c_str()), KDS_OK);
        kdsClose();
        const Volume cut = CutInTheMiddleOfARemoval(L"EA:removed");
        const std::vector<VolumeWrite> writes = Recover(cut);
        ExpectOnlyChangesWritten(cut, writes);
        EXPECT_LE(meter->counters.sectorsRead, PartitionSectors() * 11 / 10);
        Reconnect();
        EXPECT_EQ(Read(L"EA:removed", 1), "status 3") << "the removal is complete";
        EXPECT_EQ(Read(L"EA:full0", kFillingFile), std::string(kept.begin(), kept.end()));
    }
}

// The flash after the recovery depends on the partition's state alone, not on what its free sectors held.
TEST_P(RecoveryTraffic, TheOpenAfterACutEndsAsIfItHadWrittenEveryFreeSector)
{
    const Volume cut = CutInTheMiddleOfAWrite();
    FindBackupPage(Recover(cut));
    const Volume recovered = Snapshot();

    // Each sector that the recovery leaves free gets links that it does not keep; the checksum stays good.
    Volume stale = cut;
    unsigned staled = 0;
    for (size_t sector = kRingPages * GetParam().sectorsPerPage; sector < recovered.size() / kDiskSector; ++sector) {
        uint8_t* bytes = stale.data() + sector * kDiskSector;
        if (IsBackupPage(sector) || (recovered[sector * kDiskSector + 1] & 7) != kFreeType)
            continue;
        std::fill_n(bytes + 2, 4, uint8_t{0x5A});
        ++staled;
    }
    ASSERT_GT(staled, PartitionSectors() / 2);
    const std::vector<VolumeWrite> writes = Recover(stale);
    ExpectEachBackupHoldsThePageItSaves(stale, writes);
    EXPECT_GE(SectorsWritten(writes).size(), staled) << "every stale sector is written";
    EXPECT_THAT(SectorsThatDiffer(recovered, Snapshot()), testing::IsEmpty());
}

// The open completes the release, which gives back the file's clusters and links every obsolete sector into its chain
// anew, and rebuilds the free list. Each sector that changes is written once, and a page whose several sectors change
// once, after one backup: only a page that holds free sectors and others is written twice, once by the rebuild of the
// free list and once by the release. The second time, most obsolete sectors hold their place in the chain already, and
// are not written.
TEST_P(RecoveryTraffic, TheOpenAfterACutRemovalWritesEachPageOfWhatItReleasesOnce)
{
    for (const wchar_t* removed : {L"EA:removed", L"EA:again"}) {
        const Volume cut = CutInTheMiddleOfARemoval(removed);
        const std::vector<VolumeWrite> writes = Recover(cut);
        ExpectEachBackupHoldsThePageItSaves(cut, writes);
        // One walk of the lists serves the release and the rebuild of the free list. With one sector a page no search
        // for a torn page reads the partition first, and the walk shows.
        if (GetParam().sectorsPerPage == 1) {
            EXPECT_LE(meter->counters.sectorsRead, PartitionSectors() * 11 / 10);
        }
        const unsigned most = GetParam().sectorsPerPage == 1 ? 1 : 2;
        for (const auto& [page, programs] : ProgramsByPage(writes))
            EXPECT_LE(programs, most) << "page " << page;
        ExpectOnlyChangesWritten(cut, writes);

        Reconnect();
        EXPECT_EQ(Read(removed, 1), "status 3") << "the removal is complete";
        const std::vector<uint8_t> kept = Noise(kFileOneBytes, 1);
        EXPECT_EQ(Read(L"EA:f1", kFileOneBytes), std::string(kept.begin(), kept.end()));
        kdsClose();
    }
}

// A change that fails on a damaged file is settled at once, by the same roll-back, and again at every retry.
TEST_P(RecoveryTraffic, TheSettleOfAChangeThatFailsOnADamagedFileWritesOnlySectorsThatChange)
{
    // The first cluster of a file, with a bit of its payload gone bad.
    const std::vector<uint8_t> contents = Noise(kFileFourBytes, 4);
    const auto found = std::ranges::search(meter->Bytes(), std::span(contents).first(256));
    ASSERT_FALSE(found.empty());
    found[0] ^= 1;
    Reconnect();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Volume before = Snapshot();
        meter->counters = {};
        const std::vector<VolumeWrite> writes =
            Record([] { EXPECT_EQ(WriteBytes(L"EA:f4", Noise(131, 9)), KDS_CHECKSUM_MISMATCH); });
        ExpectOnlyChangesWritten(before, writes);
        ExpectEachBackupHoldsThePageItSaves(before, writes);
        EXPECT_LE(meter->counters.reads, PartitionSectors() * 11 / 10);
    }
    const std::vector<uint8_t> other = Noise(kFileOneBytes, 1);
    EXPECT_EQ(Read(L"EA:f1", kFileOneBytes), std::string(other.begin(), other.end()));
    EXPECT_EQ(Read(L"EA:f4", 1), "status 9") << "the damage stays where it was";
}

INSTANTIATE_TEST_SUITE_P(Chips, RecoveryTraffic,
                         testing::Values(Chip{"OneSectorAPage", Simulated::kChip264x2048, 1, 2047},
                                         Chip{"TwoSectorsAPage", Simulated::kChip528x4096, 2, 4039},
                                         Chip{"FourSectorsAPage", Simulated::kChip1056x8192, 4, 2047}),
                         [](const auto& chip) { return chip.param.name; });

} // namespace
