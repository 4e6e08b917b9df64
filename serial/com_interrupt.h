#pragma once
// The UART's interrupt handler. Entered only through the interrupt vector
// that ComInstall sets, with interrupts disabled; never called.

void ComInterrupt();
