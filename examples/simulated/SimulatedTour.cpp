// Runs ../tour.c, unchanged, on a simulated PC with a freshly formatted meter in drive E.

#include "examples/simulated/FormatFlash.h"
#include "platform/simulated/Pc.h"

#include <cstdio>
#include <cstdlib>

extern "C" int Tour();

int main()
{
    Simulated::ThePc().PlugMeter('E', Simulated::kChip528x4096);
    if (!FormatFlash(L"E", {{'A', 8, 2055}})) {
        std::puts("The simulated meter could not be formatted.");
        return EXIT_FAILURE;
    }
    return Tour();
}
