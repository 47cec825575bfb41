// The machine's set-up, its reset, the run loop and the run's outcome;
// the checks the engine calls back are in hooks.cpp, the fast core's
// blocks in blocks.cpp.
#include <algorithm>
#include <utility>

#include "emu/core/machine_impl.h"

namespace emu {

std::vector<std::unique_ptr<Device>> Machine::Impl::make_devices()
{
    // The board's own bus parties first: they live with the simulated
    // board, which outlives the machine.
    if (spec.parties)
        spec.parties(board);
    std::vector<std::unique_ptr<Device>> made;
    for (const DeviceSpec &d : spec.devices)
        made.push_back(d.make(d, *this, board));
    return made;
}

std::vector<Device *> Machine::Impl::list_devices() const
{
    std::vector<Device *> list;
    for (const auto &d : devices)
        list.push_back(d.get());
    return list;
}

const DownCounter *Machine::Impl::find_counter() const
{
    for (const auto &d : devices)
        if (const DownCounter *c = d->counter())
            return c;
    return nullptr;
}

std::size_t Machine::Impl::index_of(const Device &device) const
{
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].get() == &device)
            return i;
    return 0;
}

void Machine::Impl::schedule(std::uint64_t at)
{
    deadlines[scheduling] = at;
    update_next_event();
}

void Machine::Impl::request_reset()
{
    reset_requested = true;
    // Before the next instruction, on either core: the block under way
    // stops where the access is, as at a halt.
    if (stop == Stop::none)
        stop = Stop::reset;
    engine.stop();
}

void Machine::Impl::update_next_event()
{
    next_event = std::min(limit, next_reset < reset_cycles.size() ? reset_cycles[next_reset] : limit);
    for (std::uint64_t d : deadlines)
        next_event = std::min(next_event, d);
}

bool Machine::Impl::fire_deadlines()
{
    std::uint64_t now = cycles.now();
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (deadlines[i] <= now) {
            deadlines[i] = kNoDeadline;
            scheduling = i;
            devices[i]->deadline();
        }
    update_next_event();
    return std::exchange(reset_requested, false);
}

void Machine::Impl::setup()
{
    memory.power_up(options.ram_pattern);
    memory.load(image);
    if (kept->ran) {
        engine.renew(*this, device_list);
    } else {
        engine.map_memory(kFlashBase, spec.flash_size, false, memory.flash.data(), "flash");
        engine.map_memory(kRamBase, kRamSize, true, memory.ram.data(), "RAM");
        for (std::size_t i = 0; i < devices.size(); ++i)
            engine.map_device(spec.devices[i].base, spec.devices[i].size, *devices[i]);
        engine.hook_code();
        engine.hook_blocks();
        engine.hook_memory(kFlashBase, kFlashBase + spec.flash_size - 1);
        // Every load and store in RAM (alignment, code overwritten, and
        // for the block core each access its count of them needs).
        engine.hook_memory(kRamBase, kRamBase + kRamSize - 1);
        // And the devices' pages, for the alignment alone: the engine
        // hands a device an unaligned word as two aligned ones.
        for (const DeviceSpec &d : spec.devices)
            engine.hook_memory(d.base, d.base + d.size - 1);
        engine.hook_faults();
        kept->ran = true;
    }
    engine.use_fast(fast_wanted);
    if (debugger)
        debugger->attach(board);

    tracer.mark(image, cycles);
    diagnostics.mark(cycles);
    // The blocks a run before worked out in flash hold with its marks and
    // wait states.
    if (kept->flash.marked != kept->flash.marked_before || kept->blocks_wait_states != options.wait_states)
        blocks.clear();
    kept->blocks_wait_states = options.wait_states;
    if (options.profile)
        options.profile->start(image, engine, cycles);
    stack.paint(image, memory);
    result.stack_size = stack.stack_size();
    result.heap_size = stack.heap_size();
    for (sim::Ns t : options.resets)
        reset_cycles.push_back(cycles_at(t, spec.cpu_hz));
    std::sort(reset_cycles.begin(), reset_cycles.end());
}

void Machine::Impl::reset()
{
    sync();
    // A device's deadline goes with the run it was set in; its reset may
    // set another.
    std::fill(deadlines.begin(), deadlines.end(), kNoDeadline);
    reset_requested = false;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        scheduling = i;
        devices[i]->reset();
    }
    tracer.reset();
    wait.broken();
    // Start-up may copy code into RAM again: what either core or the
    // machine made of what ran there goes.
    cycles.forget_ram_code();
    engine.forget_ram_code();
    forget_blocks();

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
    limit = now + cycles_at(options.limit, spec.cpu_hz);
    ++result.starts;
    while (next_reset < reset_cycles.size() && reset_cycles[next_reset] <= now)
        ++next_reset;
    update_next_event();
}

Result Machine::Impl::run()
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
        engine_failed |= halt != Halt::stopped;
        if (switch_core())
            continue;
        block_stopped(halt);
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
        // A device's deadline before the next reset and the limit may
        // ask for one; the core sleeps on through the others.
        bool woken = false;
        while (!woken && stop == Stop::sleep && next_event < limit &&
               (next_reset >= reset_cycles.size() || next_event < reset_cycles[next_reset])) {
            cycles.jump_to(next_event);
            woken = fire_deadlines();
        }
        if (stop == Stop::fault) {
            result.outcome = Outcome::fault;
            result.message = message;
            break;
        }
        if (woken) {
            reset();
            continue;
        }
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
    over = true;
    return result;
}

Machine::Impl::~Impl()
{
    // Set up and run to its end, with the engine in a state it can go on
    // from: the next run of the image takes it.
    if (pooled && over && !engine_failed)
        options.engines->give(std::move(kept));
}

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
