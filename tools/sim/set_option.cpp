#include "tools/sim/set_option.h"

#include <cctype>

namespace sim_cli {

bool parse_hex(const std::string &s, unsigned limit, unsigned &value)
{
    std::string t = s;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = t.substr(2);
    if (t.empty() || t.size() > 4)
        return false;
    unsigned v = 0;
    for (char c : t) {
        int d = std::isxdigit(static_cast<unsigned char>(c))
                    ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10))
                    : -1;
        if (d < 0)
            return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    if (v > limit)
        return false;
    value = v;
    return true;
}

std::optional<std::string> apply_set(const std::string &spec, sim::RegisterImage &img)
{
    auto eq = spec.find('=');
    unsigned reg = 0, val = 0;
    if (eq == std::string::npos)
        return "--set " + spec + ": expected REG=VAL, e.g. 0x3d=0xff";
    std::string r = spec.substr(0, eq), v = spec.substr(eq + 1);
    if (!parse_hex(r, 0x7F, reg))
        return "--set " + spec + ": register \"" + r + "\" is not a hex number from 0x00 to 0x7f";
    if (v == "XX" || v == "xx") {
        img.answers[reg] = false;
        return std::nullopt;
    }
    if (!parse_hex(v, 0xFF, val))
        return "--set " + spec + ": value \"" + v + "\" is not a hex byte (0x00 to 0xff) or XX";
    img.value[reg] = static_cast<std::uint8_t>(val);
    img.answers[reg] = true;
    return std::nullopt;
}

} // namespace sim_cli
