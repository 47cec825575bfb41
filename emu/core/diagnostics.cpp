#include "emu/core/diagnostics.h"

#include "emu/cpu/cycles.h"
#include "emu/cpu/thumb.h"

namespace emu {

namespace {

// Where the processor's own registers begin: no code runs there.
constexpr std::uint32_t kSystemRegion = 0xE0000000u;

const char *vector_name(unsigned n)
{
    switch (n) {
    case 2: return "NMI";
    case 3: return "HardFault";
    case 11: return "SVCall";
    case 14: return "PendSV";
    case 15: return "SysTick";
    }
    return nullptr;
}

bool is_idle_loop(const std::string &demangled)
{
    return demangled.find("idle_forever") != std::string::npos;
}

} // namespace

namespace {

// A word of the image as loaded, from the segment that holds it.
bool word_of(const ElfImage &image, std::uint32_t address, std::uint32_t &value)
{
    for (const Segment &seg : image.segments) {
        if (address < seg.load_address || address - seg.load_address + 4 > seg.bytes.size())
            continue;
        const std::uint8_t *b = &seg.bytes[address - seg.load_address];
        value = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
        return true;
    }
    return false;
}

} // namespace

void Diagnostics::mark(Cycles &cycles)
{
    // The trap loops come from the image's own table (start-up's .traps:
    // a loop's address and its vector, between __traps_start and
    // __traps_end), not from their names: a name is for people, and a
    // compiler may spell a template argument any way it likes.
    const Symbol *from = image_.find("__traps_start"), *to = image_.find("__traps_end");
    if (from && to && from->value <= to->value && to->value - from->value <= 8 * 256) {
        for (std::uint32_t a = from->value; a + 8 <= to->value; a += 8) {
            std::uint32_t loop = 0, vector = 0;
            if (!word_of(image_, a, loop) || !word_of(image_, a + 4, vector))
                break;
            cycles.mark(loop, kTrap);
            vectors_[loop & ~1u] = vector;
        }
    }
    for (const Symbol &s : image_.symbols) {
        if (!s.function)
            continue;
        if (s.name == "__assert_func")
            cycles.mark(s.value, kTrap);
        if (is_idle_loop(demangle(s.name)))
            has_idle_loop_ = true;
    }
}

std::string Diagnostics::trap(std::uint32_t address, std::uint32_t lr) const
{
    const Symbol *s = image_.function_at(address);
    std::string what = "entered the trap loop " + (s ? demangle(s->name) : hex32(address));
    auto v = vectors_.find(address & ~1u);
    if (v != vectors_.end()) {
        unsigned n = v->second;
        const char *name = vector_name(n);
        what += name ? std::string(" (") + name + " vector)"
                     : n >= 16 ? " (interrupt " + std::to_string(n - 16) + ")" : " (vector " + std::to_string(n) + ")";
    } else {
        what += " (a failed assertion)";
    }
    return what + " at PC " + where(address) + ", called from " + where(lr);
}

std::string Diagnostics::engine_error(Halt halt, const BadAccess &bad, std::uint32_t pc,
                                      const std::uint16_t (&code)[2], std::uint32_t at, bool thumb,
                                      const std::string &engine_text) const
{
    switch (halt) {
    case Halt::unmapped:
        return std::string(bad.write ? "write to" : "read of") + " unmapped address " + hex32(bad.address) +
               " at PC " + where(pc);
    case Halt::fetch_unmapped: return "jump to unmapped address: PC " + hex32(bad.address) + ", from " + where(pc);
    case Halt::write_prot: return "write to flash at " + hex32(bad.address) + " at PC " + where(pc);
    case Halt::fetch_prot: return "instruction fetch from non-executable " + hex32(bad.address) + ", from " + where(pc);
    case Halt::invalid: {
        // BX, BLX and POP are the branches that can leave Thumb state: one
        // to an address with bit 0 clear does, and the engine refuses what
        // it finds there. Any other refusal is the instruction's own.
        Insn insn = decode(code[0], code[1]);
        bool interworking = insn.kind == Kind::bx || insn.kind == Kind::blx ||
                            (insn.kind == Kind::pop && (static_cast<std::uint16_t>(insn.imm) & 0x8000));
        if (interworking && !thumb)
            return "invalid state: branch to " + hex32(at & ~1u) +
                   " with bit 0 clear (ARM state, which the Cortex-M0 does not have), from " + where(pc);
        // Appended, not `" " + hex16(...)`: GCC 12's false -Wrestrict at -O3.
        std::string text = "the engine refused the instruction " + hex16(code[0]);
        if (insn.size == 4) {
            text += ' ';
            text += hex16(code[1]);
        }
        return text + " at PC " + where(pc) + " (" + engine_text + ")";
    }
    default: return "engine error: " + engine_text + " at PC " + where(pc);
    }
}

std::string Diagnostics::exception(std::uint32_t number, std::uint32_t at, std::uint32_t pc) const
{
    // The board's device pages, as the machine maps them.
    if (const DeviceSpec *p = board_.at(at))
        return "jump to a device address: PC " + hex32(at) + " is in the registers of " + p->name + " (" +
               hex32(p->base) + " to " + hex32(p->base + p->size - 1) + "), not in code; from " + where(pc);
    // The engine raises the same exception for a fetch from the system
    // region above the SCS page (a reset vector of 0xFFFFFFFF lands there).
    bool code = at < kFlashBase + kFlashSpan || (at >= kRamBase && at - kRamBase < kRamSize);
    if (!code && at >= kSystemRegion) {
        std::string mapped;
        for (const DeviceSpec &d : board_.devices)
            if (d.base >= kSystemRegion)
                mapped += (mapped.empty() ? "" : ", ") + std::string(d.name) + " at " + hex32(d.base);
        return "jump to the system region: PC " + hex32(at) + " holds no code (only " + mapped +
               " is mapped there), from " + where(pc);
    }
    return "processor exception " + std::to_string(number) + " (exceptions are not modelled) at PC " + where(pc);
}

std::string Diagnostics::limit(sim::Ns limit, std::uint32_t pc) const
{
    std::string span = limit % 1'000'000'000 == 0 ? std::to_string(limit / 1'000'000'000) + " s"
                                                   : std::to_string(limit / 1'000'000) + " ms";
    return "no idle loop within " + span + " of virtual time; stopped at PC " + where(pc);
}

bool Diagnostics::idles_at(std::uint32_t address) const
{
    const Symbol *s = image_.function_at(address);
    return !has_idle_loop_ || (s && is_idle_loop(demangle(s->name)));
}

} // namespace emu
