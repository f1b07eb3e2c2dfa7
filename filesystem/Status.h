#pragma once

#include <cstdint>
#include <utility>

namespace KOS {

// One numbering for the whole library; the exports hand these numbers to the host.
enum class [[nodiscard]] Status : int32_t{
    Ok = 0,
    Busy = 1,
    TransferIncomplete = 1, // From a store: a transfer began and did not end.
    BadArgument = 2,
    NotFound = 3, // Also the end of a listing.
    Exists = 4,
    ReadOnly = 5,
    OutOfRange = 6,
    NotAFile = 7,
    NotADirectory = 8,
    ChecksumMismatch = 9,
    Inconsistent = 10,
    NoMemory = 11,
    NotSupported = 12,
    DeviceLost = 14, // Also any other input/output failure.
    NoSpace = 15,
    NotOpen = 16,
    BeyondEnd = 17,
    NotEmpty = 18,
    AccessDenied = 19,
    UpdateOpen = 20,
    CommitPending = 21,
};

// The flash was read and is wrong, as opposed to a transfer that failed and says nothing about the flash.
constexpr bool IsDamage(Status status)
{
    return status == Status::ChecksumMismatch || status == Status::Inconsistent;
}

// The status of a read whose damage the caller judges for itself: only a failed transfer stands.
constexpr Status UnlessDamage(Status status)
{
    return IsDamage(status) ? Status::Ok : status;
}

// The status of a step whose inconsistency the caller leaves aside: every other failure stands.
constexpr Status UnlessInconsistent(Status status)
{
    return status == Status::Inconsistent ? Status::Ok : status;
}

// The status of a read that the caller cannot do without: damage leaves it inconsistent, a failed transfer stands.
constexpr Status DamageIsInconsistent(Status status)
{
    return IsDamage(status) ? Status::Inconsistent : status;
}

// A value, or the status that says why there is none.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Status error) : error_(error) {}

    explicit operator bool() const { return error_ == Status::Ok; }
    Status Error() const { return error_; }

    T& operator*() { return value_; }
    const T& operator*() const { return value_; }
    T* operator->() { return &value_; }
    const T* operator->() const { return &value_; }

private:
    T value_{};
    Status error_ = Status::Ok;
};

constexpr Status StatusOf(Status status)
{
    return status;
}

template <class Outcome>
Status StatusOf(const Outcome& outcome)
{
    return outcome.Error();
}

} // namespace KOS

// Returns from the calling function with the status of a `Status`, `Result` or `HeldSector` that is not `Ok`.
#define KOS_TRY(...) KOS_TRY_NUMBERED(__COUNTER__, __VA_ARGS__)

// Each use has a variable of its own, since one can stand in a lambda within another.
#define KOS_TRY_NUMBERED(number, ...) KOS_TRY_WITH(number, __VA_ARGS__)
#define KOS_TRY_WITH(number, ...)                                                                                      \
    do {                                                                                                               \
        if (const ::KOS::Status status##number = ::KOS::StatusOf(__VA_ARGS__); status##number != ::KOS::Status::Ok)    \
            return status##number;                                                                                     \
    } while (false)
