#include "counter_wait.h"

#include <algorithm>
#include <cstring>

#include "devices/device.h"
#include "thumb.h"

namespace emu {

namespace {

constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
constexpr unsigned kSp = 13;
// A loop's laps counted at one read at most: the next read counts on.
constexpr std::uint64_t kMaxLaps = 1u << 16;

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
        else if (address < kFlashSize && kFlashSize - address >= size)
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
bool alu(It &it, std::uint16_t hw)
{
    unsigned op = (hw >> 6) & 15, rm = (hw >> 3) & 7, rd = hw & 7;
    std::uint32_t a = it.get(rd), b = it.get(rm), r = 0;
    switch (op) {
    case 0x0: r = a & b; break;                                           // AND
    case 0x1: r = a ^ b; break;                                           // EOR
    case 0x2: r = shift(it, 0, a, b & 0xFF); break;                        // LSL
    case 0x3: r = shift(it, 1, a, b & 0xFF); break;                        // LSR
    case 0x4: r = shift(it, 2, a, b & 0xFF); break;                        // ASR
    case 0x5: it.set(rd, it.add(a, b, it.flag(kC))); return true;          // ADC
    case 0x6: it.set(rd, it.add(a, ~b, it.flag(kC))); return true;         // SBC
    case 0x7: r = shift(it, 3, a, b & 0xFF); break;                        // ROR
    case 0x8: it.nz(a & b); return true;                                   // TST
    case 0x9: it.set(rd, it.add(0, ~b, true)); return true;                // RSB #0
    case 0xA: it.add(a, ~b, true); return true;                            // CMP
    case 0xB: it.add(a, b, false); return true;                            // CMN
    case 0xC: r = a | b; break;                                            // ORR
    case 0xD: r = a * b; break;                                            // MUL
    case 0xE: r = a & ~b; break;                                           // BIC
    default: r = ~b; break;                                                // MVN
    }
    it.nz(r);
    it.set(rd, r);
    return true;
}

// The instruction at `a`, executed: where the lap goes on (`next`), and
// for a conditional branch which way it went. False for any instruction
// a lap may not hold.
template <class It>
bool execute(It &it, std::uint32_t a, std::uint16_t hw, std::uint32_t &next, std::int8_t &branch)
{
    next = a + 2;
    branch = 0;
    std::uint32_t literal_base = (a + 4) & ~3u;
    unsigned rd = hw & 7, rn = (hw >> 3) & 7, rm = (hw >> 6) & 7;
    std::uint32_t imm5 = (hw >> 6) & 31;
    switch (hw >> 11) {
    case 0x00: // LSLS #imm (MOVS Rd, Rm for 0)
    case 0x01: // LSRS #imm
    case 0x02: { // ASRS #imm
        unsigned type = hw >> 11;
        std::uint32_t v = it.get(rn);
        std::uint32_t r = type == 0 && imm5 == 0 ? v : shift(it, type, v, imm5 ? imm5 : 32);
        it.nz(r);
        it.set(rd, r);
        return true;
    }
    case 0x03: { // ADDS, SUBS with a register or a 3-bit immediate
        std::uint32_t b = hw & 0x400 ? rm : it.get(rm);
        it.set(rd, hw & 0x200 ? it.add(it.get(rn), ~b, true) : it.add(it.get(rn), b, false));
        return true;
    }
    case 0x04: { // MOVS #imm8
        std::uint32_t v = hw & 0xFF;
        it.nz(v);
        it.set((hw >> 8) & 7, v);
        return true;
    }
    case 0x05: it.add(it.get((hw >> 8) & 7), ~(hw & 0xFFu), true); return true; // CMP #imm8
    case 0x06:
    case 0x07: { // ADDS, SUBS #imm8
        unsigned r = (hw >> 8) & 7;
        std::uint32_t b = hw & 0xFF;
        it.set(r, hw & 0x0800 ? it.add(it.get(r), ~b, true) : it.add(it.get(r), b, false));
        return true;
    }
    case 0x08:
        if ((hw & 0xFC00) == 0x4000)
            return alu(it, hw);
        if ((hw & 0xFC00) == 0x4400) { // ADD, CMP, MOV with a high register
            unsigned op = (hw >> 8) & 3, d = (hw & 7) | ((hw >> 4) & 8), m = (hw >> 3) & 15;
            if (op == 3 || d >= kSp || m >= kSp)
                return false;
            if (op == 0)
                it.set(d, it.get(d) + it.get(m));
            else if (op == 1)
                it.add(it.get(d), ~it.get(m), true);
            else
                it.set(d, it.get(m));
            return true;
        }
        return false;
    case 0x09: { // LDR literal
        std::uint32_t v = 0;
        if (!it.load(literal_base + (hw & 0xFFu) * 4, 4, v))
            return false;
        it.set((hw >> 8) & 7, v);
        return true;
    }
    case 0x0A:
    case 0x0B: { // register-offset loads; stores end the lap
        unsigned op = (hw >> 9) & 7;
        static constexpr unsigned kSize[8] = {0, 0, 0, 1, 4, 2, 1, 2};
        if (op < 3)
            return false;
        std::uint32_t v = 0;
        if (!it.load(it.get(rn) + it.get(rm), kSize[op], v))
            return false;
        it.set(rd, op == 3 ? signed_of(v, 8) : op == 7 ? signed_of(v, 16) : v); // LDRSB, LDRSH
        return true;
    }
    case 0x0D:   // LDR #imm
    case 0x0F:   // LDRB #imm
    case 0x11: { // LDRH #imm
        unsigned size = hw >> 11 == 0x0D ? 4 : hw >> 11 == 0x0F ? 1 : 2;
        std::uint32_t v = 0;
        if (!it.load(it.get(rn) + imm5 * size, size, v))
            return false;
        it.set(rd, v);
        return true;
    }
    case 0x13: { // LDR SP-relative
        std::uint32_t v = 0;
        if (!it.load(it.get(kSp) + (hw & 0xFFu) * 4, 4, v))
            return false;
        it.set((hw >> 8) & 7, v);
        return true;
    }
    case 0x14: it.set((hw >> 8) & 7, literal_base + (hw & 0xFFu) * 4); return true;   // ADR
    case 0x15: it.set((hw >> 8) & 7, it.get(kSp) + (hw & 0xFFu) * 4); return true;    // ADD Rd, SP, #imm
    case 0x16:
        if ((hw & 0xFF00) == 0xB200) { // SXTH, SXTB, UXTH, UXTB
            std::uint32_t v = it.get(rn);
            unsigned op = (hw >> 6) & 3, bits = op & 1 ? 8 : 16;
            v &= (1u << bits) - 1;
            it.set(rd, op < 2 ? signed_of(v, bits) : v);
            return true;
        }
        return false;
    case 0x17:
        if ((hw & 0xFF00) == 0xBA00 && ((hw >> 6) & 3) != 2) { // REV, REV16, REVSH
            std::uint32_t v = it.get(rn), r = 0;
            switch ((hw >> 6) & 3) {
            case 0: r = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); break;
            case 1: r = ((v >> 8) & 0x00FF00FF) | ((v << 8) & 0xFF00FF00); break;
            default: r = signed_of(((v >> 8) & 0xFF) | ((v & 0xFF) << 8), 16); break;
            }
            it.set(rd, r);
            return true;
        }
        return false;
    case 0x1A:
    case 0x1B: { // B<cond>; UDF and SVC end the lap
        unsigned cond = (hw >> 8) & 15;
        if (cond >= 14)
            return false;
        bool taken = it.condition(cond);
        branch = taken ? 1 : -1;
        if (taken)
            next = a + 4 + static_cast<std::uint32_t>(static_cast<std::int8_t>(hw & 0xFF) * 2);
        return true;
    }
    case 0x1C: { // B
        std::int32_t off = static_cast<std::int32_t>(static_cast<std::uint32_t>(hw & 0x7FF) << 21) >> 20;
        next = a + 4 + static_cast<std::uint32_t>(off);
        return true;
    }
    default: return false;
    }
}

} // namespace

