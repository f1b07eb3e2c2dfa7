#include "Src/Functions/Crc16.h"

#include <array>
#include <utility>

// With its bytes exchanged, the register of the reflected Modbus CRC moves a byte at a time just as the CCITT register
// does, so the two differ only in their tables.
namespace {

// Bytes folded in at once. Their look-ups do not wait for each other, as those of a single table must.
constexpr unsigned kSlices = 16;

// [k][b]: the register after byte b and k zero bytes, starting from 0.
using Tables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr uint16_t CcittBits(uint16_t crc, uint8_t byte)
{
    unsigned bits = crc ^ unsigned { byte } << 8;
    for (int bit = 0; bit < 8; ++bit)
        bits = bits << 1 ^ ((bits & 0x8000) != 0 ? 0x1021 : 0);
    return static_cast<uint16_t>(bits);
}

constexpr uint16_t CcittOfByte(uint8_t byte)
{
    return CcittBits(0, byte);
}

constexpr uint16_t ModbusOfByte(uint8_t byte)
{
    unsigned bits = byte;
    for (int bit = 0; bit < 8; ++bit)
        bits = bits >> 1 ^ ((bits & 1) != 0 ? 0xA001 : 0);
    return static_cast<uint16_t>(bits << 8 | bits >> 8);
}

constexpr uint16_t AddByte(const Tables& tables, uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>(crc << 8 ^ tables[0][crc >> 8 ^ byte]);
}

constexpr Tables MakeTables(uint16_t (*ofByte)(uint8_t))
{
    Tables tables{};
    for (unsigned byte = 0; byte < 256; ++byte)
        tables[0][byte] = ofByte(static_cast<uint8_t>(byte));
    for (unsigned slice = 1; slice < kSlices; ++slice) {
        for (unsigned byte = 0; byte < 256; ++byte)
            tables[slice][byte] = AddByte(tables, tables[slice - 1][byte], 0);
    }
    return tables;
}

constexpr Tables kModbusTables = MakeTables(ModbusOfByte);
constexpr Tables kCcittTables = MakeTables(CcittOfByte);

// Only the first two bytes of a block meet the register.
template <unsigned... kRest>
uint16_t AddBlock(const Tables& tables, uint16_t crc, const uint8_t* block, std::integer_sequence<unsigned, kRest...>)
{
    const unsigned rest = (tables[kSlices - 3 - kRest][block[2 + kRest]] ^ ...);
    return static_cast<uint16_t>(rest ^ tables[kSlices - 1][crc >> 8 ^ block[0]] ^
                                 tables[kSlices - 2][(crc & 0xFF) ^ block[1]]);
}

uint16_t Crc16(const Tables& tables, const uint8_t* data, uint32_t length, uint16_t crc)
{
    for (; length >= kSlices; data += kSlices, length -= kSlices)
        crc = AddBlock(tables, crc, data, std::make_integer_sequence<unsigned, kSlices - 2>());
    for (uint32_t i = 0; i < length; ++i)
        crc = AddByte(tables, crc, data[i]);
    return crc;
}

} // namespace

uint16_t Crc16Modbus(const uint8_t* data, uint32_t length, uint16_t initial)
{
    return Crc16(kModbusTables, data, length, initial);
}

uint16_t Crc16Ccitt(const uint8_t* data, uint32_t length, uint16_t initial)
{
    return Crc16(kCcittTables, data, length, initial);
}

uint16_t Crc16CcittBitwise(const uint8_t* data, uint32_t length)
{
    uint16_t crc = kCcittInitial;
    for (uint32_t i = 0; i < length; ++i)
        crc = CcittBits(crc, data[i]);
    return crc;
}
