#include "emu/insight/coverage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>

#include "emu/insight/profile.h"

namespace emu {

namespace fs = std::filesystem;

void Coverage::lapped(std::span<const LapStep> path, std::uint64_t laps)
{
    for (const LapStep &s : path)
        if (Counts *c = at(s.at)) {
            c->runs += laps;
            if (s.branch)
                (s.branch > 0 ? c->taken : c->not_taken) += laps;
        }
}

namespace {

// The image's code as the core sees it: the bytes of each allocated
// executable section at its run address (code copied to RAM included),
// and the mapping symbols that tell its instructions from the literals
// among them.
class Code {
public:
    void add_section(std::uint32_t address, const std::uint8_t *bytes, std::size_t size)
    {
        sections_.push_back({address, std::vector<std::uint8_t>(bytes, bytes + size)});
    }
    void add_mapping(std::uint32_t address, bool data) { mapping_[address] = data; }

    bool half(std::uint32_t address, std::uint16_t &hw) const
    {
        for (const auto &[base, bytes] : sections_)
            if (address >= base && address - base + 2 <= bytes.size()) {
                std::memcpy(&hw, bytes.data() + (address - base), 2);
                return true;
            }
        return false;
    }
    bool is_code(std::uint32_t address) const
    {
        auto it = mapping_.upper_bound(address);
        return it == mapping_.begin() || !std::prev(it)->second;
    }
    // The instruction at `address`, when code is there.
    std::optional<Insn> insn(std::uint32_t address) const
    {
        std::uint16_t a = 0, b = 0;
        if (!is_code(address) || !half(address, a))
            return std::nullopt;
        if (is_wide(a))
            half(address + 2, b);
        return decode(a, b);
    }

private:
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sections_;
    std::map<std::uint32_t, bool> mapping_; // address: data follows ($d) or code ($t)
};

struct Branch {
    std::uint32_t address;
    Coverage::Counts counts;
};

struct FileRecord {
    std::map<int, std::uint64_t> lines;
    std::map<int, std::vector<Branch>> branches;
    std::map<std::string, std::pair<int, std::uint64_t>> functions; // name: line, calls
};

// Which of the line table's paths are ours: existing files under the
// source root, by their canonical paths.
class Sources {
public:
    explicit Sources(const std::string &root)
    {
        std::error_code ec;
        root_ = fs::weakly_canonical(fs::absolute(root, ec), ec);
    }
    // The path to write for `name` (as the table gives it, relative to
    // `dir` if not absolute), or nothing when it is not ours.
    const std::string *ours(const char *name, const char *dir)
    {
        if (!name)
            return nullptr;
        std::string key = std::string(dir ? dir : "") + '\n' + name;
        auto it = seen_.find(key);
        if (it == seen_.end()) {
            fs::path p(name);
            if (p.is_relative() && dir)
                p = fs::path(dir) / p;
            std::error_code ec;
            fs::path c = fs::weakly_canonical(p, ec);
            std::optional<std::string> kept;
            if (!ec && fs::is_regular_file(c, ec) && !root_.empty()) {
                auto [r, f] = std::mismatch(root_.begin(), root_.end(), c.begin(), c.end());
                if (r == root_.end())
                    kept = c.string();
            }
            it = seen_.emplace(key, kept).first;
        }
        return it->second ? &*it->second : nullptr;
    }

private:
    fs::path root_;
    std::unordered_map<std::string, std::optional<std::string>> seen_;
};

// Function symbols by their entry (Thumb bit clear): the code the link
// kept, and the names FN records carry.
std::unordered_map<std::uint32_t, std::string> entries(const ElfImage &image)
{
    std::unordered_map<std::uint32_t, std::string> by_entry;
    for (const Symbol &s : image.symbols)
        if (s.function)
            by_entry.emplace(s.value & ~1u, s.name);
    return by_entry;
}

class Reader {
public:
    Reader(const Coverage &coverage, const ElfImage &image, const std::string &root)
        : coverage_(coverage), entries_(entries(image)), sources_(root)
    {
    }

