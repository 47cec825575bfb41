// Coverage of the real image: how often each instruction ran and which
// way each conditional branch went, over every run of one machine (the
// runs after resets count too), and the lcov tracefile made of those
// counts with the image's DWARF line table (libdw, inside coverage.cpp).
#ifndef HUMITRACE_EMU_INSIGHT_COVERAGE_H
#define HUMITRACE_EMU_INSIGHT_COVERAGE_H

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "emu/cpu/counter_wait.h"
#include "emu/cpu/thumb.h"
#include "emu/image/elf_image.h"

namespace emu {

class Coverage {
public:
    // ---- fed by the machine ----------------------------------------------------

    // `insn` at `address` starts executing.
    void began(std::uint32_t address, const Insn &insn)
    {
        if (Counts *c = at(address)) {
            ++c->runs;
            if (insn.op == Op::cond_branch) {
                branch_ = c;
                next_ = address + insn.size;
            }
        }
    }
    // The core goes on at `address`: where the branch under way went.
    void retired(std::uint32_t address)
    {
        if (branch_) {
            ++(address == next_ ? branch_->not_taken : branch_->taken);
            branch_ = nullptr;
        }
    }
    // A loop's lap, the instructions of `path`, ran `laps` more times,
    // counted at once.
    void lapped(std::span<const LapStep> path, std::uint64_t laps);
    // A core reset: the instruction under way is abandoned.
    void reset() { branch_ = nullptr; }

    // ---- the counts -------------------------------------------------------------------

    struct Counts {
        std::uint64_t runs = 0;
        std::uint64_t taken = 0, not_taken = 0; // a conditional branch's
    };
    // The counts of the instruction at `address`, zero outside the map.
    Counts counts(std::uint32_t address) const
    {
        const Counts *c = const_cast<Coverage *>(this)->at(address);
        return c ? *c : Counts{};
    }

private:
    Counts *at(std::uint32_t address)
    {
        if (address < kFlashSpan)
            return &flash_[address / 2];
        if (address - kRamBase < kRamSize)
            return &ram_[(address - kRamBase) / 2];
        return nullptr;
    }

    std::vector<Counts> flash_ = std::vector<Counts>(kFlashSpan / 2);
    std::vector<Counts> ram_ = std::vector<Counts>(kRamSize / 2);
    Counts *branch_ = nullptr;
    std::uint32_t next_ = 0;
};

// The lcov tracefile (test name humitrace_image) of `coverage` for the ELF
// at `elf_path`, whose symbols are `image`'s: DA from the line table, FN
// and FNDA from its subprograms, BRDA from the conditional branches on
// each line (block: the branch's place among the line's, 0 taken, 1 not).
// Only source files that exist under `source_root` are written. False
// with the message when the file's debug information cannot be read.
bool write_lcov(std::ostream &out, const Coverage &coverage, const std::string &elf_path, const ElfImage &image,
                const std::string &source_root, std::string &error);

// Whether the ELF at `elf_path` has the debug information write_lcov
// needs; false with the message ("PATH: no DWARF line table ...") if not.
bool has_line_table(const std::string &elf_path, std::string &error);

} // namespace emu

#endif
