// The emulator's ELF loader on any bytes: what --image reads from a file.
// A refused file gets a message that names it; an accepted one is an image
// the machine can load as it is: every segment inside flash or RAM, no two
// on the same bytes, and its symbols name the addresses they hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emu/image/elf_image.h"
#include "fuzz/check.h"

namespace {

bool in_memory(const emu::Segment &s)
{
    auto inside = [&](std::uint64_t base, std::uint64_t size) {
        return s.load_address >= base && s.load_address + std::uint64_t{s.bytes.size()} <= base + size;
    };
    return inside(emu::kFlashBase, emu::kFlashSize) || inside(emu::kRamBase, emu::kRamSize);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string name = "fuzz.elf";
    std::string error;
    const auto image = emu::parse_elf(std::span<const std::uint8_t>(data, size), name, error);
    if (!image) {
        check(error.size() > name.size() + 2 && error.compare(0, name.size() + 2, name + ": ") == 0,
              "a refused image is explained, naming the file", error);
        return 0;
    }

    std::vector<std::pair<std::uint64_t, std::uint64_t>> loaded;
    for (const emu::Segment &s : image->segments) {
        check(!s.bytes.empty(), "a segment kept has bytes to load");
        check(in_memory(s), "every segment loads inside flash or RAM");
        loaded.emplace_back(s.load_address, s.load_address + std::uint64_t{s.bytes.size()});
    }
    std::sort(loaded.begin(), loaded.end());
    for (std::size_t i = 1; i < loaded.size(); ++i)
        check(loaded[i].first >= loaded[i - 1].second, "no two segments load on the same bytes");

    // What the diagnostics do with the symbols on a fault (a few: each
    // look-up goes through them all).
    std::size_t looked_up = 0;
    for (const emu::Symbol &s : image->symbols) {
        if (++looked_up > 256)
            break;
        check(!s.name.empty() && s.name[0] != '$', "symbols have names, and mapping symbols are left out");
        if (!s.function)
            continue;
        const emu::Symbol *at = image->function_at(s.value);
        check(at != nullptr, "a function's own address finds a function", s.name);
        (void)emu::describe_address(*image, s.value + 2);
    }
    (void)emu::describe_address(*image, image->entry);
    return 0;
}
