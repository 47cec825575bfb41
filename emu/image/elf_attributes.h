// The ARM build attributes of an image (the .ARM.attributes section): what
// they claim of the core it was built for, read by the format's own rules,
// and the message when that is not this board's Cortex-M0. The loader
// (elf_image.cpp) finds the section and names it in its messages.
#ifndef HUMITRACE_EMU_IMAGE_ELF_ATTRIBUTES_H
#define HUMITRACE_EMU_IMAGE_ELF_ATTRIBUTES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace emu {

// Not in every elf.h: the section of the ARM build attributes.
constexpr std::uint32_t kArmAttributes = 0x70000003;

// What an image's build attributes say of its core; unset where they are
// silent.
struct CoreClaim {
    std::optional<std::uint32_t> arch, profile; // Tag_CPU_arch (6), Tag_CPU_arch_profile (7)
};

// The "aeabi" attributes of the file as a whole (subsection Tag_File),
// by the format's own rules for which tags carry a string. False with
// `what` and the offset in the section when the bytes do not follow them.
bool read_attributes(const std::uint8_t *bytes, std::size_t size, CoreClaim &claim, std::string &what,
                     std::size_t &where);

// The image's core as its build attributes claim it; an image that says
// nothing is taken as it is.
std::optional<std::string> wrong_core(const CoreClaim &claim);

} // namespace emu

#endif
