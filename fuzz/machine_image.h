// The machine fuzz targets' input: a header that chooses the board, the
// run and the image's layout, then Thumb code, made into an ELF
// executable (vector table, code in flash, maybe code in RAM, maybe
// symbols) as humitrace-sim --image would load it. fuzz_machine checks
// one run's bounds, fuzz_paths that every way of running it agrees.
#ifndef HUMITRACE_FUZZ_MACHINE_IMAGE_H
#define HUMITRACE_FUZZ_MACHINE_IMAGE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/image/elf_image.h"
#include "fuzz/check.h"
#include "platform/boards/emulated/regs.h"
#include "platform/calls/call_log.h"
#include "sim/bus/clock.h"
#include "sim/faults/faults.h"
#include "sim/models/board.h"

namespace fuzz_image {

constexpr sim::Ns kMaxLimitNs = 2'000'000; // virtual time per run, from each reset

constexpr std::uint32_t kVectorBytes = 0xC0; // 48 words, as the shipped image
constexpr std::uint32_t kTrapsAt = kVectorBytes; // one entry: a trap loop and its vector
constexpr std::uint32_t kCodeAt = kTrapsAt + 8;
constexpr std::uint32_t kStackTop = emu::kRamBase + emu::kRamSize;
constexpr std::uint32_t kStackStart = kStackTop - 0x800;
constexpr std::uint32_t kMaxRamCode = 0x2000;

// A few --fault parties on the bus besides the sensor, each from the first transaction.
inline const char *const kFaults[] = {"stretch@1:100", "sda-low@1", "scl-low@1", "nack-addr@1", "arbitration@1",
                               "sda-glitch@1.6", "bus-error@1", "absent"};
constexpr std::size_t kFaultCount = sizeof kFaults / sizeof kFaults[0];

// The symbols whose addresses the header chooses, in the order of its
// offsets: the component operations, then the rest the machine looks for.
constexpr int kCodeSymbols = sim::kCallCount + 4;
inline const char *code_symbol(int i)
{
    if (i < sim::kCallCount)
        return sim::call_name(static_cast<sim::Call>(i));
    const char *const rest[] = {"idle_forever", "_sbrk", "__assert_func", "trap_loop"};
    return rest[i - sim::kCallCount];
}

constexpr std::size_t kHeader = 32;

// Byte 0, bits 0 to 7: VCD, --timing, bus log, calls kept, symbols, code
// in RAM, prelude, small caps. Byte 1: raw, entry in RAM, entry in ARM
// state, no poll skipping, the other way compared, resets to the cycle.
// 2: wait states; 3: the limit; 4: resets (0 to 3), 5 to 7 their times; 8:
// a fault party; 9 and 10: RAM's pattern; 11 to 13 (resets to the cycle):
// cycles added to each reset's time; 16 to 30: where the symbols go, in
// halfwords of the code.
struct Header {
    bool vcd, timing, bus_log, log_calls, symbols, ram_code, prelude, small_caps;
    bool raw, entry_in_ram, arm_entry, no_skip, compare, fine_resets;
    unsigned wait_states;
    std::vector<sim::Ns> resets;
    sim::Ns limit;
    std::optional<std::size_t> fault;
    std::uint32_t ram_pattern;
    std::uint8_t offsets[kCodeSymbols];

