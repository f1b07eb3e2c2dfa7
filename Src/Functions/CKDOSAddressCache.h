#pragma once

#include <array>
#include <cstdint>

namespace KOS {

// A direct-mapped cache of sector numbers: keys that are equal modulo 64 displace each other. 0xFFFF is no key.
class CKDOSAddressCache {
public:
    virtual ~CKDOSAddressCache() = default;

    void Clear() { entries_.fill({}); }

    void Put(uint16_t key, uint16_t value)
    {
        if (key != kNone)
            entries_[key % kEntries] = {key, value};
    }

    // On a miss `value` stays as it is.
    bool Get(uint16_t key, uint16_t& value) const
    {
        const Entry& entry = entries_[key % kEntries];
        if (key == kNone || entry.key != key)
            return false;
        value = entry.value;
        return true;
    }

private:
    static constexpr uint16_t kNone = 0xFFFF;
    static constexpr unsigned kEntries = 64;

    struct Entry {
        uint16_t key = kNone;
        uint16_t value = kNone;
    };

    std::array<Entry, kEntries> entries_;
};

} // namespace KOS
