/*
 * String routines on characters of nine bits, built on two accessors that wrap the buffer anew for
 * each character. Lengths come from CountUpTo, and every copy or append ends in CopyTo, which
 * writes the terminator. No destination size is passed in, so the caller must provide the room,
 * and a source needs its terminator unless a limit stops the count first.
 */
#include "Src/Functions/Packed9Bit.h"

#include "Src/Functions/CKGenericRawData.h"
#include "Src/Functions/CKPCErrorManager.h"

#include <limits>

namespace {

constexpr uint8_t kCharacterBits = 9;
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();

uint32_t CharacterAt(const uint8_t* data, uint32_t index)
{
    // Character 1 takes bits 9 to 17: the upper seven bits of byte 1 and the lowest two of byte 2.
    return KOS::CKGenericRawData(data, 0).ReadBits(index * kCharacterBits, kCharacterBits);
}

void SetCharacter(uint8_t* data, uint32_t index, uint32_t character)
{
    // A null pointer would look like a read-only buffer to WriteBits, which would then drop the
    // character silently.
    Require(data != nullptr);
    KOS::CKGenericRawData(data, 0).WriteBits(index * kCharacterBits, kCharacterBits, character);
}

uint32_t CountUpTo(const uint8_t* data, uint32_t limit)
{
    uint32_t count = 0;
    // The limit is tested before the character is read, so a source cut off by its limit needs no
    // terminator.
    while (data != nullptr && count < limit && CharacterAt(data, count) != 0)
        ++count;
    return count;
}

// Counts first, so that a string can be appended to itself.
uint32_t CopyTo(uint8_t* destination, uint32_t start, const uint8_t* source, uint32_t limit)
{
    const uint32_t count = CountUpTo(source, limit);
    for (uint32_t i = 0; i < count; ++i)
        SetCharacter(destination, start + i, CharacterAt(source, i));
    SetCharacter(destination, start + count, 0);
    return count;
}

} // namespace

uint32_t Count9BitChars(const uint8_t* data)
{
    return CountUpTo(data, kNoLimit);
}

uint32_t Packed9BitSize(const uint8_t* data, uint32_t& count)
{
    if (data == nullptr)
        return 0;
    count = Count9BitChars(data);
    // The terminator is counted in and the bits are rounded up to bytes: 3 characters take (9 * 4
    // + 7) / 8 = 5.
    return (kCharacterBits * (count + 1) + 7) / 8;
}

uint32_t Packed9BitBytes(const uint8_t* data)
{
    uint32_t count = 0;
    return Packed9BitSize(data, count);
}

int16_t FindLast9BitChar(uint8_t* data, uint16_t character, bool cut)
{
    // Compares before it decrements, so the index runs from the last character down to 0 and an
    // empty string skips the loop. The terminator is not visited, so searching for 0 gives -1.
    for (uint32_t index = Count9BitChars(data); index-- > 0;) {
        if (CharacterAt(data, index) != character)
            continue;
        if (cut && index > 0)
            SetCharacter(data, index, 0);
        return static_cast<int16_t>(index);
    }
    return -1;
}

uint32_t Copy9BitString(uint8_t* destination, const uint8_t* source)
{
    return CopyTo(destination, 0, source, kNoLimit);
}

uint8_t* Copy9BitStringN(uint8_t* destination, const uint8_t* source, uint32_t limit)
{
    CopyTo(destination, 0, source, limit);
    return destination;
}

uint8_t* Append9BitString(uint8_t* destination, const uint8_t* source)
{
    return Append9BitStringN(destination, source, kNoLimit);
}

uint8_t* Append9BitStringN(uint8_t* destination, const uint8_t* source, uint32_t limit)
{
    if (destination == nullptr || source == nullptr)
        return nullptr;
    // Starting at the old length overwrites the old terminator. The limit counts the characters
    // taken from the source, not the length of the result.
    CopyTo(destination, Count9BitChars(destination), source, limit);
    return destination;
}
