// The bare-metal image on a Cortex-M0 model: the engine executes the code,
// the board's devices sit over the simulated board (the same bus, sensor,
// fault parties and UART the native run uses), and virtual time comes
// from the cycle model at 48 MHz. The machine itself holds only reset, the
// run loop and the outcome; each device, the cycles, the call tracer and
// the diagnostics are rooms of their own.
#ifndef HUMITRACE_EMU_CORE_MACHINE_H
#define HUMITRACE_EMU_CORE_MACHINE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/core/debugger.h"
#include "emu/cpu/cycles.h"
#include "emu/image/elf_image.h"
#include "emu/insight/calls.h"
#include "emu/insight/coverage.h"
#include "emu/insight/profile.h"
#include "platform/calls/call_log.h"
#include "sim/models/board.h"
#include "sim/models/halt.h"

namespace emu {

class EnginePool;
struct BoardSpec;

// A run that has not reached its idle loop by then is stopped.
constexpr sim::Ns kRunLimitNs = 10'000'000'000ull;
// The seed of what RAM holds at power-on, unless Options::ram_pattern says.
constexpr std::uint32_t kRamPatternSeed = 0x5EED;

struct Options {
    unsigned wait_states = 0; // extra cycles per 32-bit fetch and data load from flash
    std::vector<sim::Ns> resets; // virtual times of core resets
    bool log_calls = false;      // keep the component calls (calls())
    sim::CallSink *call_sink = nullptr; // hand each call on as it returns (a bus log written as it goes)
    const sim::Halt *halt = nullptr;    // looked at after each device access and call: ends the run
    std::string timed_function;  // a function whose calls are timed (benchmarks)
    Profile *profile = nullptr;   // gets the cycles by call stack (--profile)
    Coverage *coverage = nullptr; // gets the instructions run and the branches taken (--coverage)
    sim::Ns limit = kRunLimitNs; // virtual time a run may take from its reset
    Debugger *debugger = nullptr; // halts the core where it asks, and looks at it there (--gdb)
    // Count a poll loop's iterations that would read the same at once
    // (off: execute every one, the exact path the skip must agree with).
    bool skip_polls = true;
    std::uint32_t ram_pattern = kRamPatternSeed; // seed of RAM's power-on contents
    // Call the hook before every instruction, as a debugger needs: the
    // path the fast one (a hook per block of instructions, the cycles
    // worked out at each access) must agree with in every output.
    bool exact = false;
    // Take the engine from here when it holds one for this image, and put
    // it back after the run, its translated flash code kept for the next
    // (null: a fresh engine, the path the reuse must agree with). Not
    // with a debugger.
    EnginePool *engines = nullptr;
    // Off: the plain path every shortcut above must agree with, for a
    // check of any run: the exact core, every poll loop and SysTick wait
    // executed, and a fresh engine (`exact`, `skip_polls` and `engines`
    // as they may be set are not looked at).
    bool shortcuts = true;
    // The board's devices (null: the board the image is built for).
    const BoardSpec *board = nullptr;
};

enum class Outcome : std::uint8_t {
    idle,  // sent everything and sleeps in the idle loop
    fault, // the image did what the core or the board refuses
    limit, // no idle loop within Options::limit of the last reset
    halted, // Options::halt was requested
};

struct Result {
    Outcome outcome = Outcome::idle;
    std::string message; // fault, limit or halted: one line with the PC and its symbol
    std::uint64_t instructions = 0; // executed, over all runs
    std::uint64_t cycles = 0;       // executed (sleep and jumps to a reset not counted)
    std::uint64_t polls_skipped = 0; // poll-loop iterations counted at once (Options::skip_polls)
    std::uint64_t counter_laps = 0;  // ... of them, laps of waits on SysTick's counter
    sim::Ns end = 0;                // virtual time at which the emulation stopped
    int starts = 0;                 // runs from reset
    std::optional<std::uint32_t> stack_high_water, stack_size; // bytes
    std::optional<std::uint32_t> heap_high_water, heap_size;
    sim::Ns i2c_busy = 0; // inside the I2C bus operations, call to return
    // Calls of the core's hooks before an instruction or a block, and the
    // blocks the fast core ran whole (Options::exact: none).
    std::uint64_t code_hook_calls = 0, fast_blocks = 0;
};

class Machine {
public:
    // Attaches the image's two bus lines to board.bus as the master.
    Machine(sim::Board &board, const ElfImage &image, const Options &options);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // One call: from reset to the end of the last run. Throws
    // std::runtime_error when the engine cannot be set up.
    Result run();

    // The component calls the application made, as the native run logs
    // them (with Options::log_calls).
    const std::vector<sim::CallRecord> &calls() const;
    const std::vector<TimedCall> &timed_calls() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace emu

#endif
