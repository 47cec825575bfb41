// An image's symbols for people: the function that holds an address, a
// name demangled, an address described by both.
#include "elf_image.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

#include "hex.h"

namespace emu {

using sim::hex32;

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
        // As a distance from the start, so that a range ending at the top
        // of the address space does not wrap.
        std::uint32_t start = s.value & ~1u;
        if (address >= start && address - start < (s.size ? s.size : 2u) && (!best || start > (best->value & ~1u)))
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

} // namespace emu
