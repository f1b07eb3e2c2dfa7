#pragma once

#include <cstdint>

inline constexpr uint16_t kModbusInitial = 0xFFFF;
inline constexpr uint16_t kCcittInitial = 0;

// CRC-16/MODBUS with the two bytes of `initial` and of the result exchanged: the high byte is the one that Modbus
// sends first. "123456789" gives 0x374B.
uint16_t Crc16Modbus(const uint8_t* data, uint32_t length, uint16_t initial);

// Polynomial 0x1021, most significant bit first; CRC-16/XMODEM when `initial` is 0. "123456789" then gives 0x31C3.
uint16_t Crc16Ccitt(const uint8_t* data, uint32_t length, uint16_t initial);
// The same with `initial` 0, without tables.
uint16_t Crc16CcittBitwise(const uint8_t* data, uint32_t length);
