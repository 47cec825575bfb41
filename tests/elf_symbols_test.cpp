// The image's function symbols as the diagnostics name an address with
// them: a function holds the bytes from its value (Thumb bit ignored) for
// its size, and not the byte after them; the innermost of two that hold
// an address wins, and a function of size 0 holds its first halfword.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "emu/image/elf_image.h"

namespace {

emu::ElfImage image_of_functions()
{
    emu::ElfImage image;
    image.symbols = {
        {"outer", 0x101, 0x40, true},   // 0x100 to 0x13F
        {"inner", 0x111, 0x10, true},   // 0x110 to 0x11F, inside outer
        {"next", 0x141, 0x8, true},     // 0x140 to 0x147, right after outer
        {"empty", 0x201, 0, true},      // no size: its first halfword only
        {"a_table", 0x300, 0x20, false}, // data: names no code
    };
    return image;
}

} // namespace

TEST(ElfSymbols, AFunctionHoldsItsBytesAndNotTheOneAfter)
{
    const emu::ElfImage image = image_of_functions();
    struct Case {
        std::uint32_t address;
        const char *function; // nullptr: none holds it
        const char *described;
    } cases[] = {
        {0x0FF, nullptr, "0x000000FF"},
        {0x100, "outer", "0x00000100 (outer)"},
        {0x101, "outer", "0x00000101 (outer)"}, // the Thumb bit
        {0x10E, "outer", "0x0000010E (outer+14)"},
        {0x110, "inner", "0x00000110 (inner)"},
        {0x11E, "inner", "0x0000011E (inner+14)"},
        {0x120, "outer", "0x00000120 (outer+32)"}, // past inner, still in outer
        {0x13E, "outer", "0x0000013E (outer+62)"},
        {0x140, "next", "0x00000140 (next)"},
        {0x146, "next", "0x00000146 (next+6)"},
        {0x148, nullptr, "0x00000148"}, // one past next
        {0x200, "empty", "0x00000200 (empty)"},
        {0x202, nullptr, "0x00000202"},
        {0x300, nullptr, "0x00000300"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        const emu::Symbol *s = image.function_at(c.address);
        if (c.function) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->name, c.function);
        } else {
            EXPECT_EQ(s, nullptr) << s->name;
        }
        EXPECT_EQ(emu::describe_address(image, c.address), c.described);
    }
}

// A function at the top of the address space: its end does not wrap to 0.
TEST(ElfSymbols, AFunctionAtTheTopOfTheMapEndsThere)
{
    emu::ElfImage image;
    image.symbols = {{"top", 0xFFFFFFF1, 0x10, true}};
    EXPECT_NE(image.function_at(0xFFFFFFFE), nullptr);
    EXPECT_EQ(image.function_at(0x0), nullptr);
    EXPECT_EQ(image.function_at(0xFFFFFFEE), nullptr);
}
