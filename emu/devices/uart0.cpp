#include "uart0.h"

#include <algorithm>
#include <string>

namespace emu {

namespace {

constexpr std::uint32_t kUartDivisor = 420; // the rate sim::Uart sends at

} // namespace

std::uint32_t Uart0::read(std::uint32_t offset, unsigned)
{
    switch (offset) {
    case 0x00: return 0; // the receiver is never enabled
    case 0x04: {
        if (!uart_.fifo_full())
            return 0;
        // Full until the first character still waiting starts on the wire.
        const auto &sent = uart_.sent();
        sim::Ns now = uart_.clock().now();
        auto waiting = std::upper_bound(sent.begin(), sent.end(), now,
                                        [](sim::Ns t, const sim::Uart::Char &c) { return t < c.start; });
        if (waiting != sent.end())
            host().unchanged_until(waiting->start);
        return 1;
    }
    case 0x08: return ctrl_;
    case 0x10: return baud_;
    }
    no_register("UART0", offset, false);
    return 0;
}

bool Uart0::peek(std::uint32_t offset, std::uint32_t &value) const
{
    switch (offset) {
    case 0x00: value = 0; return true;
    case 0x04: value = uart_.fifo_full() ? 1 : 0; return true;
    case 0x08: value = ctrl_; return true;
    case 0x10: value = baud_; return true;
    }
    return false;
}

void Uart0::write(std::uint32_t offset, unsigned, std::uint32_t v)
{
    switch (offset) {
    case 0x00:
        if (!(ctrl_ & 1))
            return host().fault("UART0 data written with its transmitter disabled");
        if (baud_ != kUartDivisor)
            return host().fault("UART0 sends at divisor " + std::to_string(baud_) +
                                "; the board's serial line runs at " + std::to_string(kUartDivisor));
        if (uart_.fifo_full())
            return host().fault("UART0 data written while its transmit FIFO is full (the character is lost)");
        uart_.put(static_cast<std::uint8_t>(v & 0xFF));
        return;
    case 0x04: return; // clears overrun flags, which a transmitter that waits never sets
    case 0x08: ctrl_ = v; return;
    case 0x10: baud_ = v & 0xFFFFF; return;
    }
    no_register("UART0", offset, true);
}

void Uart0::reset()
{
    uart_.clear_fifo();
    ctrl_ = baud_ = 0;
}

} // namespace emu
