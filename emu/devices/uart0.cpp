#include "emu/devices/uart0.h"

#include <algorithm>
#include <string>

namespace emu {

namespace {

using namespace board::uart;

} // namespace

std::uint32_t Uart0::read(std::uint32_t offset, unsigned)
{
    switch (offset) {
    case kDataOffset: return 0; // the receiver is never enabled
    case kStateOffset: {
        if (!uart_.fifo_full())
            return 0;
        // Full until the first character still waiting starts on the wire.
        const auto &sent = uart_.sent();
        sim::Ns now = uart_.clock().now();
        auto waiting = std::upper_bound(sent.begin(), sent.end(), now,
                                        [](sim::Ns t, const sim::Uart::Char &c) { return t < c.start; });
        if (waiting != sent.end())
            host().unchanged_until(waiting->start);
        return kStateTxFull;
    }
    case kCtrlOffset: return ctrl_;
    case kBaudDivOffset: return baud_;
    }
    no_register(name(), offset, false);
    return 0;
}

bool Uart0::peek(std::uint32_t offset, std::uint32_t &value) const
{
    switch (offset) {
    case kDataOffset: value = 0; return true;
    case kStateOffset: value = uart_.fifo_full() ? kStateTxFull : 0; return true;
    case kCtrlOffset: value = ctrl_; return true;
    case kBaudDivOffset: value = baud_; return true;
    }
    return false;
}

void Uart0::write(std::uint32_t offset, unsigned, std::uint32_t v)
{
    switch (offset) {
    case kDataOffset:
        if (!(ctrl_ & kCtrlTxEnable))
            return host().fault("UART0 data written with its transmitter disabled");
        // The divisor the board's serial line (sim::Uart) runs at.
        if (baud_ != kBaudDivisor)
            return host().fault("UART0 sends at divisor " + std::to_string(baud_) +
                                "; the board's serial line runs at " + std::to_string(kBaudDivisor));
        if (uart_.fifo_full())
            return host().fault("UART0 data written while its transmit FIFO is full (the character is lost)");
        uart_.put(static_cast<std::uint8_t>(v & 0xFF));
        return;
    case kStateOffset: return; // clears overrun flags, which a transmitter that waits never sets
    case kCtrlOffset: ctrl_ = v; return;
    case kBaudDivOffset: baud_ = v & kBaudDivMask; return;
    }
    no_register(name(), offset, true);
}

void Uart0::reset()
{
    uart_.clear_fifo();
    ctrl_ = baud_ = 0;
}

} // namespace emu
