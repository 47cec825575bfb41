// A bare-metal image loaded from its ELF file (elf_image.h): the file
// read whole and bounded in size, its headers, sections and segments
// checked against this board's flash and RAM before anything is taken,
// and its symbols. The build attributes' core is elf_attributes.cpp's,
// the symbols' lookups elf_symbols.cpp's.
#include "emu/image/elf_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emu/image/elf_attributes.h"
#include "sim/formats/hex.h"

namespace emu {

namespace {

// Flash and RAM are 144 KB; a file far larger, symbols and debug
// information included, is no image of this board.
constexpr std::size_t kMaxFileBytes = 64u << 20;

using sim::hex32;

std::string num(std::uint64_t v) { return std::to_string(v); }

std::string reason(int error) { return std::string(" (") + std::strerror(error) + ")"; }

std::string libelf_says() { return std::string("libelf: ") + elf_errmsg(-1); }

bool inside(std::uint64_t begin, std::uint64_t size, std::uint32_t base, std::uint32_t length)
{
    return begin >= base && begin + size <= std::uint64_t{base} + length;
}

bool in_map(std::uint64_t begin, std::uint64_t size, std::uint32_t flash_size)
{
    return inside(begin, size, kFlashBase, flash_size) || inside(begin, size, kRamBase, kRamSize);
}

std::string map_text(std::uint32_t flash_size, const char *conj)
{
    return "flash (" + std::to_string(flash_size / 1024) + " KB at 0x00000000) " + conj + " RAM (16 KB at 0x20000000)";
}

// [offset, offset + size) inside a file of `file` bytes, without overflow.
bool fits(std::uint64_t offset, std::uint64_t size, std::size_t file)
{
    return offset <= file && size <= file - offset;
}

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct ElfCloser {
    Elf *elf;
    ~ElfCloser()
    {
        if (elf)
            elf_end(elf);
    }
};

// What a wrong e_machine is, by name: a file built for a PC says so.
std::string machine_text(unsigned m)
{
    const char *name = nullptr;
    switch (m) {
    case EM_NONE: name = "none"; break;
    case EM_SPARC: name = "SPARC"; break;
    case EM_386: name = "x86"; break;
    case EM_68K: name = "68000"; break;
    case EM_MIPS: name = "MIPS"; break;
    case EM_PPC: name = "PowerPC"; break;
    case EM_PPC64: name = "64-bit PowerPC"; break;
    case EM_S390: name = "S/390"; break;
    case EM_SH: name = "SuperH"; break;
    case EM_SPARCV9: name = "SPARC v9"; break;
    case EM_IA_64: name = "IA-64"; break;
    case EM_X86_64: name = "x86-64"; break;
    case EM_AVR: name = "AVR"; break;
    case EM_XTENSA: name = "Xtensa"; break;
    case EM_MSP430: name = "MSP430"; break;
    case EM_AARCH64: name = "AArch64"; break;
    case EM_RISCV: name = "RISC-V"; break;
    case 258: name = "LoongArch"; break;
    }
    return name ? std::string(name) + " (" + num(m) + ")" : "unknown machine " + num(m);
}

std::string type_text(unsigned t)
{
    switch (t) {
    case ET_NONE: return "of no type (ET_NONE)";
    case ET_REL: return "a relocatable object (ET_REL), not linked";
    case ET_DYN: return "a shared object or position-independent executable (ET_DYN)";
    case ET_CORE: return "a core dump (ET_CORE)";
    }
    return "of type " + num(t);
}

std::string file_kind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

// ---- the file ---------------------------------------------------------------

// A loaded range of one segment, to find two that overlap.
struct Range {
    std::uint64_t begin, end;
    std::size_t segment;
};

std::optional<std::string> overlap(std::vector<Range> ranges, const char *how)
{
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
    // Sorted by start, a range that overlaps any later one overlaps the next.
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const Range &a = ranges[i - 1], &b = ranges[i];
        if (b.begin >= a.end)
            continue;
        const Range &lo = a.segment < b.segment ? a : b, &hi = a.segment < b.segment ? b : a;
        return "segments " + num(lo.segment) + " and " + num(hi.segment) + " overlap " + how + ": segment " +
               num(lo.segment) + " " + hex32(lo.begin) + " to " + hex32(lo.end - 1) + ", segment " +
               num(hi.segment) + " " + hex32(hi.begin) + " to " + hex32(hi.end - 1);
    }
    return std::nullopt;
}

// `bytes` is libelf's to read while it runs: the file as read, whole.
std::optional<ElfImage> parse(std::vector<char> &bytes, const std::string &name, std::string &error,
                              std::uint32_t flash_size)
{
    auto fail = [&](const std::string &what) {
        error = name + ": " + what;
        return std::nullopt;
    };
    const std::size_t size = bytes.size();
    const auto *raw = reinterpret_cast<const std::uint8_t *>(bytes.data());
    if (size < SELFMAG || std::memcmp(raw, ELFMAG, SELFMAG) != 0)
        return fail("not an ELF file");
    if (size < EI_NIDENT)
        return fail("not an ELF file (its identification is cut off)");
    if (raw[EI_CLASS] != ELFCLASS32)
        return fail("not ELF32 (a 64-bit or unknown class); the target is a 32-bit ARM core");
    if (raw[EI_DATA] != ELFDATA2LSB)
        return fail("not little-endian; the target is a little-endian ARM core");
    if (raw[EI_VERSION] != EV_CURRENT)
        return fail("ELF version " + num(raw[EI_VERSION]) + " in its identification, not 1");
    if (size < sizeof(Elf32_Ehdr))
        return fail("truncated: " + num(size) + " bytes, less than the 52 of an ELF header");

    if (elf_version(EV_CURRENT) == EV_NONE)
        return fail(libelf_says());
    ElfCloser closer{elf_memory(bytes.data(), size)};
    Elf *elf = closer.elf;
    if (!elf || elf_kind(elf) != ELF_K_ELF)
        return fail("not an ELF file (" + libelf_says() + ")");
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf, &eh))
        return fail("ELF header: " + libelf_says());
    if (eh.e_machine != EM_ARM)
        return fail("machine " + machine_text(eh.e_machine) + " is not ARM (" + num(EM_ARM) +
                    "); this board's core is a Cortex-M0 (ARMv6-M)");
    if (eh.e_type != ET_EXEC)
        return fail(type_text(eh.e_type) + ", not an executable (ET_EXEC)");
    if (eh.e_version != EV_CURRENT)
        return fail("ELF header: version " + num(eh.e_version) + " (e_version), not 1");
    if (eh.e_ehsize != sizeof(Elf32_Ehdr))
        return fail("ELF header: its size (e_ehsize) is " + num(eh.e_ehsize) + ", not " + num(sizeof(Elf32_Ehdr)));
    if (eh.e_phentsize != sizeof(Elf32_Phdr))
        return fail("ELF header: a program header's size (e_phentsize) is " + num(eh.e_phentsize) + ", not " +
                    num(sizeof(Elf32_Phdr)));

    // The section headers, whole: libelf quietly reads none of a table
    // that the file cuts off, which would leave an image without symbols.
    size_t sections = 0, names = 0;
    if (eh.e_shoff == 0) {
        if (eh.e_shnum != 0)
            return fail("ELF header: " + num(eh.e_shnum) + " section headers (e_shnum) but no offset (e_shoff)");
    } else {
        if (eh.e_shentsize != sizeof(Elf32_Shdr))
            return fail("ELF header: a section header's size (e_shentsize) is " + num(eh.e_shentsize) + ", not " +
                        num(sizeof(Elf32_Shdr)));
        if (!fits(eh.e_shoff, sizeof(Elf32_Shdr), size))
            return fail("truncated: its section headers at offset " + num(eh.e_shoff) +
                        " lie past the end of the file (" + num(size) + " bytes)");
        if (elf_getshdrnum(elf, &sections) != 0)
            return fail("section headers: " + libelf_says());
        // e_shnum 0 with an offset: the count is in section 0, as libelf read it.
        std::uint64_t expected = eh.e_shnum ? eh.e_shnum : sections;
        if (expected == 0)
            return fail("ELF header: an offset of section headers (e_shoff) but none of them");
        if (!fits(eh.e_shoff, expected * sizeof(Elf32_Shdr), size))
            return fail("truncated: its " + num(expected) + " section headers at offset " + num(eh.e_shoff) +
                        " run past the end of the file (" + num(size) + " bytes)");
        if (sections != expected)
            return fail("section headers: libelf reads " + num(sections) + " of " + num(expected));
        if (elf_getshdrstrndx(elf, &names) != 0)
            return fail("section names: " + libelf_says());
        if (names >= sections)
            return fail("ELF header: the section names' section " + num(names) + " (e_shstrndx) is not one of its " +
                        num(sections));
    }

    size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0)
        return fail("program headers: " + libelf_says());
    std::uint64_t headers = eh.e_phnum == PN_XNUM ? count : eh.e_phnum;
    if (!fits(eh.e_phoff, headers * sizeof(Elf32_Phdr), size))
        return fail("truncated: its " + num(headers) + " program headers at offset " + num(eh.e_phoff) +
                    " run past the end of the file (" + num(size) + " bytes)");
    if (count != headers)
        return fail("program headers: libelf reads " + num(count) + " of " + num(headers));

    // Every section's bytes in the file, and readable: what is cut off in
    // the symbols or the attributes must not pass for their absence.
    auto section_name = [&](size_t index, const GElf_Shdr &sh) {
        const char *n = names ? elf_strptr(elf, names, sh.sh_name) : nullptr;
        return "section " + num(index) + (n && *n ? std::string(" (") + n + ")" : std::string());
    };
    for (size_t i = 1; i < sections; ++i) {
        Elf_Scn *scn = elf_getscn(elf, i);
        GElf_Shdr sh;
        if (!scn || !gelf_getshdr(scn, &sh))
            return fail("section " + num(i) + ": " + libelf_says());
        if (sh.sh_type == SHT_NOBITS || sh.sh_size == 0)
            continue;
        if (!fits(sh.sh_offset, sh.sh_size, size))
            return fail("truncated: " + section_name(i, sh) + ": its " + num(sh.sh_size) + " bytes at offset " +
                        num(sh.sh_offset) + " run past the end of the file (" + num(size) + " bytes)");
        if (!elf_getdata(scn, nullptr))
            return fail(section_name(i, sh) + ": " + libelf_says());
    }

    ElfImage image;
    image.entry = static_cast<std::uint32_t>(eh.e_entry);
    std::vector<Range> loads, memory;
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr p;
        if (!gelf_getphdr(elf, static_cast<int>(i), &p))
            return fail("program header " + num(i) + ": " + libelf_says());
        if (p.p_type != PT_LOAD)
            continue;
        std::string which = "segment " + num(i) + " (load address " + hex32(p.p_paddr) + ", address " +
                            hex32(p.p_vaddr) + ")";
        if (p.p_filesz > p.p_memsz)
            return fail(which + ": " + num(p.p_filesz) + " file bytes exceed its memory size " + num(p.p_memsz));
        if (!fits(p.p_offset, p.p_filesz, size))
            return fail(which + ": its " + num(p.p_filesz) + " bytes at offset " + num(p.p_offset) +
                        " run past the end of the file (" + num(size) + " bytes): truncated");
        if (p.p_filesz && !in_map(p.p_paddr, p.p_filesz, flash_size))
            return fail(which + ": its " + num(p.p_filesz) + " bytes do not load inside " + map_text(flash_size, "or"));
        if (p.p_memsz && !in_map(p.p_vaddr, p.p_memsz, flash_size))
            return fail(which + ": its " + num(p.p_memsz) + " bytes of memory lie outside " +
                        map_text(flash_size, "and"));
        if (p.p_filesz) {
            loads.push_back({p.p_paddr, p.p_paddr + p.p_filesz, i});
            image.segments.push_back({static_cast<std::uint32_t>(p.p_paddr),
                                      std::vector<std::uint8_t>(raw + p.p_offset, raw + p.p_offset + p.p_filesz)});
        }
        if (p.p_memsz)
            memory.push_back({p.p_vaddr, p.p_vaddr + p.p_memsz, i});
    }
    if (loads.empty() && memory.empty())
        return fail("no loadable segment");
    // Two segments on the same bytes: one would overwrite the other as it
    // loads, or the image's start-up would copy one over the other.
    if (auto o = overlap(loads, "where they load"))
        return fail(*o);
    if (auto o = overlap(memory, "in memory"))
        return fail(*o);

    CoreClaim claim;
    for (size_t i = 1; i < sections; ++i) {
        Elf_Scn *scn = elf_getscn(elf, i);
        GElf_Shdr sh;
        if (!scn || !gelf_getshdr(scn, &sh))
            return fail("section " + num(i) + ": " + libelf_says());
        if (sh.sh_type == kArmAttributes && sh.sh_size) {
            Elf_Data *data = elf_getdata(scn, nullptr);
            if (!data)
                return fail(section_name(i, sh) + ": " + libelf_says());
            std::string what;
            std::size_t at = 0;
            if (!read_attributes(static_cast<const std::uint8_t *>(data->d_buf), data->d_size, claim, what, at))
                return fail("build attributes, " + section_name(i, sh) + ", at offset " + num(sh.sh_offset + at) +
                            ": " + what);
            continue;
        }
        if (sh.sh_type != SHT_SYMTAB || sh.sh_size == 0)
            continue;
        if (sh.sh_entsize != sizeof(Elf32_Sym))
            return fail(section_name(i, sh) + ": a symbol's size (sh_entsize) is " + num(sh.sh_entsize) + ", not " +
                        num(sizeof(Elf32_Sym)));
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (!data)
            return fail(section_name(i, sh) + ": " + libelf_says());
        size_t n = data->d_size / sizeof(Elf32_Sym);
        for (size_t k = 1; k < n; ++k) {
            GElf_Sym s;
            if (!gelf_getsym(data, static_cast<int>(k), &s))
                return fail("symbol " + num(k) + ": " + libelf_says());
            int type = GELF_ST_TYPE(s.st_info);
            if (type == STT_SECTION || type == STT_FILE || s.st_name == 0)
                continue;
            const char *symbol = elf_strptr(elf, sh.sh_link, s.st_name);
            if (!symbol)
                return fail("symbol " + num(k) + ": its name lies outside the string table");
            // Mapping symbols ($t, $d) mark code and data, not names; an
            // empty name names nothing either.
            if (symbol[0] == '$' || symbol[0] == '\0')
                continue;
            image.symbols.push_back({symbol, static_cast<std::uint32_t>(s.st_value),
                                     static_cast<std::uint32_t>(s.st_size), type == STT_FUNC});
        }
    }
    if (auto wrong = wrong_core(claim))
        return fail(*wrong);
    return image;
}

} // namespace

