#include "filesystem/core/IKPartitionChecker.h"

#include <string_view>

namespace KOS {
namespace {

constexpr std::string_view kLetterOfType = "PLIFDAR";
constexpr char kErasedLetter = 'U';

} // namespace

char IKPartitionChecker::TypeToLetter(SectorType type)
{
    if (type == SectorType::Erased)
        return kErasedLetter;
    Require(static_cast<size_t>(type) < kLetterOfType.size());
    return kLetterOfType[static_cast<size_t>(type)];
}

SectorType IKPartitionChecker::LetterToType(char letter)
{
    const size_t type = kLetterOfType.find(letter);
    Require(type != std::string_view::npos);
    return static_cast<SectorType>(type);
}

} // namespace KOS
