// The target's flash and RAM as host bytes: the engine maps them, and the
// rooms that look at memory without the core (the call tracer's strings,
// the stack's paint, the reset vector) read them here.
#ifndef HUMITRACE_EMU_IMAGE_MEMORY_H
#define HUMITRACE_EMU_IMAGE_MEMORY_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu/image/elf_image.h"

namespace emu {

struct Memory {
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSpan);
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize);

    static bool in_ram(std::uint32_t address, std::uint32_t size)
    {
        return address >= kRamBase && address - kRamBase <= kRamSize - size;
    }

    // 0 outside flash and RAM.
    std::uint32_t word_at(std::uint32_t address) const
    {
        std::uint32_t v = 0;
        if (in_ram(address, 4))
            std::memcpy(&v, &ram[address - kRamBase], 4);
        else if (address <= kFlashSpan - 4)
            std::memcpy(&v, &flash[address], 4);
        return v;
    }

    void set_word(std::uint32_t address, std::uint32_t v)
    {
        if (in_ram(address, 4))
            std::memcpy(&ram[address - kRamBase], &v, 4);
    }

    // A C string, up to 4 KB, ending where memory does.
    std::string string_at(std::uint32_t address) const
    {
        std::string s;
        for (std::uint32_t a = address; s.size() < 4096; ++a) {
            std::uint8_t c = 0;
            if (a >= kRamBase && a < kRamBase + kRamSize)
                c = ram[a - kRamBase];
            else if (a < kFlashSpan)
                c = flash[a];
            if (!c)
                break;
            s.push_back(static_cast<char>(c));
        }
        return s;
    }

    // SRAM powers up holding whatever its cells settle to, not zeros: a
    // start-up that leaves .bss unzeroed must show. The same seed gives the
    // same pattern, so a run repeats exactly.
    void power_up(std::uint32_t seed)
    {
        std::uint32_t x = seed ^ 0x9E3779B9u;
        for (std::size_t i = 0; i + 4 <= ram.size(); i += 4) {
            // xorshift32: cheap, and never stuck at zero.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            x = x ? x : 0x2545F491u;
            std::memcpy(&ram[i], &x, 4);
        }
    }

    void load(const ElfImage &image)
    {
        for (const Segment &s : image.segments) {
            std::uint8_t *to = s.load_address >= kRamBase ? &ram[s.load_address - kRamBase] : &flash[s.load_address];
            std::memcpy(to, s.bytes.data(), s.bytes.size());
        }
    }
};

} // namespace emu

#endif
