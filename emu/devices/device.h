// The face every device of the board shows the core: registers read and
// written at offsets from its base, with its own state behind them. A
// device knows its registers and its model, nothing of the core, the
// engine or the run.
#ifndef HUMITRACE_EMU_DEVICES_DEVICE_H
#define HUMITRACE_EMU_DEVICES_DEVICE_H

#include <cstdint>
#include <optional>
#include <string>

#include "sim/bus/clock.h"
#include "sim/formats/hex.h"

namespace emu {

// What a device may ask of the machine it sits in.
class DeviceHost {
public:
    // The core's cycle count at the access under way.
    virtual std::uint64_t cycle() const = 0;
    // The access is one the board refuses: the run ends with `what` and
    // the PC of the access.
    virtual void fault(const std::string &what) = 0;
    // The register just read reads the same until virtual time `at`: a
    // loop that polls it may be skipped up to then.
    virtual void unchanged_until(sim::Ns at) = 0;
    // The device's own deadline (a timer's expiry, a watchdog's): before
    // the first instruction that starts at or after cycle `at`, the
    // machine calls its deadline(). One deadline per device: a later
    // call replaces it; a reset clears it. No shortcut runs past it.
    virtual void schedule(std::uint64_t at) = 0;
    // The board resets before the next instruction (a watchdog that ran
    // out, a reset register written).
    virtual void request_reset() = 0;

protected:
    ~DeviceHost() = default;
};

// A free-running down-counter a wait may poll (SysTick): the register it
// is read at, and its value at a cycle without a read's side effects, so
// that the machine may count a wait's laps at once.
class DownCounter {
public:
    virtual std::uint32_t counter_address() const = 0;
    virtual std::uint32_t counter_at(std::uint64_t cycle) const = 0;

protected:
    ~DownCounter() = default;
};

// What a read that polls is waiting on, as the profile names it.
// A timer read after a store to its capture task each lap (timer): the
// wait may store to the device it reads, and nowhere else.
enum class Poll : std::uint8_t { uart_fifo, systick, uart_ready, timer };

class Device {
public:
    Device(const char *name, std::uint32_t base, DeviceHost &host) : name_(name), base_(base), host_(host) {}
    virtual ~Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Its name in messages ("UART0").
    const char *name() const { return name_; }
    std::uint32_t base() const { return base_; }

    // Aligned word accesses; the machine refuses any other before these.
    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
    // What a word read at the aligned `offset` would give, with none of the
    // read's effects (a debugger's look); false where no register is.
    virtual bool peek(std::uint32_t offset, std::uint32_t &value) const = 0;
    // Its state at a core reset.
    virtual void reset() = 0;
    // The deadline it asked for with DeviceHost::schedule came.
    virtual void deadline() {}
    // Its down-counter, if it has one.
    virtual const DownCounter *counter() const { return nullptr; }
    // What a read at `offset` polls, where the profile counts it as a poll.
    virtual std::optional<Poll> polls(std::uint32_t) const { return std::nullopt; }

protected:
    DeviceHost &host() { return host_; }
    const DeviceHost &host() const { return host_; }
    // An offset with no register behind it; `who` names the device as the
    // message has it.
    void no_register(const char *who, std::uint32_t offset, bool write);

private:
    const char *name_;
    std::uint32_t base_;
    DeviceHost &host_;
};

using sim::hex16;
using sim::hex32;

} // namespace emu

#endif
