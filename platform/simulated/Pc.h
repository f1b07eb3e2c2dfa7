#pragma once

#include "platform/simulated/Drive.h"
#include "platform/simulated/Screen.h"

#include <map>

// The PC behind platform/Platform.h in every build but the Windows one, and the controls that tests have over it:
//
//     Simulated::Drive& meter = Simulated::ResetPc().PlugMeter('E', Simulated::kChip528x4096);
//     meter.InjectFault(Simulated::Fault::Unplug, 3, Simulated::Transfers::Writes);
namespace Simulated {

class Pc {
public:
    // An erased meter in memory. The drive lives until the next reset; the letter (A to Z) must be free.
    Drive& PlugMeter(char letter, uint32_t diskSectors = kChip264x2048, const UsbIds& ids = {});
    // A meter whose raw volume is an existing file.
    Drive& PlugMeterFile(char letter, const std::string& path, const UsbIds& ids = {});
    Drive& DriveAt(char letter) { return drives_.at(letter); }

    size_t OpenHandles() const;

    Platform::SystemVersion version{10, 0, 1};
    std::wstring documentsFolder = L"C:\\Users\\User\\Documents";
    // Only sleeping moves the clock, and takes no real time.
    uint64_t clockMilliseconds = 0;

    // The library's standard output and its log file go nowhere unless asked for.
    bool echoOutput = false; // To the real standard output.
    bool captureText = false;
    std::string output;
    std::string log;
    // Every path that was opened as a log file.
    std::vector<std::string> logPaths;
    bool logFileOpens = true;

    // With a screen the standard output is a console.
    std::optional<Screen> screen;

private:
    friend class Internals;

    Drive& Plug(char letter, std::unique_ptr<Medium> medium, const UsbIds& ids);

    std::map<char, Drive> drives_;
};

Pc& ThePc();
// Back to a PC without drives. Handles from before are invalid.
Pc& ResetPc();

} // namespace Simulated
