#include "machine.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "devices/scs.h"
#include "devices/two_wire.h"
#include "devices/uart0.h"
#include "diagnostics.h"
#include "engine.h"
#include "gdb/view.h"
#include "memory.h"
#include "stack.h"

namespace emu {

namespace {

constexpr std::uint32_t kPage = 0x1000;

// Why the machine stopped the engine: `hint` for a YIELD or a WFE that
// found the event set (the machine steps over it), `sleep` for a WFI or a
// WFE with no event, which the engine would not execute as a sleep;
// `halt` for Options::halt, `debug` where the debugger halts the core;
// `exact` and `fast` to go on with the other core.
enum class Stop : std::uint8_t { none, reset, fault, limit, hint, sleep, halt, debug, exact, fast };

// A block of instructions as the fast core runs it: one hook call at its
// start, the instructions' own bookkeeping done as each access or the
// next block shows they ran. A block it cannot keep exact that way (an
// instruction the exact path must stop at or look at on its own) runs on
// the exact core.
struct Block {
    std::uint32_t size = 0;
    bool fast = true;
    std::int32_t sp_low = 0; // the lowest SP its instructions reach, from the SP it starts with
    std::vector<std::uint32_t> at;         // its instructions' addresses
    std::vector<std::uint32_t> access_end; // data accesses up to and including each
    std::vector<std::uint32_t> worst_at;   // cycles at most from its start to each's start
};

} // namespace

struct Machine::Impl final : EngineClient, DeviceHost {
    sim::Board &board;
    const ElfImage &image;
    Options options;
    Memory memory;
    Engine engine{*this};
    Cycles cycles{engine, options.wait_states};
    Uart0 uart{*this, board.uart};
    TwoWire lines{*this, board.bus};
    Scs scs{*this};
    CallTracer tracer{engine, cycles, memory, options.log_calls, options.call_sink, options.timed_function};
    Diagnostics diagnostics{image};
    StackMeter stack;

    std::uint32_t pc = 0;         // the instruction under way
    std::uint64_t next_event = 0; // the next reset or the run's limit
    std::uint64_t limit = 0;
    std::size_t next_reset = 0;
    std::vector<std::uint64_t> reset_cycles;
    std::optional<sim::Ns> unchanged; // what the device just read says of itself
    bool event = false;      // the event register: set by SEV, consumed by WFE
    bool sp_written = false; // the instruction under way writes SP (MOV, ADD, MSR)
    bool sp_moved = false;   // it changes SP in any way
    std::uint32_t held_at = 0; // the hint or sleep the engine was stopped before
    Debugger *debugger = options.debugger;
    bool debug_resumed = false; // going on from the debugger's halt at held_at
    MachineView view{engine, memory, cycles, board, {&uart, &lines, &scs}, pc, [this] { reset(); }};

    // The fast core's state: the block under way, the index of its
    // instruction under way and the data accesses made since it began.
    bool fast_wanted = !options.exact && !options.debugger;
    std::unordered_map<std::uint32_t, Block> blocks;
    const Block *blk = nullptr;
    std::size_t done = 0;
    std::uint32_t accesses = 0;
    bool arrived = false;       // the fast core retired into pc and left the rest to the exact one
    // Where the other core goes on, in the state the one before left (an
    // even address: a branch left Thumb state, which the next fetch refuses).
    std::optional<std::uint32_t> resume_at;
    Op last_op = Op::plain;     // the instruction before's
    std::uint32_t unhooked_loads = 0, unhooked_loads_end = 0; // RAM whose loads no hook sees

    Stop stop = Stop::none;
    std::string message;
    Result result;

    Impl(sim::Board &b, const ElfImage &img, const Options &o) : board(b), image(img), options(o) {}

    // An output fed by what just happened (an edge, a character, a call)
    // asks for the end of the run.
    bool halted() const { return options.halt && options.halt->requested; }
    void halt_here()
    {
        if (stop == Stop::none)
            stop = Stop::halt;
        engine.stop();
    }

    void fault(const std::string &what, bool here)
    {
        if (stop == Stop::fault)
            return;
        stop = Stop::fault;
        message = here ? what + " at PC " + diagnostics.where(pc) : what;
        engine.stop();
    }

    // Board time up to the instruction under way, so that a device access
    // happens at the cycle the image made it.
    void sync()
    {
        sim::Ns t = ns_of(cycles.now());
        if (t > board.clock.now())
            board.clock.advance(t - board.clock.now());
    }

    // ---- DeviceHost ----------------------------------------------------------

