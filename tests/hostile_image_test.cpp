// --image on files that are not what they claim: the shipped image cut
// short, patched in its headers, segments and build attributes, stripped,
// or renamed with control characters; paths that are no file. Each is a
// usage error naming file and place, or runs as the shipped image does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emu/core/diagnostics.h"
#include "emu/devices/device.h"
#include "emu/image/elf_image.h"
#include "testing/run.h"
#include "tools/common/child_process.h"
#include "tools/sim/sim_cli.h"

using testing_support::run_sim;
using testing_support::temp_file;

namespace {

const std::string kArmDir = HUMITRACE_ARM_DIR;
const std::string kImage = kArmDir + "/humitrace.elf";

std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The shipped image's bytes, and its headers' fields read and written
// where the ELF32 layout has them.
struct Elf {
    std::string bytes = bytes_of(kImage);

    std::uint32_t get(std::size_t at, std::size_t size) const
    {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, size);
        return v;
    }
    Elf &set(std::size_t at, std::size_t size, std::uint32_t v)
    {
        std::memcpy(bytes.data() + at, &v, size);
        return *this;
    }
    std::uint32_t phdr(std::size_t i, std::size_t field) const
    {
        return get(get(offsetof(Elf32_Ehdr, e_phoff), 4) + i * sizeof(Elf32_Phdr) + field, 4);
    }
    Elf &set_phdr(std::size_t i, std::size_t field, std::uint32_t v)
    {
        return set(get(offsetof(Elf32_Ehdr, e_phoff), 4) + i * sizeof(Elf32_Phdr) + field, 4, v);
    }
    std::size_t shdr_at(std::size_t i) const { return get(offsetof(Elf32_Ehdr, e_shoff), 4) + i * sizeof(Elf32_Shdr); }
    // The index of the section of this type.
    std::size_t section(std::uint32_t type) const
    {
        for (std::size_t i = 1; i < get(offsetof(Elf32_Ehdr, e_shnum), 2); ++i)
            if (get(shdr_at(i) + offsetof(Elf32_Shdr, sh_type), 4) == type)
                return i;
        ADD_FAILURE() << "no section of type " << type;
        return 0;
    }
    std::uint32_t section_offset(std::uint32_t type) const
    {
        return get(shdr_at(section(type)) + offsetof(Elf32_Shdr, sh_offset), 4);
    }
    // Where the file's last segment bytes end.
    std::size_t segments_end() const
    {
        std::size_t end = 0;
        for (std::size_t i = 0; i < get(offsetof(Elf32_Ehdr, e_phnum), 2); ++i)
            end = std::max<std::size_t>(end, phdr(i, offsetof(Elf32_Phdr, p_offset)) +
                                                 phdr(i, offsetof(Elf32_Phdr, p_filesz)));
        return end;
    }
    // The file attributes' Tag_CPU_arch (6) and Tag_CPU_arch_profile (7),
    // as the toolchain writes them for ARMv6S-M.
    std::size_t cpu_arch_tag() const
    {
        std::size_t at = bytes.find(std::string("\x06\x0c\x07\x4d", 4), section_offset(0x70000003));
        EXPECT_NE(at, std::string::npos);
        return at;
    }
    Elf cut(std::size_t size) const
    {
        Elf e = *this;
        e.bytes.resize(size);
        return e;
    }
};

// The program headers moved to the end of the file, at an offset that is
// not a multiple of 4: libelf must be the one to read them.
Elf odd_program_headers()
{
    Elf e;
    std::uint32_t phoff = e.get(offsetof(Elf32_Ehdr, e_phoff), 4);
    std::string table = e.bytes.substr(phoff, e.get(offsetof(Elf32_Ehdr, e_phnum), 2) * sizeof(Elf32_Phdr));
    while (e.bytes.size() % 4 != 2)
        e.bytes.push_back('\0');
    e.set(offsetof(Elf32_Ehdr, e_phoff), 4, static_cast<std::uint32_t>(e.bytes.size()));
    e.bytes += table;
    return e;
}

