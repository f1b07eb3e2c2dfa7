// Every kind of change, through the exports, with a fault at each transfer in turn.

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/core/IKPartitionChecker.h"
#include "filesystem/disk/IKDOSDisk.h"
#include "tests/exports/Host.h"

#include <algorithm>
#include <map>
#include <random>

namespace {

using Simulated::Fault;
using testing::Contains;

constexpr size_t kDiskSector = 512;
constexpr uint16_t kLastPage = 77; // Small, and a size that formats with 1, 2 and 4 sectors a page.

struct Chip {
    const char* name;
    uint32_t diskSectors;
    size_t sectorsPerPage;
};

class FaultSweep : public Host, public testing::WithParamInterface<Chip> {
protected:
    using Volume = std::vector<uint8_t>;

    // Each is one transaction.
    static constexpr KdsStatus (*kChanges[])() = {
        [] { return kdsCreateEntry(L"EA:dir/sub"); },
        [] { return Write(L"EA:dir/new", ""); },
        [] { return Write(L"EA:dir/new", std::string(600, 'n')); },
        [] { return Write(L"EA:a", std::string(900, 'o')); },
        [] { return kdsRenameEntry(L"EA:b", L"c"); },
        [] { return kdsSwapEntries(L"EA:a", L"EA:c"); },
        [] { return kdsRemoveEntry(L"EA:c"); },
    };
    static constexpr size_t kChangeCount = std::size(kChanges);

    // `stages[n]` and `volumes[n]` are the meter after n changes.
    void SetUp() override
    {
        Plug(GetParam().diskSectors, {{'A', 8, kLastPage}});
        pc.captureText = false;
        Reconnect();
        ASSERT_EQ(kdsCreateEntry(L"EA:dir"), KDS_OK);
        ASSERT_EQ(Write(L"EA:a", std::string(700, 'a')), KDS_OK);
        ASSERT_EQ(Write(L"EA:b", std::string(300, 'b')), KDS_OK);
        for (size_t done = 0; done <= kChangeCount; ++done) {
            stages.push_back(Audit());
            volumes.emplace_back(meter->Bytes().begin(), meter->Bytes().begin() + (kLastPage + 1) * PageBytes());
            if (done < kChangeCount) {
                ASSERT_EQ(kChanges[done](), KDS_OK);
            }
        }
    }

    static size_t PageBytes() { return GetParam().sectorsPerPage * kDiskSector; }

    void Load(const Volume& volume)
    {
        kdsClose();
        kdsMultiply3(0);
        std::ranges::copy(volume, meter->Bytes().begin());
    }

    static void Walk(const std::wstring& directory, Seen& seen)
    {
        std::map<std::wstring, Entry> entries;
        Entry entry;
        KdsStatus status = entry.Get(directory.c_str());
        for (; status == KDS_OK; status = entry.Get(L""))
            entries[directory + L'/' + entry.name] = entry;
        EXPECT_EQ(status, KDS_NOT_FOUND);
        for (const auto& [path, found] : entries) {
            const bool isDirectory = KOS::EntryKind{found.kind} == KOS::EntryKind::Directory;
            seen.tree[path] = isDirectory ? "directory" : Read(path.c_str(), found.size);
            if (isDirectory)
                Walk(path, seen);
        }
    }

    static KOS::CKPartition& Partition() { return *KOS::CKDOS::Instance().FindDisk('E')->FindPartition('A'); }

    // Of the open meter: every cache entry is back, and only the current directory is held.
    static void ExpectNothingHeld()
    {
        EXPECT_EQ(KOS::CKDOS::Instance().Cache().Count(), 128);
        ASSERT_EQ(KOS::CKDOS::Instance().ChangeDirectory("EA:"), KOS::Status::Ok);
        EXPECT_EQ(Partition().Root()->openCount, 2);
        EXPECT_TRUE(Partition().Root()->children.empty());
    }

    static Seen Audit()
    {
        Seen seen;
        EXPECT_EQ(Partition().CheckAccess(KOS::AccessMode::Write), KOS::Status::Ok);
        EXPECT_EQ(Partition().Driver()->GetPartitionChecker().Check(&Partition()), KOS::CheckCode::Consistent);
        Walk(L"EA:", seen);
        seen.freeSectors = Partition().FreeSectors();
        ExpectNothingHeld();
        return seen;
    }

    // Calls `visit` with the volume as it was before each write of each change.
    template <class Visit>
    void BeforeEachWrite(Visit visit)
    {
        for (size_t change = 0; change < kChangeCount; ++change) {
            Volume volume = volumes[change];
            Load(volume);
            Reconnect();
            size_t number = 0;
            for (const VolumeWrite& write : Record([&] { ASSERT_EQ(kChanges[change](), KDS_OK); })) {
                SCOPED_TRACE(testing::Message() << "change " << change << ", write " << number++);
                visit(change, volume, write);
                if (HasFailure())
                    return;
                std::ranges::copy(write.bytes, volume.begin() + write.offset);
            }
        }
    }

    std::vector<Seen> OldOrNew(size_t change) const { return {stages[change], stages[change + 1]}; }

