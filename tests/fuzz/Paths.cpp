// Each line of the input is one call on an open meter: a character that selects it, a path, and behind a tab a second.
#include "examples/simulated/FormatFlash.h"
#include "platform/simulated/Pc.h"
#include "tests/fixtures/TestVolume.h"
#include "tests/fuzz/Fuzzer.h"

#include <KymraDiskServices.h>

namespace {

using namespace KOS;
using namespace KOS::Testing;

Simulated::Drive& PlugLivedInMeter()
{
    Simulated::Drive& meter = Simulated::ResetPc().PlugMeter('E');
    EXPECT_TRUE(FormatFlash(L"E", {{'A', 8, 67}, {'B', 68, 107}}));
    EXPECT_EQ(kdsGetMeterCount(), 1U);
    EXPECT_TRUE(kdsOpen(L"E"));
    for (const char* directory : {"EA:d", "EA:d/e"})
        EXPECT_EQ(MakeDirectory(directory), Status::Ok);
    for (const std::string file : {"EA:f", "EA:d/f", "EA:d/g", "EA:0123456789abcdef", "EB:f"})
        EXPECT_EQ(WriteFile(file, file), Status::Ok);
    kdsClose();
    return meter;
}

FileTree BothTrees()
{
    FileTree tree = Tree("EA:");
    tree.merge(Tree("EB:"));
    return tree;
}

KdsStatus ListAll(const wchar_t* path)
{
    wchar_t name[KDS_NAME_WIDTH];
    uint8_t kind = 0;
    uint8_t attributes = 0;
    uint32_t size = 0;
    KdsStatus status = kdsGetEntry(path, name, &kind, &attributes, &size);
    while (status == KDS_OK)
        status = kdsGetEntry(L"", name, &kind, &attributes, &size);
    return status;
}

// What no export asks of a path object.
void Inspect(CKDiskObject&& object)
{
    object.GetRelativePath();
    object.GetRelativeDirectory();
    object.Exists();
}

// True when the call says that it has changed something.
bool Call(char selector, const std::string& path, std::string_view second)
{
    const std::wstring wide = Widen(path);
    char byte = 0;
    switch (selector) {
    case 'w':
        return kdsWriteEntry(wide.c_str(), nullptr, 0) == KDS_OK;
    case 'c':
        return kdsCreateEntry(wide.c_str()) == KDS_OK;
    case 'x':
        return kdsRemoveEntry(wide.c_str()) == KDS_OK;
    case 'n':
        return kdsRenameEntry(wide.c_str(), Widen(second).c_str()) == KDS_OK;
    case 's':
        return kdsSwapEntries(wide.c_str(), Widen(second).c_str()) == KDS_OK;
    case 'r':
        kdsReadEntry(wide.c_str(), &byte, 0, 1);
        return false;
    case 'l':
        ListAll(wide.c_str());
        return false;
    default:
        Inspect(CKFile(path.c_str()));
        Inspect(CKDirectory(path.c_str()));
        return false;
    }
}

} // namespace

void RunInput(std::string_view input)
{
    static Simulated::Drive& meter = PlugLivedInMeter();
    static const std::vector<uint8_t> livedIn = meter.Snapshot();
    meter.Restore(livedIn);
    ASSERT_TRUE(kdsOpen(L"E"));

    // Reading a tree also shows that every name on the flash is one that a path can reach, and is there only once.
    FileTree tree = BothTrees();
    for (const std::string_view line : Split(input, '\n')) {
        if (line.empty())
            continue;
        const std::vector<std::string_view> paths = Split(line.substr(1), '\t');
        const bool changed = Call(line[0], std::string(paths.front()), paths.back());
        const FileTree before = std::exchange(tree, BothTrees());
        EXPECT_TRUE(changed || tree == before) << line;
    }

    for (const std::unique_ptr<CKPartition>& partition : CKDOS::Instance().FindDisk('E')->Partitions())
        EXPECT_EQ(partition->Driver()->GetPartitionChecker().Check(partition.get()), CheckCode::Consistent);
    kdsClose();
    EXPECT_EQ(meter.OpenHandles(), 0U);
}
