// The port's access to the micro:bit's registers; their addresses and
// fields are in regs.h.
#ifndef HUMITRACE_MICROBIT_REGS_H
#define HUMITRACE_MICROBIT_REGS_H

#include <stdint.h>

#include "platform/boards/microbit/regs.h"

namespace microbit {

inline volatile uint32_t &reg(uintptr_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

} // namespace microbit

#endif
