// The micro:bit's UART0 over the board's sim::Uart: no FIFO, one character
// in the shifter, TXDRDY set when it has gone. It checks that the image
// sends as the board's serial line runs (enabled, started, on the
// interface chip's pin, at the rate for 115,200 baud, 8N1) and that no
// character is written over one still on the wire.
#ifndef HUMITRACE_EMU_DEVICES_NRF_UART_H
#define HUMITRACE_EMU_DEVICES_NRF_UART_H

#include <cstdint>

#include "emu/devices/device.h"
#include "sim/models/uart.h"

namespace emu {

// A bit at BAUDRATE 0x01D7E000: 2^32 / (0x01D7E000 x 16 MHz) s, in ps.
constexpr std::uint64_t kNrfUartBitPs = 8'680'265;

class NrfUart final : public Device {
public:
    NrfUart(const char *name, std::uint32_t base, DeviceHost &host, sim::Uart &uart);

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    bool peek(std::uint32_t offset, std::uint32_t &value) const override;
    void reset() override;
    // Its ready event's reads are the polls of a UART without FIFO.
    std::optional<Poll> polls(std::uint32_t offset) const override;

private:
    bool ready(sim::Ns now) const { return txdrdy_ || (on_wire_ && now >= ready_at_); }
    void send(std::uint32_t value);

    sim::Uart &uart_;
    bool started_ = false;
    bool txdrdy_ = false;
    bool on_wire_ = false; // a character written, its TXDRDY not yet come
    sim::Ns ready_at_ = 0;
    std::uint32_t enable_ = 0, psel_txd_ = 0xFFFFFFFF, psel_rxd_ = 0xFFFFFFFF, baudrate_ = 0x04000000, config_ = 0;
};

} // namespace emu

#endif
