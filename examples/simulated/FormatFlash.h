#pragma once

#include <cstdint>
#include <vector>

struct PartitionPlan {
    char letter;
    uint16_t firstPage;
    uint16_t lastPage;
};

// Gives a blank flash what a meter gets in the factory, and no export can: a table and empty V3 partitions. The path
// is a drive letter or an image file, and no meter may be open.
bool FormatFlash(const wchar_t* path, const std::vector<PartitionPlan>& plans);