// Where the vector table (the first words of the segment that loads at
// address 0) is in the file.
std::size_t vector_table(const Elf &e)
{
    for (std::size_t i = 0; i < e.get(offsetof(Elf32_Ehdr, e_phnum), 2); ++i)
        if (e.phdr(i, offsetof(Elf32_Phdr, p_type)) == PT_LOAD && e.phdr(i, offsetof(Elf32_Phdr, p_paddr)) == 0 &&
            e.phdr(i, offsetof(Elf32_Phdr, p_filesz)) >= 48 * 4)
            return e.phdr(i, offsetof(Elf32_Phdr, p_offset));
    ADD_FAILURE() << "no segment loads the vector table";
    return 0;
}

// The initial SP in the vector table with bits [1:0] set.
Elf with_sp_low_bits(const Elf &elf)
{
    Elf e = elf;
    std::size_t at = vector_table(e);
    EXPECT_EQ(e.get(at, 4) & 3, 0u);
    return e.set(at, 4, e.get(at, 4) | 3);
}

// A program run with these arguments, no shell between (they may hold any
// byte), for a minute at most; its exit status.
int run_program(const std::vector<std::string> &args)
{
    child_process::Command c;
    c.argv = args;
    pid_t pid = 0;
    if (child_process::spawn(c, pid) != 0)
        return 127;
    int status = 0;
    if (!child_process::wait_bounded(pid, 60'000, status))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string stripped_image()
{
    // The test's own: tests running side by side each strip a copy.
    const std::string path = testing_support::own_file("stripped.elf");
    EXPECT_EQ(run_program({HUMITRACE_OBJCOPY, "--strip-all", kImage, path}), 0);
    return path;
}

const std::string &native_trace()
{
    static const std::string trace = run_sim({}).out;
    return trace;
}

// ---- refused --------------------------------------------------------------

TEST(HostileImage, RefusedImagesNameTheFileAndWhatIsWrongWhere)
{
    const Elf elf;
    ASSERT_GT(elf.bytes.size(), 100'000u);
    const std::uint32_t shoff = elf.get(offsetof(Elf32_Ehdr, e_shoff), 4);
    const std::uint32_t symtab = elf.section_offset(SHT_SYMTAB);
    const std::uint32_t attributes = elf.section_offset(0x70000003);
    const std::size_t tag = elf.cpu_arch_tag();
    const std::size_t text = 2, stack = 5; // segments: .text in flash, the stack at the top of RAM
    ASSERT_EQ(elf.phdr(text, offsetof(Elf32_Phdr, p_paddr)), elf.phdr(text, offsetof(Elf32_Phdr, p_vaddr)));
    ASSERT_EQ(elf.phdr(stack, offsetof(Elf32_Phdr, p_vaddr)) + elf.phdr(stack, offsetof(Elf32_Phdr, p_memsz)),
              emu::kRamBase + emu::kRamSize);
    const std::string size = std::to_string(elf.bytes.size());
    auto at = [](std::size_t offset) { return " at offset " + std::to_string(offset); };
    // Where the segments lie moves with the code's size: taken from the
    // image, as the loader prints it.
    auto hex = [](std::uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%08X", v);
        return std::string(b);
    };
    ASSERT_EQ(elf.phdr(3, offsetof(Elf32_Phdr, p_vaddr)), emu::kRamBase);

    struct Case {
        const char *name;
        Elf image;
        std::string message; // after "--image PATH: "
    } cases[] = {
        // Cut where libelf would quietly read no sections: no symbols, no
        // bus log, no trap loops. The section headers come last, so a cut
        // anywhere after the segments takes them.
        {"cut-in-section-headers", elf.cut(elf.bytes.size() - 20),
         "truncated: its 23 section headers" + at(shoff) + " run past the end of the file (" +
             std::to_string(elf.bytes.size() - 20) + " bytes)"},
        {"cut-in-symbols", elf.cut(symtab + 100),
         "truncated: its section headers" + at(shoff) + " lie past the end of the file (" +
             std::to_string(symtab + 100) + " bytes)"},
        {"cut-in-attributes", elf.cut(attributes + 10), "truncated: its section headers" + at(shoff) + " lie past"},
        {"cut-after-segments", elf.cut(elf.segments_end()), "truncated: its section headers" + at(shoff) + " lie past"},
        // A section whose bytes the file does not hold, its header intact.
        {"symbols-past-end",
         Elf(elf).set(elf.shdr_at(elf.section(SHT_SYMTAB)) + offsetof(Elf32_Shdr, sh_size), 4,
                      static_cast<std::uint32_t>(elf.bytes.size() - symtab + 16)),
         "truncated: section 20 (.symtab): its " + std::to_string(elf.bytes.size() - symtab + 16) + " bytes" +
             at(symtab) + " run past the end of the file (" + size + " bytes)"},
        {"attributes-past-end",
         Elf(elf).set(elf.shdr_at(elf.section(0x70000003)) + offsetof(Elf32_Shdr, sh_offset), 4,
                      static_cast<std::uint32_t>(elf.bytes.size() - 10)),
         "truncated: section 16 (.ARM.attributes): its 42 bytes" + at(elf.bytes.size() - 10)},
        // The header, strictly.
        {"relocatable", Elf(elf).set(offsetof(Elf32_Ehdr, e_type), 2, ET_REL),
         "a relocatable object (ET_REL), not linked, not an executable (ET_EXEC)"},
        {"shared", Elf(elf).set(offsetof(Elf32_Ehdr, e_type), 2, ET_DYN), "(ET_DYN), not an executable"},
        {"x86", Elf(elf).set(offsetof(Elf32_Ehdr, e_machine), 2, EM_386),
         "machine x86 (3) is not ARM (40); this board's core is a Cortex-M0 (ARMv6-M)"},
        {"aarch64", Elf(elf).set(offsetof(Elf32_Ehdr, e_machine), 2, EM_AARCH64), "machine AArch64 (183) is not ARM"},
        {"unknown-machine", Elf(elf).set(offsetof(Elf32_Ehdr, e_machine), 2, 9999), "machine unknown machine 9999"},
        {"e-version", Elf(elf).set(offsetof(Elf32_Ehdr, e_version), 4, 2), "ELF header: version 2 (e_version), not 1"},
        {"ident-version", Elf(elf).set(EI_VERSION, 1, 0), "ELF version 0 in its identification, not 1"},
        {"phentsize", Elf(elf).set(offsetof(Elf32_Ehdr, e_phentsize), 2, 28),
         "ELF header: a program header's size (e_phentsize) is 28, not 32"},
        {"shentsize", Elf(elf).set(offsetof(Elf32_Ehdr, e_shentsize), 2, 32),
         "a section header's size (e_shentsize) is 32, not 40"},
        {"phoff-past-end", Elf(elf).set(offsetof(Elf32_Ehdr, e_phoff), 4, elf.bytes.size() - 64),
         "truncated: its 6 program headers" + at(elf.bytes.size() - 64) + " run past the end of the file (" + size +
             " bytes)"},
        // Segments.
        {"overlap-where-loaded",
         Elf(elf).set_phdr(text, offsetof(Elf32_Phdr, p_paddr), elf.phdr(text, offsetof(Elf32_Phdr, p_paddr)) - 8),
         "segments 1 and 2 overlap where they load: segment 1 " + hex(elf.phdr(text - 1, offsetof(Elf32_Phdr, p_paddr))) +
             " to " +
             hex(elf.phdr(text - 1, offsetof(Elf32_Phdr, p_paddr)) + elf.phdr(text - 1, offsetof(Elf32_Phdr, p_filesz)) -
                 1) +
             ", segment 2 " + hex(elf.phdr(text, offsetof(Elf32_Phdr, p_paddr)) - 8) + " to"},
        {"overlap-in-memory", Elf(elf).set_phdr(stack, offsetof(Elf32_Phdr, p_vaddr), emu::kRamBase + 0x100),
         "segments 3 and 5 overlap in memory: segment 3 " + hex(emu::kRamBase) + " to " +
             hex(emu::kRamBase + elf.phdr(3, offsetof(Elf32_Phdr, p_memsz)) - 1) + ", segment 5 " +
             hex(emu::kRamBase + 0x100) + " to " +
             hex(emu::kRamBase + 0x100 + elf.phdr(stack, offsetof(Elf32_Phdr, p_memsz)) - 1)},
        {"past-ram-by-one",
         Elf(elf).set_phdr(stack, offsetof(Elf32_Phdr, p_vaddr), elf.phdr(stack, offsetof(Elf32_Phdr, p_vaddr)) + 1),
         "segment 5 (load address 0x20003800, address 0x20003801): its 2048 bytes of memory lie outside flash"},
        // Build attributes: another core, or bytes that do not parse.
        {"cortex-m4", Elf(elf).set(tag + 1, 1, 13),
         "built for ARMv7E-M (Cortex-M4 class), as its build attributes say (Tag_CPU_arch 13); this board's core is "
         "a Cortex-M0 (ARMv6-M)"},
        {"cortex-m3", Elf(elf).set(tag + 1, 1, 10), "built for ARMv7-M (Cortex-M3 class)"},
        {"cortex-m33", Elf(elf).set(tag + 1, 1, 17), "built for ARMv8-M mainline (Cortex-M33 class)"},
        {"armv4t", Elf(elf).set(tag + 1, 1, 2), "built for ARMv4T, as its build attributes say (Tag_CPU_arch 2)"},
        {"application-profile", Elf(elf).set(tag + 3, 1, 'A'),
         "built for the application profile, as its build attributes say (Tag_CPU_arch_profile 'A')"},
        {"attributes-too-long", Elf(elf).set(attributes + 1, 4, 0x1000),
         "build attributes, section 16 (.ARM.attributes)," + at(attributes + 1) +
             ": a vendor subsection's length runs past the section's end"},
        {"attributes-version", Elf(elf).set(attributes, 1, 'B'), "format version is not 'A'"},
        // Tag_CPU_name is a string, whatever bytes it holds: read as a
        // number it would swallow the Tag_CPU_arch after it.
        {"cpu-name-of-tag-bytes", Elf(elf).set(tag - 5, 4, 0x780D0686).set(tag + 1, 1, 13), "(Tag_CPU_arch 13)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_file(std::string("hostile-") + c.name + ".elf", c.image.bytes);
        auto r = run_sim({"--image", path});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("humitrace-sim: --image " + path + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

TEST(HostileImage, SegmentsMayEndAtTheEndOfFlashOrRamButNotOneBytePast)
{
    const Elf elf;
    const std::size_t text = 2, stack = 5;
    const std::uint32_t text_size = elf.phdr(text, offsetof(Elf32_Phdr, p_memsz));
    const std::uint32_t stack_size = elf.phdr(stack, offsetof(Elf32_Phdr, p_memsz));
    auto text_at = [&](std::uint32_t address) {
        return Elf(elf)
            .set_phdr(text, offsetof(Elf32_Phdr, p_paddr), address)
            .set_phdr(text, offsetof(Elf32_Phdr, p_vaddr), address);
    };
    struct Case {
        const char *name;
        Elf image;
        const char *refused; // empty: loads
    } cases[] = {
        {"flash-end", text_at(emu::kFlashBase + emu::kFlashSize - text_size), ""},
        {"flash-end-plus-one", text_at(emu::kFlashBase + emu::kFlashSize - text_size + 1),
         "do not load inside flash (128 KB at 0x00000000) or RAM"},
        {"ram-end", Elf(elf).set_phdr(stack, offsetof(Elf32_Phdr, p_vaddr), emu::kRamBase + emu::kRamSize - stack_size),
         ""},
        {"ram-end-plus-one",
         Elf(elf).set_phdr(stack, offsetof(Elf32_Phdr, p_vaddr), emu::kRamBase + emu::kRamSize - stack_size + 1),
         "lie outside flash (128 KB at 0x00000000) and RAM (16 KB at 0x20000000)"},
        {"ram-end-loaded", Elf(elf).set_phdr(3, offsetof(Elf32_Phdr, p_paddr), emu::kRamBase + emu::kRamSize -
                                                                                   elf.phdr(3, offsetof(Elf32_Phdr,
                                                                                                        p_filesz))),
         ""},
        {"ram-end-loaded-plus-one",
         Elf(elf).set_phdr(3, offsetof(Elf32_Phdr, p_paddr),
                           emu::kRamBase + emu::kRamSize - elf.phdr(3, offsetof(Elf32_Phdr, p_filesz)) + 1),
         "do not load inside flash"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto &b = c.image.bytes;
        auto image = emu::parse_elf(std::span(reinterpret_cast<const std::uint8_t *>(b.data()), b.size()), c.name,
                                    error);
        if (!*c.refused) {
            EXPECT_TRUE(image) << error;
            continue;
        }
        EXPECT_FALSE(image);
        EXPECT_NE(error.find(c.refused), std::string::npos) << error;
    }
}

// ---- accepted, and run ------------------------------------------------------

TEST(HostileImage, OddButSoundImagesRunAsTheShippedOne)
{
    const Elf elf;
    const std::size_t tag = elf.cpu_arch_tag();
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"odd-program-headers", odd_program_headers().bytes},
        {"armv6-m", Elf(elf).set(tag + 1, 1, 11).bytes},
        // No attributes at all: nothing said, nothing refused.
        {"no-attributes",
         Elf(elf).set(elf.shdr_at(elf.section(0x70000003)) + offsetof(Elf32_Shdr, sh_type), 4, SHT_PROGBITS).bytes},
        {"stripped", bytes_of(stripped_image())},
        // The core takes SP from vector 0 with bits [1:0] cleared.
        {"sp-vector-low-bits", with_sp_low_bits(elf).bytes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_sim({"--image", temp_file(std::string("hostile-") + c.name + ".elf", c.bytes)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, native_trace());
        EXPECT_EQ(r.err, "");
    }
}

// A trap loop is named by its exception, as the ARMv6-M architecture
// numbers them: 2 NMI, 3 HardFault, 11 SVCall, 14 PendSV, 15 SysTick,
// 16 + n external interrupt n, and the reserved numbers by number. The
// shipped image with its reset vector pointing at vector N's handler runs
// straight into that loop.
TEST(HostileImage, EachTrapLoopIsNamedByItsException)
{
    const Elf elf;
    const std::size_t table = vector_table(elf);
    struct Case {
        unsigned vector;
        const char *name;
    } cases[] = {{2, "(NMI vector)"},     {3, "(HardFault vector)"}, {4, "(vector 4)"},       {10, "(vector 10)"},
                 {11, "(SVCall vector)"}, {12, "(vector 12)"},       {13, "(vector 13)"},     {14, "(PendSV vector)"},
                 {15, "(SysTick vector)"}, {16, "(interrupt 0)"},    {25, "(interrupt 9)"},   {27, "(interrupt 11)"},
                 {47, "(interrupt 31)"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vector);
        const std::string path = testing_support::own_file("trap-" + std::to_string(c.vector) + ".elf");
        std::ofstream(path, std::ios::binary) << Elf(elf).set(table + 4, 4, elf.get(table + 4 * c.vector, 4)).bytes;
        auto r = run_sim({"--image", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("entered the trap loop "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string(c.name) + " at PC "), std::string::npos) << r.err;
    }
}

TEST(HostileImage, AStrippedImageSaysOnceWhatItsMissingSymbolsCost)
{
    const std::string image = stripped_image();
    const std::string log = testing::TempDir() + "hostile-stripped.log";
    const std::string warning = "humitrace-sim: warning: --image " + image +
                                " has no symbols (a stripped image), by which the component calls, the stack and "
                                "the heap are found: ";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--bus-log", log}, "--bus-log stays empty\n"},
        {{"--timing"}, "--timing's I2C busy time reads 0 and its stack and heap figures unknown\n"},
        {{"--timing", "--bus-log", log},
         "--bus-log stays empty; --timing's I2C busy time reads 0 and its stack and heap figures unknown\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--image", image});
        auto r = run_sim(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, native_trace());
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), warning + c.says);
        EXPECT_EQ(r.err.find("warning", warning.size()), std::string::npos) << "said once: " << r.err;
    }
    // The shipped image has them: no warning.
    auto r = run_sim({"--bus-log", log, "--image", kImage});
    EXPECT_EQ(r.err, "");
}

// ---- paths that are no image ------------------------------------------------------

TEST(HostileImage, PathsThatAreNoRegularFileAreRefusedWithoutReading)
{
    const std::string fifo = testing::TempDir() + "hostile-" + std::to_string(::getpid()) + ".fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = testing::TempDir() + "hostile-dir";
    ::mkdir(dir.c_str(), 0700);
    struct Case {
        std::string path, says;
    } cases[] = {
        // No writer ever comes: an open that waits for one would hang.
        {fifo, "cannot read (a FIFO, not a regular file)"},
        {dir, "cannot read (Is a directory)"},
        {dir + "/none.elf", "cannot open (No such file or directory)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // In a child with an alarm: a hang fails the test instead of stopping it.
        auto child = testing_support::run_in_child("/dev/null", [&c](std::ostream &err) {
            const char *argv[] = {"humitrace-sim", "--image", c.path.c_str()};
            return sim_main(3, argv, std::cin, std::cout, err, testing_support::emulator());
        });
        EXPECT_TRUE(child.exited) << "humitrace-sim did not end";
        EXPECT_EQ(child.status, 2);
        EXPECT_EQ(child.err, "humitrace-sim: --image " + c.path + ": " + c.says + "\n");
    }
    ::unlink(fifo.c_str());
}

// An image file may have 64 MiB: one of exactly that size is read (and
// refused for what it holds, zeros), one a byte longer is refused for its
// size without being read.
TEST(HostileImage, AFileIsRefusedForItsSizeOnlyPastTheLimit)
{
    struct Case {
        off_t bytes;
        bool over;
    } cases[] = {{off_t{64} << 20, false}, {(off_t{64} << 20) + 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes");
        const std::string path = testing::TempDir() + "hostile-" + std::to_string(::getpid()) + "-size.elf";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, c.bytes), 0);
        ::close(fd);
        std::string error;
        EXPECT_FALSE(emu::load_elf(path, error));
        const std::string refusal =
            path + ": cannot read (" + std::to_string(c.bytes) + " bytes, more than the 64 MiB an image may have)";
        if (c.over) {
            EXPECT_EQ(error, refusal);
        } else {
            EXPECT_EQ(error.find("an image may have"), std::string::npos) << error;
        }
        ::unlink(path.c_str());
    }
}

// ---- the exit-1 message ------------------------------------------------------------

// A fault's message quotes the image's file name and its symbols, which are
// the file's bytes: their control characters are escaped as a usage
// error's are, so the message stays one line and the terminal is left alone.
TEST(HostileImage, AFaultsMessageEscapesTheFileNameAndSymbols)
{
    const std::string jump = kArmDir + "/strict-unmapped_jump.elf";
    auto renamed = [&](const char *file, const std::string &symbol) {
        const std::string path = testing::TempDir() + file;
        EXPECT_EQ(run_program({HUMITRACE_OBJCOPY, "--redefine-sym", "main=" + symbol, jump, path}), 0);
        return path;
    };
    const std::string named = testing::TempDir() + "hostile-\x1b[2J-\r.elf";
    std::ofstream(named, std::ios::binary) << bytes_of(jump);
    struct Case {
        std::string image, says;
    } cases[] = {
        {named, "hostile-\\x1b[2J-\\r.elf: jump to unmapped address: PC 0x30000000, from 0x000000D2 (main+18)"},
        {renamed("hostile-escape-symbol.elf", "ma\x1b]0;title\ain"), "from 0x000000D2 (ma\\x1b]0;title\\x07in+18)"},
        // Demangled, the name keeps the byte: still escaped.
        {renamed("hostile-escape-demangled.elf", "_ZN3x\x1by4mainEv"), "from 0x000000D2 (x\\x1by::main()+18)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        auto r = run_sim({"--image", c.image});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "case unmapped_jump\n");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        for (std::size_t i = 0; i + 1 < r.err.size(); ++i)
            EXPECT_FALSE(static_cast<unsigned char>(r.err[i]) < 0x20) << "raw control character at " << i;
    }
    ::unlink(named.c_str());
}

// ---- resets ------------------------------------------------------------------------

TEST(HostileImage, AResetNoRunReachesIsRefused)
{
    struct Case {
        std::vector<std::string> args; // after --image
        int runs;                      // 0: refused
        std::string says;
    } cases[] = {
        {{"--reset-at", "10000000"}, 2, ""},
        {{"--reset-at", "1e7"}, 2, ""},
        {{"--reset-at", "10000000.0001"}, 0,
         "--reset-at 10000000.0001: no run reaches it; the run from the start stops at its limit, 10 s later "
         "(10000000 us)"},
        // Each run's limit counts from its own reset, in any order given.
        {{"--reset-at", "15000000", "--reset-at", "5000000"}, 3, ""},
        {{"--reset-at", "5000000", "--reset-at", "15000000.5"}, 0,
         "--reset-at 15000000.5: no run reaches it; the run from the reset at 5000000 us stops at its limit, 10 s "
         "later (15000000 us)"},
        // The limit in force, not the default one.
        {{"--run-limit", "0.2", "--reset-at", "200000"}, 2, ""},
        {{"--run-limit", "0.2", "--reset-at", "200000.001"}, 0,
         "--reset-at 200000.001: no run reaches it; the run from the start stops at its limit, 200 ms later "
         "(200000 us)"},
        {{"--reset-at", "-1"}, 0, "--reset-at -1: expected microseconds from 0, a number"},
        {{"--reset-at", "nan"}, 0, "--reset-at nan: expected microseconds"},
        {{"--reset-at", "1e400"}, 0, "--reset-at 1e400: expected microseconds"},
        {{"--reset-at", "30000us"}, 0, "--reset-at 30000us: expected microseconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--image", kImage};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_sim(args);
        if (c.runs) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.size(), native_trace().size() * c.runs);
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("humitrace-sim: " + c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

// ---- a jump into a device ------------------------------------------------------------

TEST(HostileImage, AnExceptionAtADeviceAddressNamesTheDevice)
{
    // The engine raises an exception when the core fetches from a device's
    // page; its PC is then the device address.
    emu::ElfImage image;
    image.symbols.push_back({"main", 0xC0 | 1, 0x40, true});
    emu::Diagnostics d(image);
    struct Row {
        std::uint32_t at;
        const char *message;
    } rows[] = {
        {0x40004000, "jump to a device address: PC 0x40004000 is in the registers of UART0 (0x40004000 to "
                     "0x40004FFF), not in code; from 0x000000D2 (main+18)"},
        {0x4002AFFE, "PC 0x4002AFFE is in the registers of the bus lines (0x4002A000 to 0x4002AFFF)"},
        {0xE000E010, "PC 0xE000E010 is in the registers of the System Control Space (0xE000E000 to 0xE000EFFF)"},
        {0x40005000, "processor exception 3 (exceptions are not modelled) at PC 0x000000D2 (main+18)"},
        {0x40003FFE, "processor exception 3 (exceptions are not modelled)"},
        {0xE000F000, "jump to the system region: PC 0xE000F000 holds no code (only the System Control Space at "
                     "0xE000E000 is mapped there), from 0x000000D2 (main+18)"},
        {0xFFFFFFFE, "jump to the system region: PC 0xFFFFFFFE holds no code"},
        {0xDFFFFFFE, "processor exception 3 (exceptions are not modelled)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(emu::hex32(r.at));
        std::string m = d.exception(3, r.at, 0xD2);
        EXPECT_NE(m.find(r.message), std::string::npos) << m;
    }
}

// Needs the machine to hand its exceptions to Diagnostics::exception with
// the engine's PC; until then it reads "processor exception 3".
TEST(HostileImage, AJumpIntoADeviceNamesTheDevice)
{
    auto r = run_sim({"--image", kArmDir + "/strict-device_jump.elf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "case device_jump\n");
    EXPECT_NE(r.err.find("jump to a device address: PC 0x40004000 is in the registers of UART0 (0x40004000 to "
                         "0x40004FFF), not in code; from 0x000000D2 (main+18)"),
              std::string::npos)
        << r.err;
}

} // namespace