    explicit Header(const std::uint8_t *h)
    {
        vcd = h[0] & 1, timing = h[0] & 2, bus_log = h[0] & 4, log_calls = h[0] & 8;
        symbols = h[0] & 16, ram_code = h[0] & 32, prelude = h[0] & 64, small_caps = h[0] & 128;
        raw = h[1] & 1, entry_in_ram = h[1] & 2, arm_entry = h[1] & 4, no_skip = h[1] & 8, compare = h[1] & 16;
        fine_resets = h[1] & 32;
        wait_states = h[2] & 15;
        limit = (h[3] + sim::Ns{1}) * kMaxLimitNs / 256;
        // Up to three resets, anywhere up to twice the limit; to the
        // cycle, a few hundred cycles on, one cycle apart.
        for (unsigned i = 0; i < (h[4] & 3u); ++i)
            resets.push_back(h[5 + i] * limit / 128 +
                             (fine_resets ? h[11 + i] * sim::Ns{1'000'000'000} / 48'000'000 : 0));
        if (h[8] < kFaultCount)
            fault = h[8];
        ram_pattern = h[9] | h[10] << 8;
        std::memcpy(offsets, h + 16, kCodeSymbols);
    }
};

inline void put32(std::vector<std::uint8_t> &b, std::uint32_t at, std::uint32_t v)
{
    if (b.size() < at + 4)
        b.resize(at + 4);
    std::memcpy(&b[at], &v, 4);
}

template <typename T> inline std::uint32_t append(std::vector<std::uint8_t> &out, const T &v)
{
    auto at = static_cast<std::uint32_t>(out.size());
    const auto *p = reinterpret_cast<const std::uint8_t *>(&v);
    out.insert(out.end(), p, p + sizeof v);
    return at;
}

inline std::uint32_t append(std::vector<std::uint8_t> &out, const std::vector<std::uint8_t> &bytes)
{
    auto at = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return at;
}

inline void align4(std::vector<std::uint8_t> &out) { out.resize((out.size() + 3) & ~std::size_t{3}); }

// Loads the device pages and RAM into r4 to r7 and jumps over their
// words, so that random loads and stores through them reach the devices.
// Begins at a word-aligned address.
inline std::vector<std::uint8_t> prelude()
{
    const std::uint16_t code[] = {
        0x4C02, // ldr r4, [pc, #8]: pool word 0
        0x4D03, // ldr r5, [pc, #12]: word 1
        0x4E03, // ldr r6, [pc, #12]: word 2
        0x4F04, // ldr r7, [pc, #16]: word 3
        0xE008, // b past the pool
        0xBF00, // nop
    };
    std::vector<std::uint8_t> b(sizeof code);
    std::memcpy(b.data(), code, sizeof code);
    for (std::uint32_t w : {board::uart::kBase, board::twowire::kBase, board::scs::kBase, emu::kRamBase})
        put32(b, static_cast<std::uint32_t>(b.size()), w);
    return b;
}

struct Sym {
    std::string name;
    std::uint32_t value;
    bool function;
};

// An ELF32 ARM executable: the flash bytes at 0, the RAM bytes (if any) at
// the start of RAM, and the symbols (if any) in a table of their own.
inline std::vector<std::uint8_t> make_elf(std::uint32_t entry, const std::vector<std::uint8_t> &flash,
                                   const std::vector<std::uint8_t> &ram, const std::vector<Sym> &syms,
                                   bool with_symbols)
{
    std::vector<std::uint8_t> out(sizeof(Elf32_Ehdr));
    const unsigned phnum = ram.empty() ? 1 : 2;
    const std::uint32_t phoff = append(out, std::vector<std::uint8_t>(phnum * sizeof(Elf32_Phdr)));
    align4(out);
    const std::uint32_t flash_off = append(out, flash);
    align4(out);
    const std::uint32_t ram_off = append(out, ram);

    std::string shstr(1, '\0');
    auto section_name = [&](const char *n) {
        auto at = static_cast<std::uint32_t>(shstr.size());
        shstr += n;
        shstr += '\0';
        return at;
    };
    std::vector<Elf32_Shdr> sh(1, Elf32_Shdr{});
    auto progbits = [&](const char *n, std::uint32_t addr, std::uint32_t off, std::size_t size, std::uint32_t flags) {
        Elf32_Shdr s{};
        s.sh_name = section_name(n);
        s.sh_type = SHT_PROGBITS;
        s.sh_flags = flags;
        s.sh_addr = addr;
        s.sh_offset = off;
        s.sh_size = static_cast<std::uint32_t>(size);
        s.sh_addralign = 4;
        sh.push_back(s);
    };
    progbits(".text", emu::kFlashBase, flash_off, flash.size(), SHF_ALLOC | SHF_EXECINSTR);
    const auto text_index = static_cast<std::uint16_t>(sh.size() - 1);
    if (!ram.empty())
        progbits(".ramfunc", emu::kRamBase, ram_off, ram.size(), SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR);

    if (with_symbols) {
        std::string str(1, '\0');
        std::vector<Elf32_Sym> table(1, Elf32_Sym{});
        for (const Sym &s : syms) {
            Elf32_Sym e{};
            e.st_name = static_cast<std::uint32_t>(str.size());
            str += s.name;
            str += '\0';
            e.st_value = s.value;
            e.st_size = s.function ? 2 : 0;
            e.st_info = static_cast<unsigned char>(ELF32_ST_INFO(STB_GLOBAL, s.function ? STT_FUNC : STT_NOTYPE));
            e.st_shndx = s.function ? text_index : SHN_ABS;
            table.push_back(e);
        }
        align4(out);
        std::uint32_t sym_off = static_cast<std::uint32_t>(out.size());
        for (const Elf32_Sym &e : table)
            append(out, e);
        std::uint32_t str_off = append(out, std::vector<std::uint8_t>(str.begin(), str.end()));
        Elf32_Shdr s{};
        s.sh_name = section_name(".symtab");
        s.sh_type = SHT_SYMTAB;
        s.sh_offset = sym_off;
        s.sh_size = static_cast<std::uint32_t>(table.size() * sizeof(Elf32_Sym));
        s.sh_link = static_cast<std::uint32_t>(sh.size() + 1);
        s.sh_info = 1;
        s.sh_addralign = 4;
        s.sh_entsize = sizeof(Elf32_Sym);
        sh.push_back(s);
        Elf32_Shdr t{};
        t.sh_name = section_name(".strtab");
        t.sh_type = SHT_STRTAB;
        t.sh_offset = str_off;
        t.sh_size = static_cast<std::uint32_t>(str.size());
        t.sh_addralign = 1;
        sh.push_back(t);
    }
    Elf32_Shdr names{};
    names.sh_name = section_name(".shstrtab");
    names.sh_type = SHT_STRTAB;
    names.sh_offset = append(out, std::vector<std::uint8_t>(shstr.begin(), shstr.end()));
    names.sh_size = static_cast<std::uint32_t>(shstr.size());
    names.sh_addralign = 1;
    sh.push_back(names);
    align4(out);
    const auto shoff = static_cast<std::uint32_t>(out.size());
    for (const Elf32_Shdr &s : sh)
        append(out, s);

    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_ARM;
    eh.e_version = EV_CURRENT;
    eh.e_entry = entry;
    eh.e_phoff = phoff;
    eh.e_shoff = shoff;
    eh.e_flags = EF_ARM_EABI_VER5;
    eh.e_ehsize = sizeof(Elf32_Ehdr);
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = static_cast<std::uint16_t>(phnum);
    eh.e_shentsize = sizeof(Elf32_Shdr);
    eh.e_shnum = static_cast<std::uint16_t>(sh.size());
    eh.e_shstrndx = static_cast<std::uint16_t>(sh.size() - 1);
    std::memcpy(out.data(), &eh, sizeof eh);

    auto load = [&](unsigned i, std::uint32_t off, std::uint32_t addr, std::size_t size, std::uint32_t flags) {
        Elf32_Phdr p{};
        p.p_type = PT_LOAD;
        p.p_offset = off;
        p.p_vaddr = p.p_paddr = addr;
        p.p_filesz = p.p_memsz = static_cast<std::uint32_t>(size);
        p.p_flags = flags;
        p.p_align = 4;
        std::memcpy(&out[phoff + i * sizeof p], &p, sizeof p);
    };
    load(0, flash_off, emu::kFlashBase, flash.size(), PF_R | PF_X);
    if (!ram.empty())
        load(1, ram_off, emu::kRamBase, ram.size(), PF_R | PF_W | PF_X);
    return out;
}

// The image's file bytes.
inline std::vector<std::uint8_t> build(const Header &h, const std::uint8_t *code, std::size_t size)
{
    std::vector<std::uint8_t> body(code, code + size);
    if (body.size() & 1)
        body.push_back(0);
    std::vector<std::uint8_t> tail; // the code that goes into RAM
    if (h.ram_code) {
        std::size_t half = std::min<std::size_t>(body.size() / 2 & ~std::size_t{1}, kMaxRamCode);
        tail.assign(body.end() - static_cast<std::ptrdiff_t>(half), body.end());
        body.resize(body.size() - half);
    }
    const bool ram_entry = h.entry_in_ram && !tail.empty();
    if (h.prelude && !h.raw) {
        std::vector<std::uint8_t> p = prelude();
        auto &part = ram_entry ? tail : body;
        part.insert(part.begin(), p.begin(), p.end());
    }

    std::vector<std::uint8_t> flash;
    std::uint32_t code_at = 0;
    if (!h.raw) {
        flash.resize(kCodeAt);
        code_at = kCodeAt;
    }
    flash.insert(flash.end(), body.begin(), body.end());
    if (flash.size() > emu::kFlashSize)
        flash.resize(emu::kFlashSize);
    if (tail.size() > kMaxRamCode)
        tail.resize(kMaxRamCode);
    if (flash.size() < 8) // room for a raw image's SP and reset vector
        flash.resize(8);

    // Halfword k of all the code, flash first: where a symbol goes.
    const std::size_t flash_code = flash.size() - code_at, halfwords = (flash_code + tail.size()) / 2;
    auto code_address = [&](std::uint8_t k) -> std::uint32_t {
        if (halfwords == 0)
            return code_at;
        std::size_t at = 2 * (k % halfwords);
        return at < flash_code ? code_at + static_cast<std::uint32_t>(at)
                               : emu::kRamBase + static_cast<std::uint32_t>(at - flash_code);
    };

    std::uint32_t entry = (ram_entry ? emu::kRamBase : code_at) | (h.arm_entry ? 0u : 1u);
    std::uint32_t trap = code_address(h.offsets[kCodeSymbols - 1]) | 1;
    if (!h.raw) {
        put32(flash, 0, kStackTop);
        put32(flash, 4, entry);
        for (std::uint32_t v = 2; v < kVectorBytes / 4; ++v)
            put32(flash, 4 * v, trap);
        put32(flash, kTrapsAt, trap);
        put32(flash, kTrapsAt + 4, 3); // HardFault's
    } else {
        std::uint32_t v = 0;
        std::memcpy(&v, flash.data() + 4, 4);
        entry = v;
    }

    std::vector<Sym> syms;
    if (h.symbols) {
        for (int i = 0; i < kCodeSymbols; ++i)
            syms.push_back({code_symbol(i), code_address(h.offsets[i]) | 1, true});
        if (!h.raw) {
            syms.push_back({"__traps_start", kTrapsAt, false});
            syms.push_back({"__traps_end", kTrapsAt + 8, false});
        }
        if (!tail.empty()) {
            syms.push_back({"__ramfunc_start", emu::kRamBase, false});
            syms.push_back({"__ramfunc_end", emu::kRamBase + static_cast<std::uint32_t>(tail.size()), false});
        }
        const std::uint32_t heap = emu::kRamBase + std::max<std::uint32_t>(0x400, static_cast<std::uint32_t>(tail.size()));
        syms.push_back({"__heap_start", heap, false});
        syms.push_back({"__heap_end", heap + 0x400, false});
        syms.push_back({"__stack_start", kStackStart, false});
        syms.push_back({"__stack_top", kStackTop, false});
    }
    return make_elf(entry, flash, tail, syms, h.symbols);
}

// One input of the machine targets: its header (bytes past the input's end
// read as zeros) and the image made of the code after it, which the loader
// must take.
struct Input {
    Header header;
    emu::ElfImage image;
};
inline Input read_input(const std::uint8_t *data, std::size_t size)
{
    std::uint8_t head[kHeader] = {};
    std::memcpy(head, data, std::min(size, kHeader));
    const Header h(head);
    const std::size_t code_size = size > kHeader ? size - kHeader : 0;
    std::string error;
    auto image = emu::parse_elf(build(h, data + std::min(size, kHeader), code_size), "fuzz.elf", error);
    check(image.has_value(), "the loader takes a well-formed executable", error);
    return {h, std::move(*image)};
}

// The header's fault party, if it chose one, on `board`.
inline std::optional<sim::FaultInjector> fault_party(sim::Board &board, const Header &h)
{
    if (!h.fault)
        return std::nullopt;
    std::string why;
    auto f = sim::parse_fault(kFaults[*h.fault], why);
    check(f.has_value(), "a seed fault parses", why);
    return std::optional<sim::FaultInjector>(std::in_place, board, std::vector<sim::Fault>{*f});
}

} // namespace fuzz_image

#endif
