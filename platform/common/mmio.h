// A memory-mapped register, by its address: every board's port reaches its
// registers this way.
#ifndef HUMITRACE_MMIO_H
#define HUMITRACE_MMIO_H

#include <stdint.h>

namespace mmio {

inline volatile uint32_t &reg(uintptr_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

} // namespace mmio

#endif