    std::uint64_t cycle() const override { return cycles.now(); }
    void fault(const std::string &what) override { fault(what, true); }
    void unchanged_until(sim::Ns at) override { unchanged = at; }

    // ---- set-up and reset ------------------------------------------------------

    void setup()
    {
        memory.power_up(options.ram_pattern);
        memory.load(image);
        engine.map_memory(kFlashBase, kFlashSize, false, memory.flash.data(), "flash");
        engine.map_memory(kRamBase, kRamSize, true, memory.ram.data(), "RAM");
        engine.map_device(kUartBase, kPage, uart);
        engine.map_device(kTwoWireBase, kPage, lines);
        engine.map_device(kScsBase, kPage, scs);
        engine.hook_code();
        engine.hook_blocks();
        engine.hook_memory(kFlashBase, kFlashBase + kFlashSize - 1);
        hook_ram();
        engine.hook_faults();
        engine.use_fast(fast_wanted);
        if (debugger)
            debugger->attach(board);

        tracer.mark(image, cycles);
        diagnostics.mark(cycles);
        if (options.profile)
            options.profile->start(image, engine, cycles);
        stack.paint(image, memory);
        result.stack_size = stack.stack_size();
        result.heap_size = stack.heap_size();
        for (sim::Ns t : options.resets)
            reset_cycles.push_back(cycles_at(t));
        std::sort(reset_cycles.begin(), reset_cycles.end());
    }

    // Loads and stores in RAM are watched (alignment, code overwritten),
    // but only stores in the pages the image runs code from (its
    // __ramfunc_start to __ramfunc_end): a load hook there makes the
    // engine translate that code again and again, halving its speed.
    void hook_ram()
    {
        const Symbol *from = image.find("__ramfunc_start"), *to = image.find("__ramfunc_end");
        constexpr std::uint32_t kEnd = kRamBase + kRamSize, kPageMask = 0x3FF;
        if (!from || !to || from->value >= to->value || from->value < kRamBase || to->value > kEnd) {
            engine.hook_memory(kRamBase, kEnd - 1);
            return;
        }
        std::uint32_t code = from->value & ~kPageMask, code_end = std::min(kEnd, (to->value + kPageMask) & ~kPageMask);
        if (code > kRamBase)
            engine.hook_memory(kRamBase, code - 1);
        engine.hook_writes(code, code_end - 1);
        unhooked_loads = code;
        unhooked_loads_end = code_end;
        if (code_end < kEnd)
            engine.hook_memory(code_end, kEnd - 1);
    }

    void reset()
    {
        sync();
        lines.reset();
        uart.reset();
        scs.reset();
        tracer.reset();
        // Start-up may copy code into RAM again.
        cycles.forget_ram_code();
        blk = nullptr;
        arrived = false;
        resume_at.reset();
        last_op = Op::plain;
        std::erase_if(blocks, [](const auto &b) { return b.first >= kRamBase; });

        for (int r = static_cast<int>(Reg::r0); r <= static_cast<int>(Reg::r12); ++r)
            engine.set_reg(static_cast<Reg>(r), 0);
        engine.set_reg(Reg::lr, 0);
        engine.set_reg(Reg::control, 0);
        engine.set_reg(Reg::primask, 0);
        engine.set_reg(Reg::xpsr, 1u << 24);
        std::uint32_t sp = memory.word_at(0) & ~3u;
        engine.set_reg(Reg::msp, sp);
        engine.set_reg(Reg::sp, sp);
        pc = memory.word_at(4);
        event = sp_written = sp_moved = false;
        cycles.forget_pending();
        if (options.profile)
            options.profile->reset(pc);
        if (options.coverage)
            options.coverage->reset();
        std::uint64_t now = cycles.now();
        limit = now + cycles_at(options.limit);
        ++result.starts;
        while (next_reset < reset_cycles.size() && reset_cycles[next_reset] <= now)
            ++next_reset;
        next_event = std::min(limit, next_reset < reset_cycles.size() ? reset_cycles[next_reset] : limit);
    }

    // ---- EngineClient ------------------------------------------------------------

    // The instruction before (at `writer`) wrote SP: the core ignores bits
    // [1:0] of what is written to it (MSP and PSP alike), the engine does
    // not. And an SP below the stack's region is an overflow, caught at the
    // instruction that moved it there, before it corrupts more.
    void sp_changed(std::uint32_t writer)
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
        if (stack.overflowed(sp)) {
            std::uint32_t at = pc;
            pc = writer;
            fault("stack overflow: SP " + hex32(sp) + " is below the stack's region (" + hex32(stack.stack_start()) +
                      " to " + hex32(stack.stack_top()) + ")",
                  true);
            pc = at;
        }
    }

