// What the machine says when a run goes wrong: the trap loops and the
// idle loop found by the image's symbols, and the one-line messages for
// traps and for what the engine refused, each with the PC and its symbol.
// It builds text only; the machine decides what ends the run.
#ifndef HUMITRACE_EMU_CORE_DIAGNOSTICS_H
#define HUMITRACE_EMU_CORE_DIAGNOSTICS_H

#include <cstdint>
#include <string>
#include <unordered_map>

#include "emu/boards/board_map.h"
#include "emu/cpu/engine.h"
#include "emu/image/elf_image.h"
#include "sim/bus/clock.h"

namespace emu {

class Cycles;

class Diagnostics {
public:
    explicit Diagnostics(const ElfImage &image, const BoardSpec &board = emulated_board())
        : image_(image), board_(board)
    {
    }

    // Marks the trap loops' entries in `cycles`, and finds the idle loop.
    void mark(Cycles &cycles);

    // "0x000001B0 (_sbrk+4)".
    std::string where(std::uint32_t address) const { return describe_address(image_, address); }

    // The core entered a trap loop at `address`, called from `lr`.
    std::string trap(std::uint32_t address, std::uint32_t lr) const;
    // What the engine stopped on: `pc` is the instruction under way and
    // `code` its halfwords, `at` the engine's own PC, `thumb` whether the
    // core was still in Thumb state.
    std::string engine_error(Halt halt, const BadAccess &bad, std::uint32_t pc, const std::uint16_t (&code)[2],
                             std::uint32_t at, bool thumb, const std::string &engine_text) const;
    // The engine raised exception `number` with its PC at `at`, during the
    // instruction at `pc`. It raises one when the core fetches from a
    // device's page, which a real core would take as a HardFault: that is
    // named as a jump into the device. Any other is named by its number.
    std::string exception(std::uint32_t number, std::uint32_t at, std::uint32_t pc) const;
    // The run's limit was reached at `pc`.
    std::string limit(sim::Ns limit, std::uint32_t pc) const;
    // Whether a WFI or WFE at `address` is the idle loop's. Without the
    // idle loop's symbol (a stripped image), every one is taken for it.
    bool idles_at(std::uint32_t address) const;

private:
    const ElfImage &image_;
    const BoardSpec &board_;
    bool has_idle_loop_ = false;
    std::unordered_map<std::uint32_t, unsigned> vectors_; // a trap loop's vector

};

} // namespace emu

#endif
