// The System Control Space: SysTick, the NVIC's enables and priorities,
// and the identification register, in one 4 KB mapping that decodes its
// own offsets. It knows nothing of the core beyond what DeviceHost gives.
#ifndef HUMITRACE_EMU_DEVICES_SCS_H
#define HUMITRACE_EMU_DEVICES_SCS_H

#include <array>
#include <cstdint>

#include "device.h"
#include "systick.h"

namespace emu {

constexpr std::uint32_t kScsBase = 0xE000E000;

class Scs final : public Device {
public:
    explicit Scs(DeviceHost &host) : Device("the System Control Space", kScsBase, host), systick_(host) {}

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    bool peek(std::uint32_t offset, std::uint32_t &value) const override;
    void reset() override;

    // SysTick's current value register, and what a read of it gives at
    // `cycle`: a read without side effects, so one foreseen is one made.
    static constexpr std::uint32_t counter_address() { return kScsBase + kSysTickOffset + 8; }
    std::uint32_t counter_at(std::uint64_t cycle) const { return systick_.value(cycle); }

private:
    SysTick systick_;
    std::uint32_t nvic_enabled_ = 0;
    std::array<std::uint32_t, 8> nvic_priority_{};
};

} // namespace emu

#endif
