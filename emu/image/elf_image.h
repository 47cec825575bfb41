// A bare-metal image as the emulator loads it: the bytes of its loadable
// segments at their load addresses, and its symbol table.
#ifndef HUMITRACE_EMU_IMAGE_ELF_IMAGE_H
#define HUMITRACE_EMU_IMAGE_ELF_IMAGE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu {

// The target's memory map: the emulated board's flash, and the most any
// board has (the memory the machine keeps for flash; a board maps its own).
constexpr std::uint32_t kFlashBase = 0x00000000;
constexpr std::uint32_t kFlashSize = 128 * 1024;
constexpr std::uint32_t kFlashSpan = 256 * 1024;
constexpr std::uint32_t kRamBase = 0x20000000;
constexpr std::uint32_t kRamSize = 16 * 1024;

struct Segment {
    std::uint32_t load_address; // where the file bytes go (p_paddr)
    std::vector<std::uint8_t> bytes;
};

struct Symbol {
    std::string name; // as in the table (mangled)
    std::uint32_t value;
    std::uint32_t size;
    bool function;
};

struct ElfImage {
    std::uint32_t entry = 0;
    std::vector<Segment> segments;
    std::vector<Symbol> symbols;

    const Symbol *find(const std::string &name) const;
    // The function symbol whose range holds `address` (Thumb bit ignored).
    const Symbol *function_at(std::uint32_t address) const;
};

// ELF32, little-endian, ARM, an executable for ARMv6-M (when its build
// attributes say). Only the file bytes of each PT_LOAD segment are taken;
// memory beyond them is the image's start-up's to fill. On failure returns
// nothing and sets `error` to one line naming the file and what is wrong
// with it, and where. A path that is not a regular file is refused before
// anything is read from it.
// Its segments must lie in flash of `flash_size` bytes (the board's).
std::optional<ElfImage> load_elf(const std::string &path, std::string &error, std::uint32_t flash_size = kFlashSize);

// The same for the whole file's bytes, which messages call `name`.
std::optional<ElfImage> parse_elf(std::span<const std::uint8_t> bytes, const std::string &name, std::string &error,
                                  std::uint32_t flash_size = kFlashSize);

// The board the image names: the bytes of its symbol humitrace_board (a
// NUL-terminated name that start-up puts in section .board), or nothing
// when it names none. `error` set (and nothing returned) when the symbol
// is there but its bytes are not a name in the image's flash.
std::optional<std::string> board_name(const ElfImage &image, std::string &error);

// "0x000001B0 (_sbrk+4)", or just the address when no function holds it.
std::string describe_address(const ElfImage &image, std::uint32_t address);

// A symbol's name for people: demangled when it is a C++ name.
std::string demangle(const std::string &name);

} // namespace emu

#endif
