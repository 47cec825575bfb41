// humitrace-sim's --set REG=VAL on any text. A refused spec gets a message
// and changes nothing; an accepted one changes at most the register it
// names, exactly as the canonical 0xRR=0xVV (or 0xRR=XX) would. parse_hex
// gives a number within its limit that reads back from its own hex.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/check.h"
#include "sim/formats/register_file.h"
#include "tools/sim/set_option.h"

namespace {

bool same_image(const sim::RegisterImage &a, const sim::RegisterImage &b)
{
    return a.present == b.present && a.answers == b.answers && a.value == b.value;
}

void check_parse_hex(const std::string &s)
{
    constexpr unsigned kUntouched = 0xDEADBEEF;
    for (unsigned limit : {0x7Fu, 0xFFu, 0xFFFFu}) {
        unsigned v = kUntouched;
        if (!sim_cli::parse_hex(s, limit, v)) {
            check(v == kUntouched, "a refused number leaves the value alone", s);
            continue;
        }
        check(v <= limit, "parse_hex keeps to its limit", s);
        char buf[16];
        for (const char *form : {"%x", "0x%X", "0x%04x"}) {
            std::snprintf(buf, sizeof buf, form, v);
            unsigned w = kUntouched;
            check(sim_cli::parse_hex(buf, limit, w) && w == v, "a number reads back from its hex", s + " -> " + buf);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string spec(reinterpret_cast<const char *>(data), size);
    check_parse_hex(spec);
    if (auto eq = spec.find('='); eq != std::string::npos) {
        check_parse_hex(spec.substr(0, eq));
        check_parse_hex(spec.substr(eq + 1));
    }

    const sim::RegisterImage before = sim::default_image();
    sim::RegisterImage image = before;
    if (auto error = sim_cli::apply_set(spec, image)) {
        check(error->rfind("--set ", 0) == 0, "a refused --set names the option", *error);
        check(same_image(image, before), "a refused --set changes nothing", spec);
        return 0;
    }

    unsigned reg = 0;
    check(sim_cli::parse_hex(spec.substr(0, spec.find('=')), 0x7F, reg), "an accepted --set names a register", spec);
    for (unsigned r = 0; r < 128; ++r)
        check(r == reg || (image.value[r] == before.value[r] && image.answers[r] == before.answers[r]),
              "--set changes only the register it names", spec);
    check(image.present == before.present, "--set leaves the sensor on the bus", spec);

    char canonical[16];
    if (image.answers[reg])
        std::snprintf(canonical, sizeof canonical, "0x%02x=0x%02x", reg, image.value[reg]);
    else
        std::snprintf(canonical, sizeof canonical, "0x%02x=XX", reg);
    sim::RegisterImage again = before;
    check(!sim_cli::apply_set(canonical, again), "the canonical form is accepted", canonical);
    check(same_image(again, image), "a --set does what its canonical form does", spec + " vs " + canonical);
    return 0;
}
