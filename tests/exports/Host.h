/*
 * Gives the export tests a simulated PC and short forms of the exported calls. Plug attaches a
 * meter, formats it if there are plans and has the library count it; Reconnect closes, repairs and
 * reopens it; TearDown closes it and checks that no handle is left. The log gathers on the PC
 * until TakeLog empties it, so each comparison starts with new lines only.
 */
#pragma once

#include "examples/simulated/FormatFlash.h"
#include "platform/simulated/Pc.h"

#include <KymraDiskServices.h>
#include <gmock/gmock.h>

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

// One write that reached the volume.
struct VolumeWrite {
    size_t offset;
    std::vector<uint8_t> bytes;
};

// What a host can see of a partition: its files by path. Equal free space shows that nothing has leaked.
struct Seen {
    std::map<std::wstring, std::string> tree;
    uint32_t freeSectors = 0;

    bool operator==(const Seen&) const = default;
};

// A host program on a PC with one meter in drive E. It uses nothing but the public header.
class Host : public testing::Test {
protected:
    using Names = std::vector<std::wstring>;

    void TearDown() override
    {
        kdsSetProgressCallback(nullptr);
        kdsClose();
        // Takes the report that a close leaves for this call when it found the meter gone.
        kdsMultiply3(0);
        EXPECT_EQ(pc.OpenHandles(), 0U);
    }

    void Plug(uint32_t chip = Simulated::kChip264x2048, const std::vector<PartitionPlan>& plans = {{'A', 8, 307}})
    {
        meter = &pc.PlugMeter('E', chip);
        ASSERT_TRUE(plans.empty() || FormatFlash(L"E", plans));
        ASSERT_EQ(kdsGetMeterCount(), 1U);
        // Last, so that formatting and counting add nothing to the log that a test compares.
        pc.captureText = true;
    }

    void Reconnect()
    {
        kdsClose();
        meter->ClearFaults();
        meter->Replug();
        // The count has to come before the open: a meter that was only plugged back in does not
        // open.
        ASSERT_EQ(kdsGetMeterCount(), 1U);
        ASSERT_TRUE(kdsOpen(L"E"));
    }

    std::string TakeLog() { return std::exchange(pc.log, {}); }

    // The writes that reach the volume while `action` runs.
    template <class Action>
    std::vector<VolumeWrite> Record(Action action)
    {
        std::vector<VolumeWrite> writes;
        meter->ObserveWrites([&](size_t offset, std::span<const uint8_t> bytes) {
            writes.push_back({offset, {bytes.begin(), bytes.end()}});
        });
        action();
        // The observer refers to the local list, so it must not outlast this call.
        meter->ObserveWrites(nullptr);
        return writes;
    }

    static KdsStatus Write(const wchar_t* path, const std::string& text)
    {
        return kdsWriteEntry(path, text.data(), static_cast<uint32_t>(text.size()));
    }

    static std::string Read(const wchar_t* path, uint32_t size, uint32_t offset = 0)
    {
        // Bytes that the export does not deliver stay '?' and show up in the comparison.
        std::string text(size, '?');
        const KdsStatus status = kdsReadEntry(path, text.data(), offset, size);
        return status == KDS_OK ? text : "status " + std::to_string(status);
    }

    struct Entry {
        wchar_t name[KDS_NAME_WIDTH] = L"untouched......";
        uint8_t kind = 0;
        uint8_t attributes = 0;
        uint32_t size = 0;

        KdsStatus Get(const wchar_t* path) { return kdsGetEntry(path, name, &kind, &attributes, &size); }
    };

    static Names List(const wchar_t* path)
    {
        Names names;
        Entry entry;
        // The first call names the directory, the later ones continue that listing. Any end but
        // KDS_NOT_FOUND is added as a last name, such as "status 8".
        KdsStatus status = entry.Get(path);
        for (; status == KDS_OK; status = entry.Get(L""))
            names.emplace_back(entry.name);
        if (status != KDS_NOT_FOUND)
            names.push_back(L"status " + std::to_wstring(status));
        return names;
    }

    static void RecordProgress()
    {
        progress.clear();
        kdsSetProgressCallback([](int32_t percent) { progress.push_back(percent); });
    }

    // Static, since the callback is a plain function that captures nothing. It outlives the test,
    // so RecordProgress clears it.
    static inline std::vector<int32_t> progress;
    Simulated::Pc& pc = Simulated::ResetPc();
    Simulated::Drive* meter = nullptr;
};
