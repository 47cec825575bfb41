// Machine::Impl: what one run of the machine holds, and the hooks the
// engine calls back. Its rooms: machine.cpp (set-up, reset, the run loop
// and the outcome), hooks.cpp (the checks before each instruction and at
// each access, on either core) and blocks.cpp (the fast core's blocks and
// the switch between the cores).
#ifndef HUMITRACE_EMU_CORE_MACHINE_IMPL_H
#define HUMITRACE_EMU_CORE_MACHINE_IMPL_H

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/boards/board_map.h"
#include "emu/core/blocks.h"
#include "emu/core/diagnostics.h"
#include "emu/core/engine_pool.h"
#include "emu/core/machine.h"
#include "emu/core/view.h"
#include "emu/cpu/counter_wait.h"
#include "emu/cpu/engine.h"
#include "emu/image/memory.h"
#include "emu/insight/stack.h"

namespace emu {

// Why the machine stopped the engine: `hint` for a YIELD or a WFE that
// found the event set (the machine steps over it), `sleep` for a WFI or a
// WFE with no event, which the engine would not execute as a sleep;
// `halt` for Options::halt, `debug` where the debugger halts the core;
// `exact` and `fast` to go on with the other core.
enum class Stop : std::uint8_t { none, reset, fault, limit, hint, sleep, halt, debug, exact, fast };

struct Machine::Impl final : EngineClient, DeviceHost {
    sim::Board &board;
    const ElfImage &image;
    Options options;
    const BoardSpec &spec = options.board ? *options.board : emulated_board();
    // The engine and the memory it maps: kept in options.engines from a
    // run of the same image, or a fresh one. A debugger may write to
    // flash: its runs keep none.
    bool pooled = options.engines && !options.debugger;
    std::unique_ptr<KeptEngine> kept =
        pooled ? options.engines->take(image, *this, &spec) : std::make_unique<KeptEngine>(EngineKey{}, *this);
    Memory &memory = kept->memory;
    Engine &engine = kept->engine;
    bool engine_failed = false; // an error of the engine's own: it is not kept
    bool over = false;          // run() came to its end
    Cycles cycles{engine, options.wait_states, kept->flash, spec.cpu_hz};
    // The board's devices, made from its table in its order (the order
    // they attach to the bus, are mapped, renewed and reset in).
    std::vector<std::unique_ptr<Device>> devices = make_devices();
    std::vector<Device *> device_list = list_devices();
    const DownCounter *counter = find_counter();
    // Each device's own deadline (DeviceHost::schedule), by its index in
    // `devices`; kNoDeadline where it has none.
    static constexpr std::uint64_t kNoDeadline = ~std::uint64_t{0};
    std::vector<std::uint64_t> deadlines = std::vector<std::uint64_t>(devices.size(), kNoDeadline);
    std::size_t scheduling = 0;   // the device whose access or deadline is under way
    bool reset_requested = false; // DeviceHost::request_reset
    CallTracer tracer{engine, cycles, memory, options.log_calls, options.call_sink, options.timed_function};
    Diagnostics diagnostics{image};
    StackMeter stack;
    CounterWait wait; // the SysTick wait under way, if it is one

    std::uint32_t pc = 0;         // the instruction under way
    std::uint64_t next_event = 0; // the next reset, device deadline or the run's limit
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
    MachineView view{engine, memory, cycles, board, spec, device_list, pc, [this] { reset(); },
                     [this](std::uint32_t address, unsigned size) { forget_blocks_at(address, size); }};

    // The fast core's state: the block under way, the index of its
    // instruction under way and the data accesses made since it began.
    bool fast_wanted = !options.exact && !options.debugger;
    std::unordered_map<std::uint32_t, Block> &blocks = kept->blocks;
    const Block *blk = nullptr;
    std::size_t done = 0;
    std::uint32_t accesses = 0;
    bool arrived = false;       // the fast core retired into pc and left the rest to the exact one
    std::uint32_t ram_blocks = 0; // the pages of RAM (of kBlockPage bytes) blocks were worked out in
    // Where the other core goes on, in the state the one before left (an
    // even address: a branch left Thumb state, which the next fetch refuses).
    std::optional<std::uint32_t> resume_at;
    Op last_op = Op::plain;     // the instruction before's

    Stop stop = Stop::none;
    std::string message;
    Result result;