    // The watchers of the code as it runs (--profile, --coverage): the
    // instruction before is over and the core goes on at `address`.
    void watch_retired(std::uint32_t address)
    {
        if (options.profile)
            options.profile->retired(address);
        if (options.coverage)
            options.coverage->retired(address);
    }

    // Stops the engine before the instruction at `address` executes: the
    // run loop does what it does.
    void hold(Stop why, std::uint32_t address)
    {
        stop = why;
        held_at = address;
        engine.stop();
    }

    // The instruction before is over and the core is at `address`.
    void arrive(std::uint32_t address)
    {
        cycles.retire(address);
        watch_retired(address);
        std::uint32_t before = pc;
        pc = address;
        if (sp_moved)
            sp_changed(before);
    }

    void on_code(std::uint32_t address) override
    {
        ++result.code_hook_calls;
        if (std::exchange(arrived, false)) {
            pc = address;
            return enter(address);
        }
        // Back to the fast core where a block begins.
        if (fast_wanted && (last_op == Op::branch || last_op == Op::cond_branch)) {
            stop = Stop::fast;
            held_at = address;
            return engine.stop();
        }
        // Back where the debugger halted the core, the instruction before
        // is retired already.
        if (!std::exchange(debug_resumed, false) || address != held_at) {
            cycles.retire(address);
            watch_retired(address);
        }
        std::uint32_t before = pc;
        pc = address;
        if (sp_moved)
            sp_changed(before);
        enter(address);
    }

