#pragma once

#include <cstddef>

// Watches everything that the program takes with `new`, in the sizes that the allocator really hands out.
namespace HeapMeter {

// What is held now no longer counts.
void Restart();
// The most that was held at once since then.
size_t Peak();

} // namespace HeapMeter
