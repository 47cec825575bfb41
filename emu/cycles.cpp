#include "cycles.h"

#include <algorithm>

#include "engine.h"

namespace emu {

Entry Cycles::decode_at(std::uint32_t address)
{
    std::uint16_t hw[2] = {0, 0};
    if (engine_.read(address, &hw[0], 2) && is_wide(hw[0]))
        engine_.read(address + 2, &hw[1], 2);
    Entry e;
    e.decoded = true;
    e.insn = decode(hw[0], hw[1]);
    if (address < kFlashSize) {
        e.marks = code_[address / 2].marks;
        code_[address / 2] = e;
    }
    return e;
}

void Cycles::mark(std::uint32_t address, std::uint8_t marks)
{
    address &= ~1u;
    if (address < kFlashSize)
        code_[address / 2].marks |= marks;
}

void Cycles::settle()
{
    add(pending_);
    pending_ = 0;
}

void Cycles::jump_to(std::uint64_t cycle)
{
    cycle_ = std::max(cycle_, cycle);
}

void Cycles::forget_pending()
{
    pending_ = 0;
    pending_cond_ = false;
}

void Cycles::skip_poll(std::uint32_t pc, std::uint32_t value, std::uint64_t ready, std::uint64_t bound)
{
    if (pc + 6 > kFlashSize || pending_cond_)
        return;
    std::uint16_t hw[3] = {0, 0, 0};
    if (!engine_.read(pc, hw, sizeof hw))
        return;
    std::uint16_t ldr = hw[0], tst = hw[1], bne = hw[2];
    unsigned rt = ldr & 7;
    if ((ldr & 0xF800) != 0x6800 || (tst & 0xFFC0) != 0x4200 || (tst & 7) != rt || bne != 0xD1FC)
        return;
    unsigned rm = (tst >> 3) & 7;
    if (rm == rt || !(engine_.reg(static_cast<Reg>(rm)) & value))
        return;
    std::uint64_t per = 2 + 1 + 3 + 3 * std::uint64_t{wait_states_};
    if (ready <= cycle_)
        return;
    std::uint64_t k = (ready - cycle_ + per - 1) / per - 1;
    if (bound > cycle_)
        k = std::min(k, (bound - cycle_) / per);
    else
        k = 0;
    add(k * per);
    instructions_ += 3 * k;
}

} // namespace emu
