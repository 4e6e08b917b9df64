#pragma once
// The four standard serial ports: UART base address, interrupt vector and
// 8259 request line, indexed by port number - 1. The vector is stored, not
// computed; in every row it is 8 plus the request line.

#include <array>
#include <cstdint>

inline constexpr std::uint16_t ComFirstPort = 1;
inline constexpr std::uint16_t ComLastPort = 4;

inline constexpr std::array<std::int16_t, ComLastPort> ComBaseTable = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
inline constexpr std::array<std::uint8_t, ComLastPort> ComVectorTable = {0x0C, 0x0B, 0x0C, 0x0B};
inline constexpr std::array<std::uint8_t, ComLastPort> ComIrqTable = {4, 3, 4, 3};
