#include "bench/HeapMeter.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

size_t g_held = 0;
size_t g_start = 0;
size_t g_peak = 0;

void* Take(void* block)
{
    if (block == nullptr)
        throw std::bad_alloc();
    g_held += malloc_usable_size(block);
    g_peak = std::max(g_peak, g_held);
    return block;
}

void GiveBack(void* block)
{
    g_held -= malloc_usable_size(block);
    std::free(block);
}

} // namespace

void HeapMeter::Restart()
{
    g_start = g_peak = g_held;
}

size_t HeapMeter::Peak()
{
    return g_peak - g_start;
}

// The array and non-throwing forms end up in these.

void* operator new(size_t size)
{
    return Take(std::malloc(size));
}

void* operator new(size_t size, std::align_val_t alignment)
{
    return Take(memalign(static_cast<size_t>(alignment), size));
}

void operator delete(void* block) noexcept
{
    GiveBack(block);
}

void operator delete(void* block, size_t) noexcept
{
    GiveBack(block);
}

void operator delete(void* block, std::align_val_t) noexcept
{
    GiveBack(block);
}

void operator delete(void* block, size_t, std::align_val_t) noexcept
{
    GiveBack(block);
}
