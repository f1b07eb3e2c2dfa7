#include "Src/Functions/CKPCErrorManager.h"

// The check stays in every build.
#undef NDEBUG
#include <cassert>
#include <cstdlib>

void CKPCErrorManager::RaiseError(int /*code*/)
{
    // Service staff know the report by its line number, so that is pinned.
#line 27
    assert(false);
    std::abort(); // The Windows runtime lets the user ignore an assertion.
}
