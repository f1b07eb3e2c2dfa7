#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Simulated {

// The bytes of a volume, in memory or mapped from a file.
class Medium {
public:
    // Every byte is 0xFF, as on an erased chip.
    explicit Medium(uint32_t diskSectors);
    // The file is the raw volume, and writes go through to it. Throws `std::system_error` when it cannot be mapped.
    explicit Medium(const std::string& path);
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;
    ~Medium();

    std::span<uint8_t> Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> memory_;
    std::span<uint8_t> bytes_;
    bool mapped_ = false;
};

} // namespace Simulated