    // The checks before the instruction at `address` and its start.
    void enter(std::uint32_t address)
    {
        if (stop != Stop::none)
            return engine.stop();
        if (cycles.now() >= next_event) {
            if (cycles.now() >= limit) {
                stop = Stop::limit;
                message = diagnostics.limit(options.limit, address);
            } else
                stop = Stop::reset;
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
            std::string bits = hex16(hw[0]) + (e.insn.size == 4 ? " " + hex16(hw[1]) : "");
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
            std::string bits = hex16(hw[0]) + (e.insn.size == 4 ? " " + hex16(hw[1]) : "");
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

    void begin(std::uint32_t address, const Insn &insn)
    {
        cycles.begin(address, insn);
        if (options.profile)
            options.profile->began(address, insn);
        if (options.coverage)
            options.coverage->began(address, insn);
        sp_written = insn.writes_sp;
        sp_moved = insn.moves_sp;
        last_op = insn.op;
    }

    // ---- the fast core ---------------------------------------------------------------

    // The next instruction of the block ran up to its start: what the exact
    // path does there, the checks the block was chosen not to need left out.
    void step()
    {
        std::uint32_t a = blk->at[++done];
        cycles.retire(a);
        watch_retired(a);
        pc = a;
        begin(a, cycles.lookup(a).insn);
    }

    // The block under way ran to its end.
    void finish_block()
    {
        if (!blk)
            return;
        while (done + 1 < blk->at.size())
            step();
        blk = nullptr;
    }

    // A data access: the instruction that makes it is under way, the
    // ones before it are done.
    void at_access(bool counted = true)
    {
        if (!blk)
            return;
        while (done + 1 < blk->at.size() && blk->access_end[done] <= accesses)
            step();
        accesses += counted;
    }

    const Block &block_at(std::uint32_t address, std::uint32_t size)
    {
        auto it = blocks.find(address);
        if (it != blocks.end() && it->second.size == size)
            return it->second;
        Block b;
        b.size = size;
        std::int32_t sp = 0;
        std::uint32_t worst = 0, n = 0, ws = cycles.wait_states();
        std::uint32_t a = address;
        for (; a < address + size; ) {
            Entry e = cycles.peek(a);
            std::uint16_t hw = 0;
            engine.read(a, &hw, 2);
            Op op = e.insn.op;
            bool last = a + e.insn.size >= address + size;
            if (!(op == Op::plain || (last && (op == Op::cond_branch || op == Op::branch))) ||
                (a != address && e.marks) || e.insn.writes_sp)
                b.fast = false;
            if (e.insn.moves_sp) {
                int d = sp_delta(hw);
                b.fast &= d != 0;
                sp += d;
                b.sp_low = std::min(b.sp_low, sp);
            }
            std::uint32_t k = data_accesses(hw);
            // A literal where no hook sees loads is an access the count
            // does not see either.
            if ((hw & 0xF800) == 0x4800) {
                std::uint32_t literal = ((a + 4) & ~3u) + (hw & 0xFFu) * 4;
                if (literal >= unhooked_loads && literal < unhooked_loads_end)
                    k = 0;
            }
            b.at.push_back(a);
            b.worst_at.push_back(worst);
            n += k;
            b.access_end.push_back(n);
            worst += e.insn.cycles + (e.insn.size == 4 ? 2 : 1) * ws + k * ws + (op == Op::cond_branch ? kTakenExtra : 0);
            a += e.insn.size;
        }
        if (b.at.empty() || a != address + size)
            b.fast = false;
        return blocks[address] = std::move(b);
    }

    // Whether the fast core may run the block at `address` with every
    // check of the exact path kept: no reset or limit before its last
    // instruction, no SP it reaches below the stack, no call's return
    // awaited inside it.
    bool fits(const Block &b)
    {
        if (!b.fast || cycles.now() + b.worst_at.back() >= next_event)
            return false;
        if (b.sp_low && stack.stack_size() &&
            engine.reg(Reg::sp) - static_cast<std::uint32_t>(-b.sp_low) < stack.stack_start())
            return false;
        for (std::size_t i = 1; i < b.at.size(); ++i)
            if (tracer.awaits(b.at[i]))
                return false;
        return true;
    }

    void on_block(std::uint32_t address, std::uint32_t size) override
    {
        ++result.code_hook_calls;
        finish_block();
        // A branch that left Thumb state: the fetch the engine refuses
        // next, the exact path's hook never called for it.
        if (last_op == Op::branch && !((engine.reg(Reg::xpsr) >> 24) & 1))
            return;
        arrive(address);
        if (stop != Stop::none)
            return engine.stop();
        const Block &b = block_at(address, size);
        if (!fits(b)) {
            arrived = true;
            stop = Stop::exact;
            return engine.stop();
        }
        enter(address);
        if (stop == Stop::none) {
            ++result.fast_blocks;
            blk = &b;
            done = 0;
            accesses = 0;
        }
    }

    // The bound a poll loop's skip must end before: on the fast core, far
    // enough from the next event that the rest of the block cannot pass it
    // unchecked.
    std::uint64_t skip_bound() const
    {
        if (!blk)
            return next_event;
        std::uint64_t rest = blk->worst_at.back() - blk->worst_at[done];
        return next_event > rest ? next_event - rest : 0;
    }

    void on_memory(bool write, std::uint32_t address, unsigned size) override
    {
        at_access();
        if (address & (size - 1))
            return fault("unaligned " + std::to_string(size) + "-byte " + (write ? "write to " : "read of ") +
                         hex32(address));
        if (debugger)
            debugger->accessed(write, address, size);
        if (!write && address < kFlashSize)
            cycles.flash_load();
        // The engine translates such code anew at each store, and keeps
        // what it translated before: a loop of them would grow without
        // bound. A copy before the code first runs is no such store.
        else if (write && cycles.stored(address, size))
            fault("code in RAM at " + hex32(address) + " was overwritten", true);
    }

    void on_interrupt(std::uint32_t number) override
    {
        // A fetch from a device page raises one too: the engine's PC then
        // holds the device address, which the message names.
        finish_block();
        fault(diagnostics.exception(number, engine.reg(Reg::pc), pc), false);
    }

    // A device register: word accesses only, at word-aligned offsets.
    bool device_access(const Device &device, std::uint32_t offset, unsigned size, bool write)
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

    std::uint32_t on_device_read(Device &device, std::uint32_t offset, unsigned size) override
    {
        if (!device_access(device, offset, size, false))
            return 0;
        std::uint32_t v = device.read(offset, size);
        if (debugger)
            debugger->accessed(false, device.base() + offset, size);
        if (unchanged) {
            std::uint64_t skipped = cycles.skipped();
            if (options.skip_polls && !(debugger && debugger->watches_code(pc, 6)))
                cycles.skip_poll(pc, v, cycles_at(*unchanged), skip_bound());
            if (options.coverage && cycles.skipped() != skipped)
                options.coverage->skipped(pc, cycles.skipped() - skipped);
            unchanged.reset();
        }
        if (options.profile && (&device == &uart || (&device == &scs && offset - kSysTickOffset < kSysTickEnd - kSysTickOffset)))
            options.profile->polled(pc, &device == &uart ? Poll::uart_fifo : Poll::systick);
        if (halted())
            halt_here();
        return v;
    }

    void on_device_write(Device &device, std::uint32_t offset, unsigned size, std::uint32_t value) override
    {
        if (device_access(device, offset, size, true)) {
            device.write(offset, size, value);
            if (debugger)
                debugger->accessed(true, device.base() + offset, size);
        }
        if (halted())
            halt_here();
    }

    // ---- the run -------------------------------------------------------------------

    Result run()
    {
        setup();
        reset();
        for (;;) {
            stop = Stop::none;
            // A reset's own edges (the lines it releases) may have filled
            // an output to its cap.
            if (halted()) {
                stop = Stop::halt;
                break;
            }
            if (!(pc & 1) && !resume_at) {
                // The core would take a HardFault on its first instruction.
                result.outcome = Outcome::fault;
                result.message = "the reset vector " + hex32(pc) + " has bit 0 clear (ARM state)";
                break;
            }
            Halt halt = engine.start(resume_at ? *std::exchange(resume_at, std::nullopt) : pc | 1);
            if (stop == Stop::exact || stop == Stop::fast) {
                std::uint32_t thumb = (engine.reg(Reg::xpsr) >> 24) & 1;
                engine.use_fast(stop == Stop::fast);
                resume_at = (stop == Stop::fast ? held_at : pc) | thumb;
                continue;
            }
            // On the fast core, an access no hook saw, or an instruction the
            // engine refused or could not fetch after the block: what ran of
            // the block is done.
            if (blk && halt == Halt::unmapped)
                at_access(false);
            else if (halt != Halt::stopped && halt != Halt::write_prot)
                finish_block();
            blk = nullptr;
            if (stop == Stop::halt)
                break;
            if (stop == Stop::debug) {
                // Halted before held_at; the debugger may move the PC or reset.
                int starts = result.starts;
                if (debugger->halted(view)) {
                    debug_resumed = result.starts == starts && pc == held_at;
                    pc |= 1;
                    continue;
                }
                result.outcome = Outcome::halted;
                result.message = "killed by the debugger at PC " + diagnostics.where(pc & ~1u);
                break;
            }
            if (stop == Stop::reset) {
                reset();
                continue;
            }
            if (stop == Stop::fault || stop == Stop::limit) {
                result.outcome = stop == Stop::fault ? Outcome::fault : Outcome::limit;
                result.message = message;
                break;
            }
            if (stop == Stop::hint) {
                // Done, and charged at the next instruction: go on after
                // it (a 16-bit hint).
                pc = (held_at + 2) | 1;
                continue;
            }
            if (stop != Stop::sleep) {
                std::uint16_t code[2] = {0, 0};
                engine.read(pc, code, sizeof code);
                result.outcome = Outcome::fault;
                result.message =
                    halt == Halt::stopped
                        ? "the engine stopped at PC " + diagnostics.where(pc) + " for no reason the model knows"
                        : diagnostics.engine_error(halt, engine.bad_access(), pc, code, engine.reg(Reg::pc),
                                                   (engine.reg(Reg::xpsr) >> 24) & 1, engine.error_text());
                break;
            }
            // The core sleeps at a WFI, or a WFE with no event. Nothing
            // ever pends an interrupt or signals an event, so only a reset
            // wakes it.
            cycles.settle();
            bool idle = diagnostics.idles_at(held_at);
            if (next_reset < reset_cycles.size()) {
                cycles.jump_to(reset_cycles[next_reset]);
                reset();
                continue;
            }
            if (!idle) {
                const char *what = cycles.lookup(held_at).insn.op == Op::wfe ? "WFE" : "WFI";
                result.outcome = Outcome::fault;
                result.message = std::string("asleep at the ") + what + " at PC " + diagnostics.where(held_at) +
                                 " with nothing to wake it, outside the idle loop";
            }
            break;
        }
        if (stop == Stop::halt) {
            result.outcome = Outcome::halted;
            result.message = "halted from outside at PC " + diagnostics.where(pc & ~1u);
        }
        sync();
        result.end = board.clock.now();
        result.instructions = cycles.instructions();
        result.cycles = cycles.executed();
        if (options.profile)
            options.profile->finish();
        result.polls_skipped = cycles.skipped();
        result.i2c_busy = tracer.i2c_busy();
        result.stack_high_water = stack.stack_high_water(memory);
        if (result.heap_size)
            result.heap_high_water = tracer.brk_max(stack.heap_start()) - stack.heap_start();
        return result;
    }
};

Machine::Machine(sim::Board &board, const ElfImage &image, const Options &options)
    : impl_(std::make_unique<Impl>(board, image, options))
{
}

Machine::~Machine() = default;

Result Machine::run()
{
    return impl_->run();
}

const std::vector<sim::CallRecord> &Machine::calls() const
{
    return impl_->tracer.calls();
}

const std::vector<TimedCall> &Machine::timed_calls() const
{
    return impl_->tracer.timed_calls();
}

} // namespace emu
