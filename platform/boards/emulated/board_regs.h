// The port's access to the emulated board's registers; their addresses
// and fields are in regs.h, shared with the emulator's models.
#ifndef HUMITRACE_BOARD_REGS_H
#define HUMITRACE_BOARD_REGS_H

#include <stdint.h>

#include "platform/boards/emulated/regs.h"

namespace board {

inline volatile uint32_t &reg(uintptr_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

} // namespace board

#endif