    Impl(sim::Board &b, const ElfImage &img, const Options &o) : board(b), image(img), options(plain_if_asked(o)) {}
    static Options plain_if_asked(Options o)
    {
        if (!o.shortcuts) {
            o.exact = true;
            o.skip_polls = false;
            o.engines = nullptr;
        }
        return o;
    }
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;
    ~Impl();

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
        sim::Ns t = cycles.ns(cycles.now());
        if (t > board.clock.now())
            board.clock.advance(t - board.clock.now());
    }

    // ---- DeviceHost ----------------------------------------------------------

    std::uint64_t cycle() const override { return cycles.now(); }
    void fault(const std::string &what) override { fault(what, true); }
    void unchanged_until(sim::Ns at) override { unchanged = at; }
    void schedule(std::uint64_t at) override;
    void request_reset() override;

    std::vector<std::unique_ptr<Device>> make_devices();
    std::vector<Device *> list_devices() const;
    const DownCounter *find_counter() const;
    std::size_t index_of(const Device &device) const;
    // next_event from the resets, the deadlines and the limit.
    void update_next_event();
    // The deadlines due at the cycle now, each device's called; true
    // where one asked for a reset.
    bool fire_deadlines();

    // ---- set-up and reset (machine.cpp) ----------------------------------------
    void setup();
    void reset();
    Result run();

    // ---- the checks (hooks.cpp) ------------------------------------------------
    void sp_changed(std::uint32_t writer);
    void watch_retired(std::uint32_t address);
    void hold(Stop why, std::uint32_t address);
    // `retire`: the instruction before is charged here (not when the core
    // comes back to where the debugger halted it: it was charged then).
    void arrive(std::uint32_t address, bool retire = true);
    void enter(std::uint32_t address);
    void begin(std::uint32_t address, const Insn &insn);
    bool device_access(const Device &device, std::uint32_t offset, unsigned size, bool write);
    void count_polls(std::uint32_t value);
    void count_counter_laps(std::uint32_t value);
    void on_code(std::uint32_t address) override;
    void on_memory(bool write, std::uint32_t address, unsigned size) override;
    void on_interrupt(std::uint32_t number) override;
    std::uint32_t on_device_read(Device &device, std::uint32_t offset, unsigned size) override;
    void on_device_write(Device &device, std::uint32_t offset, unsigned size, std::uint32_t value) override;

    // ---- the fast core (blocks.cpp) --------------------------------------------
    void step();
    void finish_block();
    void at_access(bool counted = true);
    // Used in blocks.cpp alone, and inline there: they run at each block.
    inline const Block &block_at(std::uint32_t address, std::uint32_t size);
    inline bool fits(const Block &b);
    std::uint64_t skip_bound() const;
    bool back_to_fast(std::uint32_t address);
    bool switch_core();
    void block_stopped(Halt halt);
    void forget_blocks();
    void forget_blocks_at(std::uint32_t address, unsigned size);
    void on_block(std::uint32_t address, std::uint32_t size) override;
};

// The bookkeeping of every instruction, on either core: here, since it
// runs for each one and the rooms share it.

// The watchers of the code as it runs (--profile, --coverage): the
// instruction before is over and the core goes on at `address`.
inline void Machine::Impl::watch_retired(std::uint32_t address)
{
    if (options.profile)
        options.profile->retired(address);
    if (options.coverage)
        options.coverage->retired(address);
}

inline void Machine::Impl::begin(std::uint32_t address, const Insn &insn)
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

// The next instruction of the block ran up to its start: what the exact
// path does there, the checks the block was chosen not to need left out.
inline void Machine::Impl::step()
{
    std::uint32_t a = blk->at[++done];
    cycles.retire(a);
    watch_retired(a);
    pc = a;
    begin(a, cycles.lookup(a).insn);
}

// The block under way ran to its end.
inline void Machine::Impl::finish_block()
{
    if (!blk)
        return;
    while (done + 1 < blk->at.size())
        step();
    blk = nullptr;
}

// A data access: the instruction that makes it is under way, the
// ones before it are done. Once the run is to stop (a fault, a halt),
// the engine may still make accesses of the instruction under way (an
// unaligned one goes to a device a byte at a time) and of the rest of the
// block, none of which the exact path sees.
inline void Machine::Impl::at_access(bool counted)
{
    if (!blk || stop != Stop::none)
        return;
    while (done + 1 < blk->at.size() && blk->access_end[done] <= accesses)
        step();
    accesses += counted;
}

} // namespace emu

#endif
