// The System Control Space: SysTick, the NVIC's enables and priorities,
// and the identification register, in one 4 KB mapping that decodes its
// own offsets. It knows nothing of the core beyond what DeviceHost gives.
#ifndef HUMITRACE_EMU_DEVICES_SCS_H
#define HUMITRACE_EMU_DEVICES_SCS_H

#include <array>
#include <cstdint>

#include "emu/devices/device.h"
#include "emu/devices/systick.h"
#include "platform/boards/emulated/regs.h"

namespace emu {

class Scs final : public Device, public DownCounter {
public:
    // `has_systick` false: a core built without SysTick (the micro:bit's),
    // where any access to its registers stops the run, named.
    Scs(const char *name, std::uint32_t base, DeviceHost &host, bool has_systick = true)
        : Device(name, base, host), systick_(host), has_systick_(has_systick)
    {
    }

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    bool peek(std::uint32_t offset, std::uint32_t &value) const override;
    void reset() override;
    std::optional<Poll> polls(std::uint32_t offset) const override;

    // SysTick's current value register, and what a read of it gives at
    // `cycle`: a read without side effects, so one foreseen is one made.
    const DownCounter *counter() const override { return has_systick_ ? this : nullptr; }
    std::uint32_t counter_address() const override
    {
        return base() + board::scs::kSysTickOffset + board::systick::kCvrOffset;
    }
    std::uint32_t counter_at(std::uint64_t cycle) const override { return systick_.value(cycle); }

private:
    bool lacks_systick(std::uint32_t offset, bool write);

    SysTick systick_;
    bool has_systick_;
    std::uint32_t nvic_enabled_ = 0;
    std::array<std::uint32_t, (board::scs::kIprEnd - board::scs::kIprOffset) / 4> nvic_priority_{};
};

} // namespace emu

#endif
