#include "emu/devices/nrf_uart.h"

#include <string>

#include "platform/boards/microbit/regs.h"

namespace emu {

namespace {

using namespace microbit::uart;

constexpr const char *kModelled =
    "UART0 as modelled (STARTTX, STOPTX, TXDRDY, ENABLE, PSELTXD, PSELRXD, TXD, BAUDRATE, CONFIG)";

} // namespace

NrfUart::NrfUart(const char *name, std::uint32_t base, DeviceHost &host, sim::Uart &uart)
    : Device(name, base, host), uart_(uart)
{
    uart_.set_line(kNrfUartBitPs, 1);
}

bool NrfUart::peek(std::uint32_t offset, std::uint32_t &value) const
{
    switch (offset) {
    case kEventsTxdRdyOffset: value = ready(uart_.clock().now()) ? 1 : 0; return true;
    case kEnableOffset: value = enable_; return true;
    case kPselTxdOffset: value = psel_txd_; return true;
    case kPselRxdOffset: value = psel_rxd_; return true;
    case kBaudrateOffset: value = baudrate_; return true;
    case kConfigOffset: value = config_; return true;
    }
    return false;
}

std::uint32_t NrfUart::read(std::uint32_t offset, unsigned)
{
    switch (offset) {
    case kTasksStartTxOffset:
    case kTasksStopTxOffset: host().fault("read of a task register of UART0 (write only)"); return 0;
    case kTxdOffset: host().fault("read of UART0's TXD, which is write only"); return 0;
    case kEventsTxdRdyOffset: {
        sim::Ns now = uart_.clock().now();
        if (on_wire_ && now >= ready_at_) {
            txdrdy_ = true;
            on_wire_ = false;
        }
        if (on_wire_)
            host().unchanged_until(ready_at_);
        return txdrdy_ ? 1 : 0;
    }
    }
    std::uint32_t v = 0;
    if (!peek(offset, v))
        no_register(kModelled, offset, false);
    return v;
}

void NrfUart::send(std::uint32_t v)
{
    if (enable_ != kEnableOn)
        return host().fault("UART0's TXD written with the block not enabled (ENABLE " + hex32(enable_) + ")");
    if (!started_)
        return host().fault("UART0's TXD written before its transmitter was started (TASKS_STARTTX)");
    if (psel_txd_ != microbit::kPinTx)
        return host().fault("UART0 sends on pin " + std::to_string(psel_txd_) + "; the interface chip reads P0." +
                            std::to_string(microbit::kPinTx));
    if (baudrate_ != kBaud115200)
        return host().fault("UART0 sends at BAUDRATE " + hex32(baudrate_) +
                            "; the board's serial line runs at 115,200 baud (0x01D7E000)");
    if (config_ != kConfig8N1)
        return host().fault("UART0 sends with CONFIG " + hex32(config_) +
                            "; the board's serial line is 8N1 without flow control (0)");
    sim::Ns now = uart_.clock().now();
    if (on_wire_ && now < ready_at_)
        return host().fault("UART0's TXD written while the character before is still on the wire (its TXDRDY not yet "
                            "come): there is no FIFO, the character is lost");
    if (on_wire_)
        txdrdy_ = true;
    uart_.put(static_cast<std::uint8_t>(v & 0xFF));
    on_wire_ = true;
    // TXDRDY comes once the character has been transmitted: at the end
    // of its stop bit.
    ready_at_ = uart_.idle_at();
}

void NrfUart::write(std::uint32_t offset, unsigned, std::uint32_t v)
{
    auto task = [&](bool &to, bool value) {
        if (v != microbit::kTrigger)
            return host().fault("a task register of UART0 written " + hex32(v) + ": a task takes 1 only");
        to = value;
    };
    switch (offset) {
    case kTasksStartTxOffset: return task(started_, true);
    // The character under way, if any, is finished (its TXDRDY comes).
    case kTasksStopTxOffset: return task(started_, false);
    case kEventsTxdRdyOffset:
        if (v != microbit::kEventClear)
            return host().fault("UART0's EVENTS_TXDRDY written " + hex32(v) + ": an event takes 0 only");
        if (on_wire_ && uart_.clock().now() >= ready_at_)
            on_wire_ = false;
        txdrdy_ = false;
        return;
    case kEnableOffset:
        if (v != kEnableOn && v != kEnableOff)
            return host().fault("UART0's ENABLE written " + hex32(v) + ": 4 enables it, 0 disables it");
        enable_ = v;
        return;
    case kPselTxdOffset: psel_txd_ = v; return;
    case kPselRxdOffset: psel_rxd_ = v; return;
    case kTxdOffset: return send(v);
    case kBaudrateOffset: baudrate_ = v; return;
    case kConfigOffset: config_ = v & 0xF; return;
    }
    no_register(kModelled, offset, true);
}

std::optional<Poll> NrfUart::polls(std::uint32_t offset) const
{
    if (offset == kEventsTxdRdyOffset)
        return Poll::uart_ready;
    return std::nullopt;
}

void NrfUart::reset()
{
    uart_.clear_fifo();
    started_ = txdrdy_ = on_wire_ = false;
    ready_at_ = 0;
    enable_ = 0;
    psel_txd_ = psel_rxd_ = 0xFFFFFFFF;
    baudrate_ = 0x04000000;
    config_ = 0;
}

} // namespace emu
