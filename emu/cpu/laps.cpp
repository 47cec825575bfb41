// The interpreter of a wait's lap: the flags and registers it computes,
// each instruction a lap may hold executed over its decoding, the lap
// followed from the counter's load and again along a known path.
#include "emu/cpu/laps.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr unsigned kSp = 13;

// A lap under way: the registers, and which of them it has used and how
// (`Track`: a lap followed again along a known path needs not know).
template <bool Track>
class Interpreter {
public:
    Interpreter(const Memory &memory, const LapRegs &in) : memory_(memory), regs_(in) {}

    std::uint32_t get(unsigned r)
    {
        touch(1u << r, false);
        regs_.r[r] = regs_.reg(r);
        regs_.known |= 1u << r;
        return regs_.r[r];
    }
    void set(unsigned r, std::uint32_t v)
    {
        touch(1u << r, true);
        regs_.r[r] = v;
        regs_.known |= 1u << r;
    }
    bool flag(std::uint32_t f)
    {
        touch(f, false);
        return flags() & f;
    }
    void set_flag(std::uint32_t f, bool on)
    {
        touch(f, true);
        regs_.apsr = on ? flags() | f : flags() & ~f;
    }
    void nz(std::uint32_t v)
    {
        set_flag(kN, v >> 31);
        set_flag(kZ, v == 0);
    }
    // a + b + carry, with all four flags when `flags`.
    std::uint32_t add(std::uint32_t a, std::uint32_t b, bool carry, bool flags = true)
    {
        std::uint64_t u = std::uint64_t{a} + b + carry;
        std::uint32_t r = static_cast<std::uint32_t>(u);
        if (flags) {
            nz(r);
            set_flag(kC, u >> 32);
            set_flag(kV, ((a ^ r) & (b ^ r)) >> 31);
        }
        return r;
    }
    // A load of `size` bytes, aligned, from flash or RAM: a second read
    // of the counter or of any device is not a wait's. False where a lap
    // may not load.
    bool load(std::uint32_t address, unsigned size, std::uint32_t &v) const
    {
        if (address & (size - 1))
            return false;
        const std::uint8_t *p = nullptr;
        if (Memory::in_ram(address, size))
            p = &memory_.ram[address - kRamBase];
        else if (address < kFlashSpan && kFlashSpan - address >= size)
            p = &memory_.flash[address];
        if (!p)
            return false;
        v = 0;
        std::memcpy(&v, p, size);
        return true;
    }
    bool fetch(std::uint32_t address, std::uint16_t &hw) const
    {
        std::uint32_t v = 0;
        if (!load(address, 2, v))
            return false;
        hw = static_cast<std::uint16_t>(v);
        return true;
    }
    bool condition(unsigned cond)
    {
        bool r = false;
        switch (cond >> 1) {
        case 0: r = flag(kZ); break;
        case 1: r = flag(kC); break;
        case 2: r = flag(kN); break;
        case 3: r = flag(kV); break;
        case 4: r = flag(kC) && !flag(kZ); break;
        case 5: r = flag(kN) == flag(kV); break;
        default: r = !flag(kZ) && flag(kN) == flag(kV); break;
        }
        return cond & 1 ? !r : r;
    }

    std::uint32_t flags()
    {
        regs_.apsr = regs_.flags();
        regs_.known |= LapRegs::kFlags;
        return regs_.apsr;
    }

    std::uint32_t fresh() const { return fresh_; }
    const LapRegs &regs() const { return regs_; }

private:
    void touch(std::uint32_t bits, bool write)
    {
        if constexpr (!Track)
            return;
        std::uint32_t first = bits & ~touched_;
        if (write)
            fresh_ |= first;
        touched_ |= bits;
    }

    const Memory &memory_;
    LapRegs regs_;
    std::uint32_t touched_ = 0, fresh_ = 0;
};

// The low `bits` of `v` (8 or 16), sign-extended.
std::uint32_t signed_of(std::uint32_t v, unsigned bits)
{
    std::uint32_t sign = 1u << (bits - 1);
    v &= (sign << 1) - 1;
    return (v ^ sign) - sign;
}

// A shift of `v` by `n` (0 to 255) as the register forms do it, C set
// where the shift moves a bit out and left as it is for 0. `type`: 0 LSL,
// 1 LSR, 2 ASR, 3 ROR.
template <class It>
std::uint32_t shift(It &it, unsigned type, std::uint32_t v, unsigned n)
{
    if (n == 0)
        return v;
    bool c = false;
    std::uint32_t r = 0;
    bool negative = v >> 31;
    switch (type) {
    case 0:
        c = n <= 32 && (n == 32 ? v & 1 : (v >> (32 - n)) & 1);
        r = n < 32 ? v << n : 0;
        break;
    case 1:
        c = n <= 32 && ((v >> (n - 1)) & 1);
        r = n < 32 ? v >> n : 0;
        break;
    case 2:
        c = n < 32 ? (v >> (n - 1)) & 1 : negative;
        r = n < 32 ? static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> n) : (negative ? ~0u : 0u);
        break;
    default: {
        unsigned m = n & 31;
        r = m ? (v >> m) | (v << (32 - m)) : v;
        c = r >> 31;
        break;
    }
    }
    it.set_flag(kC, c);
    return r;
}

