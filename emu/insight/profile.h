// The cycle profile of an image's run: every cycle the core executes,
// charged to the call stack it was spent in, as folded stacks. The stacks
// come from the image's symbols and the calls the core makes (BL and BLX
// push a frame; a jump to a frame's return address pops it, a jump to
// another function's entry replaces the frame: a tail call or a veneer).
// Time spent waiting is a leaf pseudo-frame under the function that waits:
// flash wait states, and the poll loops that only read the UART's state or
// SysTick, found as they run rather than by their names or bytes.
#ifndef HUMITRACE_EMU_INSIGHT_PROFILE_H
#define HUMITRACE_EMU_INSIGHT_PROFILE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "emu/cpu/thumb.h"
#include "emu/devices/device.h"
#include "emu/image/elf_image.h"

namespace emu {

class Cycles;
class Engine;

// What a device read by a poll loop waits for: Poll, in devices/device.h.

class Profile {
public:
    // ---- fed by the machine ----------------------------------------------------

    // Before the first reset: the symbols, and where the code and the
    // cycles are read.
    void start(const ElfImage &image, const Engine &engine, const Cycles &cycles);
    // A core reset, the core about to start at `pc`: a new root.
    void reset(std::uint32_t pc);
    // The instruction before is charged and the core goes on at `address`.
    void retired(std::uint32_t address);
    // `insn` at `address` starts executing.
    void began(std::uint32_t address, const Insn &insn)
    {
        pending_ = true;
        pending_at_ = address;
        next_ = address + insn.size;
        flow_ = insn.op != Op::branch                               ? Flow::plain
                : insn.kind == Kind::bl || insn.kind == Kind::blx ? Flow::call
                : insn.kind == Kind::b                            ? Flow::direct
                                                                  : Flow::indirect; // POP {PC}, BX, MOV and ADD to the PC
    }
    // The instruction under way at `pc` read a device register of `what`.
    // `address`: the register it read.
    void polled(std::uint32_t pc, Poll what, std::uint32_t address);
    // The run is over: the cycles not yet charged.
    void finish();

    // ---- the profile ----------------------------------------------------------------

    // Cycles charged: the run's executed cycles once it is over.
    std::uint64_t total() const;
    // One line per stack, sorted: "reset_handler;main;read_reg 1234", the
    // pseudo-frames "[wait:flash]", "[wait:uart-fifo]", "[wait:systick]",
    // and "[wait:uart-ready]" (a UART without FIFO: its ready event),
    // "[wait:timer]" (a timer captured and read each lap)
    // as leaves.
    void write_folded(std::ostream &out) const;

    struct Function {
        std::string name;
        std::uint64_t cycles = 0;  // exclusive: its own instructions and its waits
        std::uint64_t waiting = 0; // of which its waits
    };
    // The `n` functions with the most exclusive cycles, most first.
    std::vector<Function> top(std::size_t n) const;

private:
    // What a branch does to the stack of frames.
    enum class Flow : std::uint8_t { plain, call, direct, indirect };
    enum Leaf : std::uint8_t { kFlash, kUartFifo, kSystick, kUartReady, kTimer, kLeaves };
    struct Node {
        Node(std::uint32_t p, std::uint32_t n) : parent(p), name(n) {}
        std::uint32_t parent;
        std::uint32_t name;
        std::uint64_t self = 0;
        std::uint64_t leaf[kLeaves] = {};
        std::vector<std::pair<std::uint32_t, std::uint32_t>> children; // name, node
    };
    struct Frame {
        std::uint32_t node;
        std::uint32_t ret; // the caller's return address
    };
    struct Range {
        std::uint32_t start, end, name;
    };
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    // Per halfword of code: what waiting the instruction there does.
    static constexpr std::uint8_t kUnknown = 0, kNoPoll = 1, kPollUart = 2, kPollSystick = 3, kPollUartReady = 4, kPollTimer = 5;

    std::uint8_t *poll_class(std::uint32_t address);
    bool read_half(std::uint32_t address, std::uint16_t &hw) const;
    void classify(std::uint32_t pc, std::uint8_t cls, std::uint32_t address);
    void charge();
    std::uint32_t child(std::uint32_t parent, std::uint32_t name);
    std::uint32_t name_at(std::uint32_t address);
    const Range *function_at(std::uint32_t address) const;
    std::string path(std::uint32_t node) const;

    const Engine *engine_ = nullptr;
    const Cycles *cycles_ = nullptr;
    std::vector<std::string> names_;
    std::vector<Range> functions_; // sorted by start
    std::vector<Node> nodes_ = std::vector<Node>(1, Node(kNone, kNone));
    std::vector<Frame> stack_;
    std::vector<std::uint8_t> flash_poll_, ram_poll_;
    std::uint64_t executed_ = 0, waited_ = 0;
    bool pending_ = false;
    std::uint32_t pending_at_ = 0, next_ = 0;
    Flow flow_ = Flow::plain;
};

// A symbol as a frame: demangled, with no parameter list, qualifiers or
// clone suffix ("I2cMaster<(anonymous namespace)::BoardPort>::read_byte");
// a linker veneer is the function it leads to with "_veneer" after it.
std::string frame_name(const std::string &symbol);

} // namespace emu

#endif
