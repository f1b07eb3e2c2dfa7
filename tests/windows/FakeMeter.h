#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

// One meter in drive E, put behind the Windows calls of one module by redirecting that module's imports. It refuses
// a call that Windows would refuse, or that lacks what a meter needs.
struct FakeMeter {
    static constexpr size_t kDiskSectorSize = 512;

    std::vector<uint8_t> volume;
    bool plugged = true;
    bool locked = false;
    int openHandles = 0;
    size_t position = 0;

    // False when the module does not import every function that is replaced.
    bool PlugInto(HMODULE module);
};