std::optional<ElfImage> parse_elf(std::span<const std::uint8_t> bytes, const std::string &name, std::string &error,
                                  std::uint32_t flash_size)
{
    std::vector<char> copy(bytes.begin(), bytes.end());
    return parse(copy, name, error, flash_size);
}

std::optional<ElfImage> load_elf(const std::string &path, std::string &error, std::uint32_t flash_size)
{
    auto fail = [&](const std::string &what) {
        error = path + ": " + what;
        return std::nullopt;
    };
    // Not blocking: a FIFO with no writer would hold the open for ever,
    // and it is refused below anyway.
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0)
        return fail("cannot open" + reason(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return fail("cannot read" + reason(errno));
    if (S_ISDIR(st.st_mode))
        return fail("cannot read" + reason(EISDIR));
    if (!S_ISREG(st.st_mode))
        return fail("cannot read (" + file_kind(st.st_mode) + ", not a regular file)");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
        return fail("cannot read (" + num(static_cast<std::uint64_t>(st.st_size)) + " bytes, more than the " +
                    num(kMaxFileBytes >> 20) + " MiB an image may have)");
    std::vector<char> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("cannot read" + reason(errno));
        if (n == 0)
            break;
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxFileBytes)
            return fail("cannot read (more than the " + num(kMaxFileBytes >> 20) + " MiB an image may have)");
        bytes.insert(bytes.end(), buf, buf + n);
    }
    return parse(bytes, path, error, flash_size);
}

} // namespace emu
