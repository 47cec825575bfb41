// Images of a few instructions, as fuzz_paths makes them (fuzz/machine_image.h),
// for tests of the machine on code whose every cycle is known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/image/elf_image.h"
#include "fuzz/machine_image.h"

namespace testing_support {

// Thumb code at the start of flash's code: no prelude, no symbols (a WFI
// is the idle loop); a limit of 2 ms.
inline emu::ElfImage tiny_image(const std::vector<std::uint8_t> &code)
{
    std::uint8_t head[fuzz_image::kHeader] = {};
    head[3] = 0xFF; // 2 ms
    head[8] = 0xFF; // no fault party
    const fuzz_image::Header h(head);
    std::string error;
    auto image = emu::parse_elf(fuzz_image::build(h, code.data(), code.size()), "tiny.elf", error);
    EXPECT_TRUE(image) << error;
    return image ? *image : emu::ElfImage{};
}

// Bytes from hex digits, two a byte.
inline std::vector<std::uint8_t> bytes_of(const char *hex)
{
    std::vector<std::uint8_t> b;
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        b.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return b;
}

} // namespace testing_support
