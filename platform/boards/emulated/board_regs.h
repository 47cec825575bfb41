// The port's access to the emulated board's registers; their addresses
// and fields are in regs.h, shared with the emulator's models.
#ifndef HUMITRACE_BOARD_REGS_H
#define HUMITRACE_BOARD_REGS_H

#include "platform/boards/emulated/regs.h"
#include "platform/common/mmio.h"

namespace board {
using mmio::reg;
} // namespace board

#endif
