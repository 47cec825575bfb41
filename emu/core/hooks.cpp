// What the engine calls back, on either core: the exact path's checks
// before each instruction (the core's rules, the stack, the debugger, the
// component calls, a reset or the limit due) and at each data and device
// access, and the bookkeeping of each instruction's start and end.
#include <utility>

#include "emu/core/machine_impl.h"

namespace emu {

// The instruction before (at `writer`) wrote SP: the core ignores bits
// [1:0] of what is written to it (MSP and PSP alike), the engine does
// not. And an SP below the stack's region is an overflow, caught at the
// instruction that moved it there, before it corrupts more.
void Machine::Impl::sp_changed(std::uint32_t writer)
{
    std::uint32_t sp = engine.reg(Reg::sp);
    if (sp_written) {
        for (Reg r : {Reg::msp, Reg::psp})
            if (std::uint32_t v = engine.reg(r); v & 3)
                engine.set_reg(r, v & ~3u);
        if (sp & 3)
            engine.set_reg(Reg::sp, sp &= ~3u);
    }
    sp_written = sp_moved = false;
    if (stack.overflowed(sp))
        fault("stack overflow: SP " + hex32(sp) + " is below the stack's region (" + hex32(stack.stack_start()) +
                  " to " + hex32(stack.stack_top()) + ") at PC " + diagnostics.where(writer),
              false);
}

// Stops the engine before the instruction at `address` executes: the
// run loop does what it does.
void Machine::Impl::hold(Stop why, std::uint32_t address)
{
    stop = why;
    held_at = address;
    engine.stop();
}

// The instruction before is over and the core is at `address`.
void Machine::Impl::arrive(std::uint32_t address, bool retire)
{
    if (retire) {
        cycles.retire(address);
        watch_retired(address);
    }
    std::uint32_t before = pc;
    pc = address;
    if (sp_moved)
        sp_changed(before);
}

void Machine::Impl::on_code(std::uint32_t address)
{
    ++result.code_hook_calls;
    if (std::exchange(arrived, false)) {
        pc = address;
        return enter(address);
    }
    if (back_to_fast(address))
        return;
    // Back where the debugger halted the core, the instruction before
    // is retired already.
    bool resumed = std::exchange(debug_resumed, false) && address == held_at;
    arrive(address, !resumed);
    enter(address);
}

// The checks before the instruction at `address` and its start.
void Machine::Impl::enter(std::uint32_t address)
{
    if (stop != Stop::none)
        return engine.stop();
    if (cycles.now() >= next_event) {
        if (cycles.now() >= limit) {
            stop = Stop::limit;
            message = diagnostics.limit(options.limit, address);
            return engine.stop();
        }
        // A reset of Options::resets, or a device's deadline, which may
        // ask for one.
        bool scheduled = next_reset < reset_cycles.size() && cycles.now() >= reset_cycles[next_reset];
        if (scheduled || fire_deadlines()) {
            stop = Stop::reset;
            return engine.stop();
        }
        if (stop != Stop::none)
            return engine.stop();
    }
    if (debugger && debugger->stops_at(address))
        return hold(Stop::debug, address);
    if (tracer.awaits(address)) {
        tracer.returned(address);
        if (halted())
            return halt_here();
    }

    Entry e = cycles.lookup(address);
    switch (e.insn.op) {
    case Op::undefined: {
        std::uint16_t hw[2] = {0, 0};
        engine.read(address, hw, e.insn.size);
        std::string bits = hex16(hw[0]);
        if (e.insn.size == 4) { // appended: `" " + hex16(...)` draws GCC 12's false -Wrestrict at -O3
            bits += ' ';
            bits += hex16(hw[1]);
        }
        return fault("undefined instruction " + bits + " (not ARMv6-M)");
    }
    case Op::svc: {
        std::uint16_t hw = 0;
        engine.read(address, &hw, 2);
        return fault("SVC #" + std::to_string(hw & 0xFF) + " (a supervisor call; the model takes no exceptions)");
    }
    case Op::unpredictable: {
        std::uint16_t hw[2] = {0, 0};
        engine.read(address, hw, e.insn.size);
        std::string bits = hex16(hw[0]);
        if (e.insn.size == 4) { // appended: `" " + hex16(...)` draws GCC 12's false -Wrestrict at -O3
            bits += ' ';
            bits += hex16(hw[1]);
        }
        return fault("UNPREDICTABLE instruction " + bits + ": " + describe(e.insn.form, hw[0], hw[1]));
    }
    case Op::bkpt: return fault("BKPT (breakpoint, no debugger attached)");
    case Op::udf: return fault("UDF (permanently undefined instruction)");
    default: break;
    }
    if (e.marks & kTrap)
        return fault(diagnostics.trap(address, engine.reg(Reg::lr) & ~1u), false);
    if (e.marks)
        tracer.entered(address, e.marks);
    begin(address, e.insn);
    switch (e.insn.op) {
    case Op::sev: event = true; break;
    case Op::yield: return hold(Stop::hint, address);
    case Op::wfe:
        if (!event)
            return hold(Stop::sleep, address);
        event = false;
        return hold(Stop::hint, address);
    case Op::wfi: return hold(Stop::sleep, address);
    default: break;
    }
}

void Machine::Impl::on_memory(bool write, std::uint32_t address, unsigned size)
{
    // A device's page: its own call counts the access and checks the
    // rest; an unaligned one is refused here, before the engine splits it.
    if (address >= kFlashSpan && address - kRamBase >= kRamSize) {
        if (address & (size - 1))
            for (std::size_t i = 0; i < devices.size(); ++i)
                if (spec.devices[i].holds(address))
                    device_access(*devices[i], address - devices[i]->base(), size, write);
        return;
    }
    at_access();
    if (address & (size - 1))
        return fault("unaligned " + std::to_string(size) + "-byte " + (write ? "write to " : "read of ") +
                     hex32(address));
    if (debugger)
        debugger->accessed(write, address, size);
    if (!write && address < kFlashSpan)
        cycles.flash_load();
    // The engine translates such code anew at each store, and keeps
    // what it translated before: a loop of them would grow without
    // bound. A copy before the code first runs is no such store.
    else if (write && address >= kRamBase) {
        if (cycles.stored(address, size))
            return fault("code in RAM at " + hex32(address) + " was overwritten", true);
        // Code translated there but not run (by the other core, or as
        // a block worked out ahead) is translated anew.
        engine.stored(address, size);
        forget_blocks_at(address, size);
    }
}

void Machine::Impl::on_interrupt(std::uint32_t number)
{
    // A fetch from a device page raises one too: the engine's PC then
    // holds the device address, which the message names.
    finish_block();
    fault(diagnostics.exception(number, engine.reg(Reg::pc), pc), false);
}

// A device register: word accesses only, at word-aligned offsets.
bool Machine::Impl::device_access(const Device &device, std::uint32_t offset, unsigned size, bool write)
{
    at_access();
    if (stop == Stop::fault)
        return false;
    if (size != 4 || (offset & 3)) {
        fault(std::string(size == 4 ? "unaligned " : std::to_string(size) + "-byte ") +
              (write ? "write to " : "read of ") + device.name() + " at +" + hex16(offset) +
              " (its registers take aligned word accesses only)");
        return false;
    }
    sync();
    return true;
}

std::uint32_t Machine::Impl::on_device_read(Device &device, std::uint32_t offset, unsigned size)
{
    if (!device_access(device, offset, size, false))
        return 0;
    scheduling = index_of(device);
    std::uint32_t v = device.read(offset, size);
    if (debugger)
        debugger->accessed(false, device.base() + offset, size);
    if (counter && device.base() + offset == counter->counter_address())
        count_counter_laps(v);
    else
        wait.broken();
    if (unchanged) {
        count_polls(v);
        unchanged.reset();
    }
    if (options.profile)
        if (std::optional<Poll> what = device.polls(offset))
            options.profile->polled(pc, *what, device.base() + offset);
    if (halted())
        halt_here();
    return v;
}

// The UART's FIFO poll at `pc` read `value`, which the FIFO holds for a
// while: its laps until it changes counted at once.
void Machine::Impl::count_polls(std::uint32_t value)
{
    if (!options.skip_polls || (debugger && debugger->watches_code(pc, 6)))
        return;
    std::uint64_t skipped = cycles.skipped();
    cycles.skip_poll(pc, value, cycles_at(*unchanged, spec.cpu_hz), skip_bound());
    if (options.coverage && cycles.skipped() != skipped) {
        LapStep path[] = {{pc, 0}, {pc + 2, 0}, {pc + 4, 1}};
        options.coverage->lapped(path, cycles.skipped() - skipped);
    }
}

// The load at `pc` read SysTick's counter: the laps of a wait on it
// counted at once. Not where the debugger may stop in a lap, nor where
// the exact path looks at an instruction of the lap on its own (a call's
// entry or return, a trap).
void Machine::Impl::count_counter_laps(std::uint32_t value)
{
    if (!options.skip_polls || debugger || !wait.worth(pc))
        return wait.broken();
    struct Source final : LapSource {
        const Engine &engine;
        explicit Source(const Engine &e) : engine(e) {}
        std::uint32_t reg(unsigned r) const override { return engine.reg(static_cast<Reg>(r)); }
        std::uint32_t apsr() const override { return engine.reg(Reg::xpsr); }
    } source(engine);
    LapRegs in;
    in.known = 0;
    in.source = &source;
    bool fetch_free = cycles.wait_states() == 0 || pc >= kRamBase;
    if (!wait.observe(memory, *counter, pc, in, value, cycles.now(), cycles.instructions(), cycles.waited(), fetch_free))
        return;
    const Lap &lap = wait.lap_under_way();
    std::uint64_t cost = 0;
    for (unsigned i = 0; i < lap.steps; ++i) {
        Entry e = cycles.lookup(lap.path[i].at);
        if (e.marks || tracer.awaits(lap.path[i].at))
            return;
        cost += e.insn.cycles + (lap.path[i].branch > 0 ? kTakenExtra : 0);
    }
    // Without wait states a lap costs what its instructions do, whichever
    // way the core came to it: the first read may count.
    if (!wait.measured()) {
        if (cycles.wait_states())
            return;
        wait.assume(cost, lap.steps);
    }
    CounterWait::Skip s = wait.count(memory, *counter, skip_bound());
    if (!s.laps)
        return;
    cycles.count_laps(s.laps, s.cycles, s.instructions, s.waited);
    result.counter_laps += s.laps;
    if (options.coverage)
        options.coverage->lapped(std::span(lap.path.data(), lap.steps), s.laps);
}

void Machine::Impl::on_device_write(Device &device, std::uint32_t offset, unsigned size, std::uint32_t value)
{
    wait.broken();
    if (device_access(device, offset, size, true)) {
        scheduling = index_of(device);
        device.write(offset, size, value);
        if (debugger)
            debugger->accessed(true, device.base() + offset, size);
    }
    if (halted())
        halt_here();
}

} // namespace emu