    bool read(const std::string &path, std::string &error)
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = path + ": cannot open: " + std::strerror(errno);
            return false;
        }
        elf_version(EV_CURRENT);
        Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
        bool ok = elf && read_code(elf);
        Dwarf *dwarf = ok ? dwarf_begin_elf(elf, DWARF_C_READ, nullptr) : nullptr;
        if (!ok)
            error = path + ": cannot read its sections (" + elf_errmsg(-1) + ")";
        else if (!dwarf) {
            error = path + ": no DWARF debug information to map addresses to lines (" + dwarf_errmsg(-1) + ")";
            ok = false;
        } else
            read_units(dwarf);
        if (dwarf)
            dwarf_end(dwarf);
        if (elf)
            elf_end(elf);
        ::close(fd);
        return ok;
    }

    void write(std::ostream &out) const
    {
        for (const auto &[file, r] : files_) {
            out << "TN:humitrace_image\nSF:" << file << '\n';
            std::vector<std::pair<int, std::string>> fns;
            for (const auto &[name, f] : r.functions)
                fns.emplace_back(f.first, name);
            std::sort(fns.begin(), fns.end());
            int hit = 0;
            for (const auto &[line, name] : fns)
                out << "FN:" << line << ',' << name << '\n';
            for (const auto &[line, name] : fns) {
                std::uint64_t calls = r.functions.at(name).second;
                hit += calls > 0;
                out << "FNDA:" << calls << ',' << name << '\n';
            }
            out << "FNF:" << fns.size() << "\nFNH:" << hit << '\n';
            int branches = 0, taken = 0;
            for (const auto &[line, list] : r.branches) {
                std::vector<Branch> sorted = list;
                std::sort(sorted.begin(), sorted.end(),
                          [](const Branch &x, const Branch &y) { return x.address < y.address; });
                int block = 0;
                for (const Branch &b : sorted) {
                    // "-": the branch never ran, so neither way was taken.
                    bool ran = b.counts.taken + b.counts.not_taken > 0;
                    int way = 0;
                    for (std::uint64_t n : {b.counts.taken, b.counts.not_taken}) {
                        out << "BRDA:" << line << ',' << block << ',' << way++ << ','
                            << (ran ? std::to_string(n) : std::string("-")) << '\n';
                        ++branches;
                        taken += n > 0;
                    }
                    ++block;
                }
            }
            out << "BRF:" << branches << "\nBRH:" << taken << '\n';
            int hit_lines = 0;
            for (const auto &[line, n] : r.lines) {
                out << "DA:" << line << ',' << n << '\n';
                hit_lines += n > 0;
            }
            out << "LF:" << r.lines.size() << "\nLH:" << hit_lines << "\nend_of_record\n";
        }
    }

private:
    bool read_code(Elf *elf)
    {
        std::size_t strings = 0;
        if (elf_getshdrstrndx(elf, &strings) != 0)
            return false;
        for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf, scn));) {
            GElf_Shdr sh;
            if (!gelf_getshdr(scn, &sh))
                return false;
            if (sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_ALLOC) && (sh.sh_flags & SHF_EXECINSTR)) {
                Elf_Data *d = elf_getdata(scn, nullptr);
                if (d && d->d_buf)
                    code_.add_section(static_cast<std::uint32_t>(sh.sh_addr),
                                      static_cast<const std::uint8_t *>(d->d_buf), d->d_size);
            }
            if (sh.sh_type == SHT_SYMTAB) {
                Elf_Data *d = elf_getdata(scn, nullptr);
                std::size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
                for (std::size_t i = 0; d && i < n; ++i) {
                    GElf_Sym sym;
                    if (!gelf_getsym(d, static_cast<int>(i), &sym))
                        continue;
                    const char *name = elf_strptr(elf, sh.sh_link, sym.st_name);
                    if (name && name[0] == '$' && (name[1] == 'd' || name[1] == 't') &&
                        (name[2] == '\0' || name[2] == '.'))
                        code_.add_mapping(static_cast<std::uint32_t>(sym.st_value), name[1] == 'd');
                }
            }
        }
        return true;
    }

    void read_units(Dwarf *dwarf)
    {
        Dwarf_Off off = 0, next = 0;
        std::size_t header = 0;
        while (dwarf_nextcu(dwarf, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
            Dwarf_Die cu;
            if (dwarf_offdie(dwarf, off + header, &cu)) {
                const char *dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr_));
                Dwarf_Lines *lines = nullptr;
                std::size_t count = 0;
                if (dwarf_getsrclines(&cu, &lines, &count) == 0)
                    read_lines(lines, count, dir);
                read_functions(&cu, dir);
            }
            off = next;
        }
    }

    // Each row holds its address up to the next row's, unless it ends its
    // sequence. A sequence that does not begin at a function's entry is
    // code the link dropped (its addresses relocated to 0).
    void read_lines(Dwarf_Lines *lines, std::size_t count, const char *dir)
    {
        bool kept = false, starts = true;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            Dwarf_Line *row = dwarf_onesrcline(lines, i);
            Dwarf_Addr lo = 0, hi = 0;
            bool end = false;
            int line = 0;
            dwarf_lineaddr(row, &lo);
            dwarf_lineendsequence(row, &end);
            if (starts)
                kept = entries_.count(static_cast<std::uint32_t>(lo)) > 0;
            starts = end;
            if (end || !kept)
                continue;
            dwarf_lineaddr(dwarf_onesrcline(lines, i + 1), &hi);
            dwarf_lineno(row, &line);
            const std::string *file = sources_.ours(dwarf_linesrc(row, nullptr, nullptr), dir);
            if (!file || line <= 0 || hi <= lo)
                continue;
            add_range(files_[*file], line, static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi));
        }
    }

    // The stretch [lo, hi) of `line`: as often as its most executed
    // instruction ran; and its conditional branches.
    void add_range(FileRecord &r, int line, std::uint32_t lo, std::uint32_t hi)
    {
        std::uint64_t most = 0;
        bool any = false;
        for (std::uint32_t a = lo; a < hi;) {
            std::optional<Insn> insn = code_.insn(a);
            if (!insn) {
                a += 2;
                continue;
            }
            any = true;
            Coverage::Counts c = coverage_.counts(a);
            most = std::max(most, c.runs);
            if (insn->op == Op::cond_branch)
                r.branches[line].push_back({a, c});
            a += insn->size;
        }
        if (any)
            r.lines[line] += most;
    }

    void read_functions(Dwarf_Die *parent, const char *dir)
    {
        Dwarf_Die die;
        if (dwarf_child(parent, &die) != 0)
            return;
        do {
            int tag = dwarf_tag(&die);
            if (tag == DW_TAG_subprogram) {
                Dwarf_Addr entry = 0;
                int line = 0;
                if (dwarf_lowpc(&die, &entry) == 0 && dwarf_decl_line(&die, &line) == 0 && line > 0) {
                    auto sym = entries_.find(static_cast<std::uint32_t>(entry));
                    const std::string *file = sources_.ours(dwarf_decl_file(&die), dir);
                    if (sym != entries_.end() && file) {
                        std::string name = frame_name(sym->second);
                        // lcov ends a name at its first comma.
                        std::replace(name.begin(), name.end(), ',', ';');
                        auto &f = files_[*file].functions[name];
                        f.first = f.first ? std::min(f.first, line) : line;
                        f.second += coverage_.counts(static_cast<std::uint32_t>(entry)).runs;
                    }
                }
            } else if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type) {
                read_functions(&die, dir);
            }
        } while (dwarf_siblingof(&die, &die) == 0);
    }

    const Coverage &coverage_;
    std::unordered_map<std::uint32_t, std::string> entries_;
    Sources sources_;
    Code code_;
    Dwarf_Attribute attr_{};
    std::map<std::string, FileRecord> files_;
};

} // namespace

bool has_line_table(const std::string &elf_path, std::string &error)
{
    int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = elf_path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    elf_version(EV_CURRENT);
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    Dwarf *dwarf = elf ? dwarf_begin_elf(elf, DWARF_C_READ, nullptr) : nullptr;
    bool found = false;
    Dwarf_Off off = 0, next = 0;
    std::size_t header = 0;
    while (dwarf && !found && dwarf_nextcu(dwarf, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines *lines = nullptr;
        std::size_t count = 0;
        found = dwarf_offdie(dwarf, off + header, &cu) && dwarf_getsrclines(&cu, &lines, &count) == 0 && count > 0;
        off = next;
    }
    if (dwarf)
        dwarf_end(dwarf);
    if (elf)
        elf_end(elf);
    ::close(fd);
    if (!found)
        error = elf_path + ": no DWARF line table to map the run's addresses to source lines (an image built "
                           "without -g, or stripped)";
    return found;
}

bool write_lcov(std::ostream &out, const Coverage &coverage, const std::string &elf_path, const ElfImage &image,
                const std::string &source_root, std::string &error)
{
    Reader reader(coverage, image, source_root);
    if (!reader.read(elf_path, error))
        return false;
    reader.write(out);
    return true;
}

} // namespace emu
