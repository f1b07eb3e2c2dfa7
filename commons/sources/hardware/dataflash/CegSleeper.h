#pragma once

#include "platform/Platform.h"

namespace KME {

class CegSleeper {
public:
    virtual ~CegSleeper() = default;

    static void Sleep(int milliseconds) { Platform::Sleep(static_cast<uint32_t>(milliseconds)); }
};

} // namespace KME
