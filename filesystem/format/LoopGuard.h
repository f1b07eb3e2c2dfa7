#pragma once

#include "filesystem/format/SlotAddress.h"

#include <cstdint>

namespace KOS {

// Notices that a walk along links goes round in a circle, within three rounds and without remembering the way: it
// watches for the address it saw at step 1, 2, 4, 8 and so on.
class LoopGuard {
public:
    bool Revisits(SlotAddress address)
    {
        if (steps_ != 0 && address == watched_)
            return true;
        ++steps_;
        if ((steps_ & (steps_ - 1)) == 0)
            watched_ = address;
        return false;
    }

private:
    SlotAddress watched_;
    uint32_t steps_ = 0;
};

} // namespace KOS
