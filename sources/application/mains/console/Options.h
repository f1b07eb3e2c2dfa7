#pragma once

#include <cstdint>
#include <optional>

namespace KDS {

enum class ExitStatus { Done = 0, Failed = 1, SeveralMeters = 2, NothingToDo = 3 };

enum class Direction { None, ToMeter, FromMeter };

struct CopySettings {
    const char* imagePath = nullptr;
    bool verbose = false;
    // The file's bytes for each flash sector: 264, or 512 for the whole disk sector that holds it.
    uint16_t blockSize = 264;
    // A page in each transfer, in place of a sector.
    bool pageMode = false;
};

struct Options {
    bool test = false; // Wins over a direction.
    Direction direction = Direction::None;
    std::optional<uint32_t> disk = 0; // None for an argument that is no disk number.
    CopySettings copy;
};

// Answers a status when the program is to end here, having printed why. The options point into `argv`.
std::optional<ExitStatus> ReadOptions(int argc, char** argv, Options& options);

// Prints the line and answers the status.
ExitStatus EndWith(ExitStatus status, const char* line);

} // namespace KDS