// The data-processing forms on low registers (0100 00 op Rm Rdn).
template <class It>
bool alu(It &it, const Insn &i)
{
    unsigned rd = i.rd;
    std::uint32_t a = it.get(rd), b = it.get(i.rm), r = 0;
    switch (i.kind) {
    case Kind::and_: r = a & b; break;
    case Kind::eor: r = a ^ b; break;
    case Kind::lsl_reg: r = shift(it, 0, a, b & 0xFF); break;
    case Kind::lsr_reg: r = shift(it, 1, a, b & 0xFF); break;
    case Kind::asr_reg: r = shift(it, 2, a, b & 0xFF); break;
    case Kind::adc: it.set(rd, it.add(a, b, it.flag(kC))); return true;
    case Kind::sbc: it.set(rd, it.add(a, ~b, it.flag(kC))); return true;
    case Kind::ror: r = shift(it, 3, a, b & 0xFF); break;
    case Kind::tst: it.nz(a & b); return true;
    case Kind::rsb: it.set(rd, it.add(0, ~b, true)); return true; // RSB #0
    case Kind::cmp_reg: it.add(a, ~b, true); return true;
    case Kind::cmn: it.add(a, b, false); return true;
    case Kind::orr: r = a | b; break;
    case Kind::mul: r = a * b; break;
    case Kind::bic: r = a & ~b; break;
    default: r = ~b; break; // MVN
    }
    it.nz(r);
    it.set(rd, r);
    return true;
}

// A load of `size` bytes into Rt, sign-extended from `bits` when not 0.
template <class It>
bool load_into(It &it, unsigned rt, std::uint32_t address, unsigned size, unsigned bits = 0)
{
    std::uint32_t v = 0;
    if (!it.load(address, size, v))
        return false;
    it.set(rt, bits ? signed_of(v, bits) : v);
    return true;
}

// The instruction `i` at `a`, executed: where the lap goes on (`next`),
// and for a conditional branch which way it went. False for any
// instruction a lap may not hold: stores, calls, moves of SP, 32-bit
// encodings, and what else a wait has no use for.
template <class It>
bool execute(It &it, std::uint32_t a, const Insn &i, std::uint32_t &next, std::int8_t &branch)
{
    next = a + 2;
    branch = 0;
    unsigned rd = i.rd;
    auto imm = static_cast<std::uint32_t>(i.imm);
    switch (i.kind) {
    case Kind::lsl_imm: // MOVS Rd, Rm for 0
    case Kind::lsr_imm:
    case Kind::asr_imm: {
        unsigned type = static_cast<unsigned>(i.kind) - static_cast<unsigned>(Kind::lsl_imm);
        std::uint32_t v = it.get(i.rm);
        std::uint32_t r = type == 0 && imm == 0 ? v : shift(it, type, v, imm);
        it.nz(r);
        it.set(rd, r);
        return true;
    }
    case Kind::add_reg:
    case Kind::sub_reg: {
        std::uint32_t b = it.get(i.rm);
        it.set(rd, i.kind == Kind::sub_reg ? it.add(it.get(i.rn), ~b, true) : it.add(it.get(i.rn), b, false));
        return true;
    }
    case Kind::add_imm: it.set(rd, it.add(it.get(i.rn), imm, false)); return true;
    case Kind::sub_imm: it.set(rd, it.add(it.get(i.rn), ~imm, true)); return true;
    case Kind::mov_imm:
        it.nz(imm);
        it.set(rd, imm);
        return true;
    case Kind::cmp_imm: it.add(it.get(i.rn), ~imm, true); return true;
    case Kind::and_: case Kind::eor: case Kind::lsl_reg: case Kind::lsr_reg: case Kind::asr_reg: case Kind::adc:
    case Kind::sbc: case Kind::ror: case Kind::tst: case Kind::rsb: case Kind::cmp_reg: case Kind::cmn:
    case Kind::orr: case Kind::mul: case Kind::bic: case Kind::mvn:
        return alu(it, i);
    case Kind::add_hi:
    case Kind::cmp_hi:
    case Kind::mov_hi: // with SP, LR or PC: no wait's
        if (rd >= kSp || i.rm >= kSp)
            return false;
        if (i.kind == Kind::add_hi)
            it.set(rd, it.get(rd) + it.get(i.rm));
        else if (i.kind == Kind::cmp_hi)
            it.add(it.get(rd), ~it.get(i.rm), true);
        else
            it.set(rd, it.get(i.rm));
        return true;
    case Kind::ldr_lit: return load_into(it, rd, i.literal(a), 4);
    case Kind::ldrsb_reg: return load_into(it, rd, it.get(i.rn) + it.get(i.rm), 1, 8);
    case Kind::ldr_reg: return load_into(it, rd, it.get(i.rn) + it.get(i.rm), 4);
    case Kind::ldrh_reg: return load_into(it, rd, it.get(i.rn) + it.get(i.rm), 2);
    case Kind::ldrb_reg: return load_into(it, rd, it.get(i.rn) + it.get(i.rm), 1);
    case Kind::ldrsh_reg: return load_into(it, rd, it.get(i.rn) + it.get(i.rm), 2, 16);
    case Kind::ldr_imm:
    case Kind::ldr_sp: return load_into(it, rd, it.get(i.rn) + imm, 4);
    case Kind::ldrb_imm: return load_into(it, rd, it.get(i.rn) + imm, 1);
    case Kind::ldrh_imm: return load_into(it, rd, it.get(i.rn) + imm, 2);
    case Kind::adr: it.set(rd, i.literal(a)); return true;
    case Kind::add_sp_imm: it.set(rd, it.get(kSp) + imm); return true;
    case Kind::sxth:
    case Kind::sxtb:
    case Kind::uxth:
    case Kind::uxtb: {
        std::uint32_t v = it.get(i.rm);
        unsigned op = static_cast<unsigned>(i.kind) - static_cast<unsigned>(Kind::sxth), bits = op & 1 ? 8 : 16;
        v &= (1u << bits) - 1;
        it.set(rd, op < 2 ? signed_of(v, bits) : v);
        return true;
    }
    case Kind::rev:
    case Kind::rev16:
    case Kind::revsh: {
        std::uint32_t v = it.get(i.rm), r = 0;
        if (i.kind == Kind::rev)
            r = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
        else if (i.kind == Kind::rev16)
            r = ((v >> 8) & 0x00FF00FF) | ((v << 8) & 0xFF00FF00);
        else
            r = signed_of(((v >> 8) & 0xFF) | ((v & 0xFF) << 8), 16);
        it.set(rd, r);
        return true;
    }
    case Kind::b_cond: {
        bool taken = it.condition(i.cond);
        branch = taken ? 1 : -1;
        if (taken)
            next = i.target(a);
        return true;
    }
    case Kind::b: next = i.target(a); return true;
    default: return false;
    }
}

