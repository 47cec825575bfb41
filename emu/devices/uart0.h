// UART0 over the board's sim::Uart: data, state, control and baud
// divisor. It checks that the image sends as the board's serial line
// runs, and tells the machine when a full FIFO will next have room; it
// knows nothing of the code that polls it.
#ifndef HUMITRACE_EMU_DEVICES_UART0_H
#define HUMITRACE_EMU_DEVICES_UART0_H

#include <cstdint>

#include "emu/devices/device.h"
#include "platform/boards/emulated/regs.h"
#include "sim/models/uart.h"

namespace emu {

class Uart0 final : public Device {
public:
    Uart0(const char *name, std::uint32_t base, DeviceHost &host, sim::Uart &uart)
        : Device(name, base, host), uart_(uart)
    {
    }

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    bool peek(std::uint32_t offset, std::uint32_t &value) const override;
    void reset() override;
    // Each of its reads is the FIFO poll's, as the profile counts them.
    std::optional<Poll> polls(std::uint32_t) const override { return Poll::uart_fifo; }

private:
    sim::Uart &uart_;
    std::uint32_t ctrl_ = 0, baud_ = 0;
};

} // namespace emu

#endif
