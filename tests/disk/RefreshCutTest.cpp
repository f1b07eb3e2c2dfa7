// A cut at any write of a refresh in place, through the exports: every file as it was, and the checker content.

#include "filesystem/core/CKDOS.h"
#include "filesystem/core/CKPartition.h"
#include "filesystem/core/IKFileSystem.h"
#include "filesystem/core/IKPartitionChecker.h"
#include "filesystem/disk/IKDOSDiskFlashAT45XXXV3.h"
#include "tests/exports/Host.h"

#include <algorithm>
#include <optional>
#include <random>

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

    // Every file of both directories, listed and read whole.
    static Seen Audit()
    {
        Seen seen;
        EXPECT_EQ(Partition().Driver()->GetPartitionChecker().Check(&Partition()), KOS::CheckCode::Consistent);
        for (const auto& [directory, prefix] : {std::pair(L"EA:", L"EA:"), std::pair(L"EA:dir", L"EA:dir/")}) {
            std::vector<std::pair<std::wstring, uint32_t>> files;
            Entry entry;
            KdsStatus status = entry.Get(directory);
            for (; status == KDS_OK; status = entry.Get(L""))
                files.emplace_back(prefix + std::wstring(entry.name),
                                   entry.kind == KDS_KIND_FILE ? entry.size : UINT32_MAX);
            EXPECT_EQ(status, KDS_NOT_FOUND) << "listing " << testing::PrintToString(std::wstring(directory));
            for (const auto& [path, size] : files)
                seen.tree[path] = size == UINT32_MAX ? "directory" : Read(path.c_str(), size);
        }
        seen.freeSectors = Partition().FreeSectors();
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

INSTANTIATE_TEST_SUITE_P(Chips, RefreshCut,
                         testing::Values(Chip{"OneSectorAPage", Simulated::kChip264x2048},
                                         Chip{"TwoSectorsAPage", Simulated::kChip528x4096},
                                         Chip{"FourSectorsAPage", Simulated::kChip1056x8192}),
                         [](const auto& chip) { return chip.param.name; });

} // namespace
