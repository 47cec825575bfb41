#include "emu/cpu/cycles.h"

#include <algorithm>

#include "emu/cpu/engine.h"

namespace emu {

Cycles::Cycles(const Engine &engine, unsigned wait_states, FlashCode &flash, std::uint64_t hz)
    : hz_(hz), engine_(engine), wait_states_(wait_states), flash_(flash)
{
    for (auto [address, marks] : flash_.marked)
        code_[address / 2].marks = 0;
    flash_.marked_before = std::move(flash_.marked);
    flash_.marked.clear();
}

Entry Cycles::read_at(std::uint32_t address) const
{
    std::uint16_t hw[2] = {0, 0};
    if (engine_.read(address, &hw[0], 2) && is_wide(hw[0]))
        engine_.read(address + 2, &hw[1], 2);
    Entry e;
    e.decoded = true;
    e.insn = decode(hw[0], hw[1]);
    return e;
}

Entry Cycles::decode_at(std::uint32_t address)
{
    Entry e = read_at(address);
    if (address < kFlashSpan) {
        e.marks = code_[address / 2].marks;
        code_[address / 2] = e;
    } else if (address - kRamBase < kRamSize) {
        e.marks = ram_marks_[(address - kRamBase) / 2];
        ram_code_[(address - kRamBase) / 2] = e;
        ram_code_seen_ = true;
    }
    return e;
}

void Cycles::mark(std::uint32_t address, std::uint8_t marks)
{
    address &= ~1u;
    if (address < kFlashSpan) {
        code_[address / 2].marks |= marks;
        flash_.marked.emplace_back(address, marks);
    } else if (address - kRamBase < kRamSize)
        ram_marks_[(address - kRamBase) / 2] |= marks;
}

void Cycles::forget_ram_code()
{
    if (!ram_code_seen_)
        return;
    for (Entry &e : ram_code_)
        e.decoded = false;
    ram_code_seen_ = false;
}

void Cycles::settle()
{
    add(pending_);
    waited_ += pending_waits_;
    pending_ = pending_waits_ = 0;
}

void Cycles::jump_to(std::uint64_t cycle)
{
    cycle_ = std::max(cycle_, cycle);
}

void Cycles::forget_pending()
{
    pending_ = pending_waits_ = 0;
    pending_cond_ = pending_branch_ = false;
    fetched_ = kNoWord;
}

void Cycles::skip_poll(std::uint32_t pc, std::uint32_t value, std::uint64_t ready, std::uint64_t bound)
{
    if (pc + 6 > kFlashSpan || pending_cond_)
        return;
    Insn ldr = lookup(pc).insn, test = lookup(pc + 2).insn, back = lookup(pc + 4).insn;
    unsigned rt = ldr.rd;
    // The branch back to the load: at pc + 4, to pc.
    if (ldr.kind != Kind::ldr_imm || back.kind != Kind::b_cond || back.target(pc + 4) != pc)
        return;
    // A load into its own base register reads elsewhere the next lap.
    if (ldr.rn == rt)
        return;
    // Two shapes: LDR, TST, BNE back, while the bits tested are set (a
    // FIFO's full flag); LDR, CMP #0, BEQ back, while the word is 0 (an
    // event not yet come).
    if (test.kind == Kind::tst && test.rn == rt && back.cond == 1) {
        unsigned rm = test.rm;
        if (rm == rt || !(engine_.reg(static_cast<Reg>(rm)) & value))
            return;
    } else if (test.kind != Kind::cmp_imm || test.rn != rt || test.imm != 0 || back.cond != 0 || value != 0) {
        return;
    }
    // LDR 2, TST or CMP 1, the branch taken 3, and two fetches: the taken BNE makes the
    // LDR's word a fetch anew, and the three halfwords span two words
    // whatever the loop's alignment. The iteration under way may have
    // found its first word fetched already; every one after it cannot.
    std::uint64_t per = 2 + 1 + 3 + 2 * std::uint64_t{wait_states_};
    if (ready <= cycle_ || bound <= cycle_)
        return;
    // Skipped reads come before `ready`. The skipped iterations' ends come
    // before `bound`, so that a reset or the limit falls on the boundary
    // it would have without the skip.
    std::uint64_t k = (ready - cycle_ + per - 1) / per - 1;
    k = std::min(k, (bound - cycle_ - 1) / per);
    count_laps(k, per, 3, 2 * std::uint64_t{wait_states_});
}

} // namespace emu