    // False once `nth` lies beyond the last transfer.
    bool RunWithFault(Fault fault, uint64_t nth)
    {
        Load(volumes.front());
        meter->InjectFault(fault, nth);
        const bool opened = kdsOpen(L"E");
        const bool mounted = opened && Partition().IsMounted();
        size_t done = 0;
        KdsStatus answer = KDS_OK;
        while (mounted && done < kChangeCount && (answer = kChanges[done]()) == KDS_OK)
            ++done;
        const bool failed = mounted && done < kChangeCount;
        // Only these two leave it open whether the change was made.
        const bool undecided = answer == KDS_BUSY || answer == KDS_DEVICE_LOST;

        // The host carries on, with a change that leaves the tree as it finds it.
        if (failed && fault != Fault::Unplug) {
            EXPECT_EQ(kdsCreateEntry(L"EA:more"), KDS_OK);
            EXPECT_EQ(kdsRemoveEntry(L"EA:more"), KDS_OK);
            ExpectNothingHeld();
        }
        kdsClose();
        const bool struck = !meter->IsFaultPending();
        EXPECT_EQ(kdsMultiply3(1), opened && !meter->IsPlugged() ? 14 : 3);
        EXPECT_EQ(pc.OpenHandles(), 0U);

        Reconnect();
        EXPECT_THAT(failed && undecided ? OldOrNew(done) : std::vector{stages[done]}, Contains(Audit()));
        return struck;
    }

    void SweepTransfers(Fault fault)
    {
        uint64_t nth = 1;
        for (bool struck = true; struck && !HasFailure(); ++nth) {
            SCOPED_TRACE(testing::Message() << "transfer " << nth);
            struck = RunWithFault(fault, nth);
        }
        EXPECT_GT(nth, 100U);
    }

    std::vector<Seen> stages;
    std::vector<Volume> volumes;
};

TEST_P(FaultSweep, AFailedTransferLosesNothing)
{
    SweepTransfers(Fault::Error);
}

TEST_P(FaultSweep, AShortTransferLosesNothing)
{
    SweepTransfers(Fault::Short);
}

TEST_P(FaultSweep, AnUnplugLosesNothingAndIsReported)
{
    SweepTransfers(Fault::Unplug);
}

TEST_P(FaultSweep, ASecondCutDuringTheRecoveryChangesNothing)
{
    // A sample: the first cuts start at different places in the stride, so that together they cover it.
    constexpr size_t kStride = 29;
    size_t cuts = 0;
    BeforeEachWrite([&](size_t change, Volume volume, const VolumeWrite&) {
        Load(volume);
        const std::vector<VolumeWrite> recovery = Record([&] { Reconnect(); });
        const Seen recovered = Audit();
        EXPECT_THAT(OldOrNew(change), Contains(recovered));
        for (const VolumeWrite& write : recovery) {
            std::ranges::copy(write.bytes, volume.begin() + write.offset);
            if (++cuts % kStride != 0)
                continue;
            Load(volume);
            Reconnect();
            EXPECT_TRUE(Audit() == recovered);
        }
    });
    EXPECT_GT(cuts, kStride);
}

TEST_P(FaultSweep, ATornPageIsRestoredOrReported)
{
    std::mt19937 random(1);
    BeforeEachWrite([&](size_t change, Volume volume, const VolumeWrite& write) {
        std::generate_n(volume.begin() + write.offset / PageBytes() * PageBytes(), PageBytes(),
                        [&] { return static_cast<uint8_t>(random()); });
        Load(volume);
        Reconnect();
        // Without a backup page nothing keeps a copy of what a removal writes in place.
        const bool unprotected = GetParam().sectorsPerPage == 1 && change == kChangeCount - 1;
        if (unprotected && !Partition().IsMounted()) {
            EXPECT_EQ(Read(L"EA:a", 1), "status 3");
            return;
        }
        // A torn sector that still held another file's entries or clusters costs what it held, and nothing else:
        // the other files read back as the change left them, and those with a slot in it answer 9 or 10.
        Seen seen;
        Walk(L"EA:", seen);
        std::vector<std::wstring> lost;
        for (const auto& [path, contents] : stages[change + 1].tree) {
            const auto found = seen.tree.find(path);
            if (unprotected && found != seen.tree.end() && found->second != contents &&
                (found->second == "status 9" || found->second == "status 10"))
                lost.push_back(path);
        }
        if (lost.empty()) {
            EXPECT_THAT(OldOrNew(change), Contains(Audit()));
            return;
        }
        for (const std::wstring& path : lost) {
            seen.tree.erase(path);
            EXPECT_EQ(kdsRemoveEntry(path.c_str()), KDS_OK);
        }
        Seen left;
        Walk(L"EA:", left);
        Seen expected = stages[change + 1];
        for (const std::wstring& path : lost)
            expected.tree.erase(path);
        EXPECT_EQ(left.tree, expected.tree);
        EXPECT_EQ(seen.tree, expected.tree);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, FaultSweep,
                         testing::Values(Chip{"OneSectorAPage", Simulated::kChip264x2048, 1},
                                         Chip{"TwoSectorsAPage", Simulated::kChip528x4096, 2},
                                         Chip{"FourSectorsAPage", Simulated::kChip1056x8192, 4}),
                         [](const auto& chip) { return chip.param.name; });

} // namespace
