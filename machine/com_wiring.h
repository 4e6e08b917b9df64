#pragma once
// Where the PC's serial adapters sit on the board: COM1 to COM4, each at its
// I/O base with its request line to the 8259 (COM3 shares line 4 with COM1,
// COM4 line 3 with COM2).

#include <array>

#include "machine/io_port.h"

namespace machine {

struct ComWiring {
  IoPort base;
  int irq;
};

inline constexpr int kComPortCount = 4;

// Index 0 is COM1.
inline constexpr std::array<ComWiring, kComPortCount> kComWiring{{{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}}};

}  // namespace machine