// The load that read the counter, LDR Rt, [Rn, #imm] or [Rn, Rm], with
// the value read: false where it is no such load or reads elsewhere.
template <class It>
bool read_counter(It &it, const Insn &i, std::uint32_t counter, std::uint32_t value)
{
    std::uint32_t address = 0;
    if (i.kind == Kind::ldr_imm)
        address = it.get(i.rn) + static_cast<std::uint32_t>(i.imm);
    else if (i.kind == Kind::ldr_reg)
        address = it.get(i.rn) + it.get(i.rm);
    else
        return false;
    if (address != counter)
        return false;
    it.set(i.rd, value);
    return true;
}

} // namespace

bool Lap::same_path(const Lap &other) const
{
    return steps == other.steps && std::equal(path.begin(), path.begin() + steps, other.path.begin());
}

void lap_into(Lap &l, const Memory &memory, std::uint32_t pc, std::uint32_t counter, const LapRegs &in,
              std::uint32_t value)
{
    l.back = false;
    l.steps = 0;
    Interpreter<true> it(memory, in);
    std::uint16_t hw = 0;
    if (!it.fetch(pc, hw) || (l.code[0] = decode(hw, 0), !read_counter(it, l.code[0], counter, value))) {
        l.fresh = 0;
        l.out = in;
        return;
    }
    l.path[l.steps++] = {pc, 0};
    std::uint32_t a = pc + 2;
    while (l.steps < kMaxLapSteps) {
        if (a == pc) {
            l.back = true;
            break;
        }
        std::uint32_t next = 0;
        std::int8_t branch = 0;
        if (!it.fetch(a, hw) || is_wide(hw))
            break;
        Insn &i = l.code[l.steps] = decode(hw, 0);
        if (!execute(it, a, i, next, branch))
            break;
        l.path[l.steps++] = {a, branch};
        a = next;
    }
    l.fresh = it.fresh();
    l.out = it.regs();
}

bool again(const Memory &memory, const Lap &known, std::uint32_t counter, LapRegs &regs, std::uint32_t value)
{
    Interpreter<false> it(memory, regs);
    if (!read_counter(it, known.code[0], counter, value))
        return false;
    for (unsigned i = 1; i < known.steps; ++i) {
        std::uint32_t next = 0;
        std::int8_t branch = 0;
        if (!execute(it, known.path[i].at, known.code[i], next, branch) || branch != known.path[i].branch)
            return false;
        if (next != (i + 1 < known.steps ? known.path[i + 1].at : known.path[0].at))
            return false;
    }
    regs = it.regs();
    return true;
}

Lap lap(const Memory &memory, std::uint32_t pc, std::uint32_t counter, const LapRegs &in, std::uint32_t value)
{
    Lap l;
    lap_into(l, memory, pc, counter, in, value);
    return l;
}

} // namespace emu
