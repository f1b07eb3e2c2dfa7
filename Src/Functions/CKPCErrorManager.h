#pragma once

// The one reaction to a programming error. Whatever the flash, the device or a host's argument can cause is a status
// and never comes here.
class CKPCErrorManager {
public:
    // Reports one fixed message, whatever the code, and ends the process.
    [[noreturn]] static void RaiseError(int code);
};

constexpr void Require(bool invariant)
{
    if (!invariant)
        CKPCErrorManager::RaiseError(0);
}
