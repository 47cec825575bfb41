// SysTick: a 24-bit down-counter at the core clock, worked out from the
// cycle count rather than ticked. It holds the counter's state and its
// four registers (offsets from CSR); the SCS maps it.
#ifndef HUMITRACE_EMU_DEVICES_SYSTICK_H
#define HUMITRACE_EMU_DEVICES_SYSTICK_H

#include <cstdint>

#include "emu/devices/device.h"

namespace emu {

class SysTick {
public:
    explicit SysTick(DeviceHost &host) : host_(host) {}

    // Offsets from CSR (board::systick): CSR, RVR, CVR, CALIB.
    std::uint32_t read(std::uint32_t offset);
    void write(std::uint32_t offset, std::uint32_t value);
    void reset(std::uint64_t now);
    // What read(offset) gives at cycle `now`, leaving COUNTFLAG as it is.
    std::uint32_t peek(std::uint32_t offset, std::uint64_t now) const;

    // The counter's value at cycle `now`, without a read's side effects.
    std::uint32_t value(std::uint64_t now) const;

private:
    // Did the counter count down to 0 in (checked_, now]?
    bool counted_to_zero(std::uint64_t now) const;
    // ... folded into COUNTFLAG.
    void fold(std::uint64_t now);
    std::uint32_t csr(std::uint64_t now) const;
    void rebase(std::uint64_t now);

    DeviceHost &host_;
    // From base_value_ at base_cycle_ it counts down to 0, reloads RVR on
    // the next cycle, and so on.
    bool enabled_ = false;
    std::uint32_t rvr_ = 0;
    std::uint32_t base_value_ = 0;
    std::uint64_t base_cycle_ = 0;
    bool countflag_ = false;
    std::uint64_t checked_ = 0; // zeros up to this cycle are in countflag_
};

} // namespace emu

#endif
