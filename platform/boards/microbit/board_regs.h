// The port's access to the micro:bit's registers; their addresses and
// fields are in regs.h.
#ifndef HUMITRACE_MICROBIT_REGS_H
#define HUMITRACE_MICROBIT_REGS_H

#include "platform/boards/microbit/regs.h"
#include "platform/common/mmio.h"

namespace microbit {
using mmio::reg;
} // namespace microbit

#endif
