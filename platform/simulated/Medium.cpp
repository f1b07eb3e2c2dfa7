#include "platform/simulated/Medium.h"

#include "platform/Platform.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace Simulated {

Medium::Medium(uint32_t diskSectors) : memory_(size_t{diskSectors} * Platform::kDiskSectorSize, 0xFF), bytes_(memory_)
{}

Medium::Medium(const std::string& path)
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb+"), std::fclose);
    if (!file)
        throw std::system_error(errno, std::generic_category(), path);

    const size_t size = std::filesystem::file_size(path);
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(file.get()), 0);
    if (mapping == MAP_FAILED)
        throw std::system_error(errno, std::generic_category(), path);
    bytes_ = {static_cast<uint8_t*>(mapping), size};
    mapped_ = true;
}

Medium::~Medium()
{
    if (mapped_)
        munmap(bytes_.data(), bytes_.size());
}

} // namespace Simulated
