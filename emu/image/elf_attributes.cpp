// The ARM build attributes (elf_attributes.h): the "aeabi" subsection of
// the file as a whole, and the core it names, by name.
#include "emu/image/elf_attributes.h"

#include <cstring>
#include <iterator>
#include <string_view>

namespace emu {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// Bytes of one section, read front to back; each read says whether it fit.
struct Reader {
    const std::uint8_t *bytes;
    std::size_t at, end;

    bool uleb(std::uint32_t &v)
    {
        v = 0;
        for (int shift = 0; shift < 35; shift += 7) {
            if (at >= end)
                return false;
            std::uint8_t b = bytes[at++];
            v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
            if (!(b & 0x80))
                return shift < 28 || (b >> 4) == 0; // no bit beyond 32
        }
        return false;
    }
    bool ntbs(std::string_view &s)
    {
        const void *nul = std::memchr(bytes + at, 0, end - at);
        if (!nul)
            return false;
        std::size_t n = static_cast<const std::uint8_t *>(nul) - (bytes + at);
        s = {reinterpret_cast<const char *>(bytes + at), n};
        at += n + 1;
        return true;
    }
    bool u32(std::uint32_t &v)
    {
        if (end - at < 4)
            return false;
        v = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
        at += 4;
        return true;
    }
};

} // namespace

// The "aeabi" attributes of the file as a whole (subsection Tag_File),
// by the format's own rules for which tags carry a string. False with
// `what` and the offset in the section when the bytes do not follow them.
bool read_attributes(const std::uint8_t *bytes, std::size_t size, CoreClaim &claim, std::string &what,
                     std::size_t &where)
{
    auto bad = [&](std::size_t at, const char *why) {
        where = at;
        what = why;
        return false;
    };
    if (size == 0)
        return true;
    if (bytes[0] != 'A')
        return bad(0, "format version is not 'A'");
    for (std::size_t at = 1; at < size;) {
        Reader sub{bytes, at, size};
        std::uint32_t length = 0;
        if (!sub.u32(length) || length < 4 || length > size - at)
            return bad(at, "a vendor subsection's length runs past the section's end");
        sub.end = at + length;
        std::string_view vendor;
        if (!sub.ntbs(vendor))
            return bad(at + 4, "a vendor name has no end");
        while (vendor == "aeabi" && sub.at < sub.end) {
            std::size_t start = sub.at;
            std::uint32_t tag = 0, part = 0;
            if (!sub.uleb(tag) || !sub.u32(part) || part < sub.at - start || part > sub.end - start)
                return bad(start, "an attribute subsection's length runs past its vendor's");
            if (tag != 1) { // a section's or a symbol's: not the file's core
                sub.at = start + part;
                continue;
            }
            Reader attrs{bytes, sub.at, start + part};
            while (attrs.at < attrs.end) {
                std::size_t tag_at = attrs.at;
                std::uint32_t t = 0, value = 0;
                std::string_view text;
                if (!attrs.uleb(t))
                    return bad(tag_at, "an attribute's tag is cut off");
                // Tag_compatibility: a flag and a vendor; Tag_CPU_raw_name and
                // Tag_CPU_name strings; from 32 on, odd tags strings.
                bool ok = t == 32 ? attrs.uleb(value) && attrs.ntbs(text)
                          : t == 4 || t == 5 || (t > 32 && t % 2 == 1) ? attrs.ntbs(text)
                                                                       : attrs.uleb(value);
                if (!ok)
                    return bad(tag_at, "an attribute's value is cut off");
                if (t == 6)
                    claim.arch = value;
                else if (t == 7)
                    claim.profile = value;
            }
            sub.at = start + part;
        }
        at += length;
    }
    return true;
}

namespace {

std::string profile_text(std::uint32_t p)
{
    switch (p) {
    case 'A': return "the application profile";
    case 'R': return "the real-time profile";
    case 'S': return "the application or real-time profile";
    }
    return "profile " + num(p);
}

// Tag_CPU_arch by name, with the cores it is known by where that helps.
std::string arch_text(std::uint32_t arch, std::optional<std::uint32_t> profile)
{
    static const char *const names[] = {"ARM before v4", "ARMv4",  "ARMv4T", "ARMv5T",  "ARMv5TE",
                                        "ARMv5TEJ",      "ARMv6",  "ARMv6KZ", "ARMv6T2", "ARMv6K",
                                        "ARMv7",         "ARMv6-M", "ARMv6S-M", "ARMv7E-M", "ARMv8-A",
                                        "ARMv8-R",       "ARMv8-M baseline", "ARMv8-M mainline", "ARMv8.1-A",
                                        "ARMv8.2-A",     "ARMv8.3-A", "ARMv8.1-M mainline", "ARMv9-A"};
    if (arch == 10 && profile && (*profile == 'A' || *profile == 'R' || *profile == 'M'))
        return std::string("ARMv7-") + static_cast<char>(*profile) +
               (*profile == 'M' ? " (Cortex-M3 class)" : *profile == 'A' ? " (Cortex-A class)" : " (Cortex-R class)");
    if (arch >= std::size(names))
        return "architecture " + num(arch) + ", which this loader does not know";
    std::string text = names[arch];
    switch (arch) {
    case 13: return text + " (Cortex-M4 class)";
    case 16: return text + " (Cortex-M23 class)";
    case 17: return text + " (Cortex-M33 class)";
    case 21: return text + " (Cortex-M55 class)";
    }
    return text;
}

} // namespace

// The image's core as its build attributes claim it; an image that says
// nothing is taken as it is.
std::optional<std::string> wrong_core(const CoreClaim &claim)
{
    const std::string board = "; this board's core is a Cortex-M0 (ARMv6-M)";
    if (claim.arch && *claim.arch != 11 && *claim.arch != 12)
        return "built for " + arch_text(*claim.arch, claim.profile) + ", as its build attributes say (Tag_CPU_arch " +
               num(*claim.arch) + ")" + board;
    if (claim.profile && *claim.profile != 0 && *claim.profile != 'M')
        return "built for " + profile_text(*claim.profile) + ", as its build attributes say (Tag_CPU_arch_profile " +
               (*claim.profile >= 'A' && *claim.profile <= 'Z' ? std::string{'\'', static_cast<char>(*claim.profile), '\''}
                                                               : num(*claim.profile)) +
               ")" + board;
    return std::nullopt;
}

} // namespace emu
