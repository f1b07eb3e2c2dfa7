#pragma once

#include "platform/simulated/Pc.h"

namespace Simulated {

// The platform calls' way into the PC. Tests have no use for it.
class Internals {
public:
    using OpenHandle = Drive::OpenHandle;

    static std::map<char, Drive>& Drives() { return ThePc().drives_; }
    static std::vector<OpenHandle>& Handles(Drive& drive) { return drive.handles_; }
    static bool Refuses(Drive& drive, Call call) { return drive.Refuses(call); }
    static uint32_t Admit(Drive& drive, Transfers direction, uint32_t length) { return drive.Admit(direction, length); }
    static const Drive::WriteObserver& Observer(const Drive& drive) { return drive.observer_; }
};

// A drive's disk device has this path, followed by the drive's letter.
inline constexpr std::wstring_view kDiskPathPrefix = L"\\\\?\\disk#";

} // namespace Simulated
