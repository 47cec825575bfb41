#include "elf_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

namespace {

std::string hex32(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
    return buf;
}

bool inside(std::uint64_t begin, std::uint64_t size, std::uint32_t base, std::uint32_t length)
{
    return begin >= base && begin + size <= std::uint64_t{base} + length;
}

bool in_map(std::uint64_t begin, std::uint64_t size)
{
    return inside(begin, size, kFlashBase, kFlashSize) || inside(begin, size, kRamBase, kRamSize);
}

struct Closer {
    int fd;
    Elf *elf = nullptr;
    ~Closer()
    {
        if (elf)
            elf_end(elf);
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

const Symbol *ElfImage::find(const std::string &name) const
{
    for (const Symbol &s : symbols)
        if (s.name == name)
            return &s;
    return nullptr;
}

const Symbol *ElfImage::function_at(std::uint32_t address) const
{
    address &= ~1u;
    const Symbol *best = nullptr;
    for (const Symbol &s : symbols) {
        if (!s.function)
            continue;
        std::uint32_t start = s.value & ~1u;
        if (address >= start && address < start + (s.size ? s.size : 2) && (!best || start > (best->value & ~1u)))
            best = &s;
    }
    return best;
}

std::string demangle(const std::string &name)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                  &std::free);
    return status == 0 && d ? std::string(d.get()) : name;
}

std::string describe_address(const ElfImage &image, std::uint32_t address)
{
    std::string text = hex32(address);
    if (const Symbol *s = image.function_at(address)) {
        std::uint32_t offset = (address & ~1u) - (s->value & ~1u);
        text += " (" + demangle(s->name);
        if (offset)
            text += "+" + std::to_string(offset);
        text += ")";
    }
    return text;
}

std::optional<ElfImage> load_elf(const std::string &path, std::string &error)
{
    auto fail = [&](const std::string &what) {
        error = path + ": " + what;
        return std::nullopt;
    };
    if (elf_version(EV_CURRENT) == EV_NONE)
        return fail(std::string("libelf: ") + elf_errmsg(-1));
    Closer file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail("not a regular file");
    file.elf = elf_begin(file.fd, ELF_C_READ, nullptr);
    if (!file.elf || elf_kind(file.elf) != ELF_K_ELF)
        return fail("not an ELF file");
    Elf *elf = file.elf;

    size_t ident_size = 0;
    const char *ident = elf_getident(elf, &ident_size);
    if (!ident || ident_size < EI_NIDENT)
        return fail("not an ELF file (its identification is cut off)");
    if (ident[EI_CLASS] != ELFCLASS32)
        return fail("not ELF32 (a 64-bit or unknown class); the target is a 32-bit ARM core");
    if (ident[EI_DATA] != ELFDATA2LSB)
        return fail("not little-endian; the target is a little-endian ARM core");
    Elf32_Ehdr *eh = elf32_getehdr(elf);
    if (!eh)
        return fail(std::string("ELF header: ") + elf_errmsg(-1));
    if (eh->e_machine != EM_ARM)
        return fail("machine " + std::to_string(eh->e_machine) + " is not ARM (" + std::to_string(EM_ARM) + ")");

    size_t raw_size = 0;
    const char *raw = elf_rawfile(elf, &raw_size);
    if (!raw)
        return fail(std::string("cannot read: ") + elf_errmsg(-1));

    ElfImage image;
    image.entry = eh->e_entry;
    size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0)
        return fail(std::string("program headers: ") + elf_errmsg(-1));
    Elf32_Phdr *ph = count ? elf32_getphdr(elf) : nullptr;
    if (count && !ph)
        return fail(std::string("program headers: ") + elf_errmsg(-1) + " (truncated file?)");
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        const Elf32_Phdr &p = ph[i];
        if (p.p_type != PT_LOAD)
            continue;
        any = true;
        std::string which = "segment " + std::to_string(i) + " (load address " + hex32(p.p_paddr) +
                            ", address " + hex32(p.p_vaddr) + ")";
        if (p.p_filesz > p.p_memsz)
            return fail(which + ": " + std::to_string(p.p_filesz) + " file bytes exceed its memory size " +
                        std::to_string(p.p_memsz));
        if (std::uint64_t{p.p_offset} + p.p_filesz > raw_size)
            return fail(which + ": its " + std::to_string(p.p_filesz) + " bytes at offset " +
                        std::to_string(p.p_offset) + " run past the end of the file (" +
                        std::to_string(raw_size) + " bytes): truncated");
        if (p.p_filesz && !in_map(p.p_paddr, p.p_filesz))
            return fail(which + ": its " + std::to_string(p.p_filesz) +
                        " bytes do not load inside flash (128 KB at 0x00000000) or RAM (16 KB at 0x20000000)");
        if (p.p_memsz && !in_map(p.p_vaddr, p.p_memsz))
            return fail(which + ": its " + std::to_string(p.p_memsz) +
                        " bytes of memory lie outside flash (128 KB at 0x00000000) and RAM (16 KB at 0x20000000)");
        if (p.p_filesz)
            image.segments.push_back(
                {p.p_paddr, std::vector<std::uint8_t>(raw + p.p_offset, raw + p.p_offset + p.p_filesz)});
    }
    if (!any)
        return fail("no loadable segment");

    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        Elf32_Shdr *sh = elf32_getshdr(scn);
        if (!sh)
            return fail(std::string("section header: ") + elf_errmsg(-1));
        if (sh->sh_type != SHT_SYMTAB)
            continue;
        if (std::uint64_t{sh->sh_offset} + sh->sh_size > raw_size)
            return fail("symbol table runs past the end of the file: truncated");
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (!data)
            return fail(std::string("symbol table: ") + elf_errmsg(-1));
        const auto *syms = static_cast<const Elf32_Sym *>(data->d_buf);
        size_t n = data->d_size / sizeof(Elf32_Sym);
        for (size_t k = 1; k < n; ++k) {
            const Elf32_Sym &s = syms[k];
            int type = ELF32_ST_TYPE(s.st_info);
            if (type == STT_SECTION || type == STT_FILE || s.st_name == 0)
                continue;
            const char *name = elf_strptr(elf, sh->sh_link, s.st_name);
            if (!name)
                return fail("symbol " + std::to_string(k) + ": its name lies outside the string table");
            // Mapping symbols ($t, $d) mark code and data, not names.
            if (name[0] == '$')
                continue;
            image.symbols.push_back({name, s.st_value, s.st_size, type == STT_FUNC});
        }
    }
    return image;
}

} // namespace emu
