// The machine's parts as a debugger sees them while the core is halted:
// the registers through the engine, memory as host bytes, device
// registers peeked, and reset handed back to the machine.
#ifndef HUMITRACE_EMU_CORE_VIEW_H
#define HUMITRACE_EMU_CORE_VIEW_H

#include <functional>
#include <span>

#include "emu/boards/board_map.h"
#include "emu/core/debugger.h"
#include "emu/cpu/cycles.h"
#include "emu/cpu/engine.h"
#include "emu/image/memory.h"
#include "sim/models/board.h"

namespace emu {

class MachineView final : public DebugTarget {
public:
    // `pc` is the machine's own: the instruction the core is halted before
    // (bit 0 set or not), and where it goes on.
    // `devices`: the board's, made from `spec` in its order.
    // `forget_blocks`: the machine's blocks worked out over bytes written,
    // dropped as a store of the core's drops them.
    MachineView(Engine &engine, Memory &memory, Cycles &cycles, sim::Board &board, const BoardSpec &spec,
                std::span<Device *const> devices, std::uint32_t &pc, std::function<void()> reset,
                std::function<void(std::uint32_t, unsigned)> forget_blocks)
        : engine_(engine), memory_(memory), cycles_(cycles), board_(board), spec_(spec), devices_(devices), pc_(pc),
          reset_(std::move(reset)), forget_blocks_(std::move(forget_blocks))
    {
    }

    std::uint32_t reg(unsigned n) const override;
    void set_reg(unsigned n, std::uint32_t value) override;
    bool read(std::uint32_t address, std::uint8_t *to, std::uint32_t size) const override;
    bool write(std::uint32_t address, const std::uint8_t *from, std::uint32_t size) override;
    std::uint64_t cycle() const override { return cycles_.now(); }
    std::uint64_t cpu_hz() const override { return cycles_.hz(); }
    const sim::Board &board() const override { return board_; }
    void reset() override { reset_(); }

private:
    Engine &engine_;
    Memory &memory_;
    Cycles &cycles_;
    sim::Board &board_;
    const BoardSpec &spec_;
    std::span<Device *const> devices_;
    std::uint32_t &pc_;
    std::function<void()> reset_;
    std::function<void(std::uint32_t, unsigned)> forget_blocks_;
};

} // namespace emu

#endif