bool Lap::same_path(const Lap &other) const
{
    return steps == other.steps && std::equal(path.begin(), path.begin() + steps, other.path.begin());
}

namespace {

// The load that read the counter, LDR Rt, [Rn, #imm] or [Rn, Rm], with
// the value read: false where it is no such load or reads elsewhere.
template <class It>
bool read_counter(It &it, std::uint16_t hw, std::uint32_t counter, std::uint32_t value)
{
    std::uint32_t address = 0;
    if ((hw & 0xF800) == 0x6800)
        address = it.get((hw >> 3) & 7) + ((hw >> 6) & 31) * 4;
    else if ((hw & 0xFE00) == 0x5800)
        address = it.get((hw >> 3) & 7) + it.get((hw >> 6) & 7);
    else
        return false;
    if (address != counter)
        return false;
    it.set(hw & 7, value);
    return true;
}

void lap_into(Lap &l, const Memory &memory, std::uint32_t pc, std::uint32_t counter, const LapRegs &in,
              std::uint32_t value)
{
    l.back = false;
    l.steps = 0;
    Interpreter<true> it(memory, in);
    std::uint16_t hw = 0;
    if (!it.fetch(pc, hw) || !read_counter(it, hw, counter, value)) {
        l.fresh = 0;
        l.out = in;
        return;
    }
    l.code[l.steps] = hw;
    l.path[l.steps++] = {pc, 0};
    std::uint32_t a = pc + 2;
    while (l.steps < kMaxLapSteps) {
        if (a == pc) {
            l.back = true;
            break;
        }
        std::uint32_t next = 0;
        std::int8_t branch = 0;
        if (!it.fetch(a, hw) || is_wide(hw) || !execute(it, a, hw, next, branch))
            break;
        l.code[l.steps] = hw;
        l.path[l.steps++] = {a, branch};
        a = next;
    }
    l.fresh = it.fresh();
    l.out = it.regs();
}

// The lap `known` again from `regs`, the counter read as `value`: whether
// it takes the same way back; `regs` then holds where it ends. The code
// is the lap's as it was read: a lap stores nothing.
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

} // namespace

