// The console program without hardware. Its meter, drive E, is the raw volume in the file that the environment variable
// KDS_SIMULATED_METER names, by default simulated-meter.bin. A missing file is created as an erased 264 x 2048 chip.

#include "platform/simulated/Pc.h"
#include "sources/application/mains/console/ConsoleMain.h"
#include "support/CFile.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

void CreateErasedVolume(const std::string& path)
{
    const Simulated::Medium erased(Simulated::kChip264x2048);
    CFile file(path.c_str(), "wb");
    if (!file || !file.Write(erased.Bytes().data(), erased.Bytes().size()) || !file.Close())
        throw std::runtime_error(path + ": cannot be created");
    std::fprintf(stderr, "Created the simulated meter %s\n", path.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const char* chosen = std::getenv("KDS_SIMULATED_METER");
        const std::string path = chosen != nullptr ? chosen : "simulated-meter.bin";
        if (!std::filesystem::exists(path))
            CreateErasedVolume(path);
        Simulated::ThePc().PlugMeterFile('E', path);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "No simulated meter: %s\n", error.what());
        return EXIT_FAILURE;
    }
    Simulated::ThePc().echoOutput = true;
    return KDS::ConsoleMain(argc, argv);
}
