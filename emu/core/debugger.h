// The machine and a debugger, each as the other sees it. The machine asks
// the debugger before every instruction whether the core halts there and
// tells it of every load and store it watches; while the core is halted
// the debugger looks at and changes the core through a DebugTarget. Time
// does not pass while it does: only the run loop moves the cycles.
#ifndef HUMITRACE_EMU_CORE_DEBUGGER_H
#define HUMITRACE_EMU_CORE_DEBUGGER_H

#include <cstdint>

namespace sim {
struct Board;
}

namespace emu {

// Register numbers as the target description has them.
constexpr unsigned kDebugRegs = 17; // r0-r12, sp, lr, pc, xpsr
constexpr unsigned kRegSp = 13, kRegLr = 14, kRegPc = 15, kRegXpsr = 16;

// The halted core, for the debugger.
class DebugTarget {
public:
    virtual std::uint32_t reg(unsigned n) const = 0;
    virtual void set_reg(unsigned n, std::uint32_t value) = 0;
    // Memory as the core's map has it; a device's registers as peeked,
    // with none of a read's effects. False when any byte is outside the
    // map or on no register.
    virtual bool read(std::uint32_t address, std::uint8_t *to, std::uint32_t size) const = 0;
    // RAM only: flash never changes, and a device register written from
    // outside would change the run behind the image's back.
    virtual bool write(std::uint32_t address, const std::uint8_t *from, std::uint32_t size) = 0;
    // The core's cycles since power-on; virtual time is ns_of() of it.
    virtual std::uint64_t cycle() const = 0;
    // The core's clock (the board's).
    virtual std::uint64_t cpu_hz() const = 0;
    virtual const sim::Board &board() const = 0;
    // A core reset here, as --reset-at makes one.
    virtual void reset() = 0;

protected:
    ~DebugTarget() = default;
};

class Debugger {
public:
    // The machine is set up on `board`, whose bus the debugger may watch
    // (never drive).
    virtual void attach(sim::Board &board) = 0;
    // Before the instruction at `address` executes: whether the core
    // halts there. Called for every instruction, so cheap.
    virtual bool stops_at(std::uint32_t address) = 0;
    // The instruction under way loads or stores `size` bytes at `address`.
    virtual void accessed(bool write, std::uint32_t address, unsigned size) = 0;
    // Whether the debugger wants to see each instruction in [address,
    // address + size) executed (a breakpoint or a step there), so that
    // the machine must not count a poll loop there at once.
    virtual bool watches_code(std::uint32_t address, std::uint32_t size) const = 0;
    // The core is halted before an instruction (stops_at said so): serve
    // the debugger until it resumes. False: it ended the run.
    virtual bool halted(DebugTarget &target) = 0;

protected:
    ~Debugger() = default;
};

} // namespace emu

#endif