Lap lap(const Memory &memory, std::uint32_t pc, std::uint32_t counter, const LapRegs &in, std::uint32_t value)
{
    Lap l;
    lap_into(l, memory, pc, counter, in, value);
    return l;
}

bool CounterWait::observe(const Memory &memory, const DownCounter &counter, std::uint32_t pc, const LapRegs &in,
                          std::uint32_t value, std::uint64_t now, std::uint64_t instructions, std::uint64_t waited,
                          bool fetch_free)
{
    Lap &seen = laps_[1 - last_];
    lap_into(seen, memory, pc, counter.counter_address(), in, value);
    if (!seen.back) {
        streak_ = 0;
        return false;
    }
    streak_ = streak_ && pc == pc_ && seen.same_path(laps_[last_]) ? streak_ + 1 : 1;
    last_ = 1 - last_;
    each_ = {0, now - cycle_, instructions - instructions_, waited - waited_};
    pc_ = pc;
    cycle_ = now;
    instructions_ = instructions;
    waited_ = waited;
    // The laps before this read of this path, the last started where the
    // one before ended (or its load's fetch costs nothing, whatever came
    // before): what it took is what each lap after takes.
    measured_ = streak_ >= (fetch_free ? 2u : 3u) && each_.cycles != 0;
    if (!measured_)
        each_ = {};
    return true;
}

CounterWait::Skip CounterWait::count(const Memory &memory, const DownCounter &counter, std::uint64_t bound)
{
    const Lap &under_way = laps_[last_];
    std::uint64_t now = cycle_, per = each_.cycles;
    if (!per)
        return {};
    std::uint64_t cap = bound > now ? std::min(kMaxLaps, (bound - now - 1) / per) : 0;
    LapRegs at = under_way.out, probe;
    std::uint64_t k = 0;
    for (; k < cap; ++k) {
        probe = at;
        if (!again(memory, under_way, counter.counter_address(), probe, counter.counter_at(now + (k + 1) * per)))
            break;
        at = probe;
    }
    if (k == 0)
        return {};
    // The core goes on from where the lap under way leaves it, not from
    // where the laps counted would have: what differs must be what the
    // lap after them writes before it reads.
    Lap &next = laps_[1 - last_];
    lap_into(next, memory, pc_, counter.counter_address(), at, counter.counter_at(now + (k + 1) * per));
    std::uint32_t differs = (under_way.out.flags() ^ at.flags()) & (kN | kZ | kC | kV);
    for (unsigned r = 0; r < at.r.size(); ++r)
        if (((under_way.out.known | at.known) >> r & 1) && under_way.out.reg(r) != at.reg(r))
            differs |= 1u << r;
    if (differs & ~next.fresh)
        return {};
    seen_[(pc_ >> 1) % seen_.size()].laps += k;
    Skip s = each_;
    s.laps = k;
    cycle_ += k * s.cycles;
    instructions_ += k * s.instructions;
    waited_ += k * s.waited;
    return s;
}

} // namespace emu
