// An image's symbols for people: the function that holds an address, a
// name demangled, an address described by both; and the board the image
// names by its symbol humitrace_board.
#include "emu/image/elf_image.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>

#include "sim/formats/hex.h"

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

std::optional<std::string> board_name(const ElfImage &image, std::string &error)
{
    const Symbol *s = image.find("humitrace_board");
    if (!s)
        return std::nullopt;
    auto refuse = [&](const std::string &what) -> std::optional<std::string> {
        error = "its symbol humitrace_board (at " + hex32(s->value) + ", " + std::to_string(s->size) + " bytes) " + what;
        return std::nullopt;
    };
    for (const Segment &seg : image.segments) {
        std::uint64_t from = s->value, end = std::uint64_t{s->value} + s->size;
        if (seg.load_address >= kRamBase || from < seg.load_address || end > seg.load_address + seg.bytes.size())
            continue;
        std::string name;
        for (std::uint64_t a = from; a < end; ++a) {
            char c = static_cast<char>(seg.bytes[a - seg.load_address]);
            if (!c)
                return name.empty() ? refuse("is an empty name") : std::optional<std::string>(name);
            if (c < 0x21 || c > 0x7E)
                return refuse("holds a byte that is no printable character");
            name.push_back(c);
        }
        return refuse("is not NUL-terminated within its size");
    }
    return refuse("lies in no segment loaded into flash");
}

} // namespace emu
