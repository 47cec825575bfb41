// The sensor a run is given (sim_stimulus.h): the registers file, --set,
// and --rh and --temp inverted through the calibration.
#include "tools/sim/sim_stimulus.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <tuple>

#include "app/convert.h"
#include "sim/formats/escape.h"
#include "sim/formats/register_file.h"
#include "sim/plan/run_plan.h"
#include "tools/common/host_io.h"
#include "tools/sim/set_option.h"

namespace sim_cli {
namespace {

// The calibration as the firmware derives it from the registers.
struct Calibration {
    int H0, H1, H2, H3, Temp0, Temp1, T2, T3;
};

Calibration calibration_of(const sim::RegisterImage &img)
{
    const auto &r = img.value;
    return {r[0x30] >> 1,
            r[0x31] >> 1,
            conv::word16(r[0x37], r[0x36]),
            conv::word16(r[0x3B], r[0x3A]),
            conv::temp0_of(r[0x35], r[0x32]),
            conv::temp1_of(r[0x35], r[0x33]),
            conv::word16(r[0x3D], r[0x3C]),
            conv::word16(r[0x3F], r[0x3E])};
}

// The output word that the conversion turns into `target`: the inverse
// of  target = offset + slope * (word - base) / span.
std::optional<std::string> invert(const char *what, double target, double offset, double slope,
                                  int base, int span, int &word)
{
    if (slope == 0 || span == 0)
        return std::string(what) + ": the calibration in force cannot be inverted (" +
               (slope == 0 ? "its two calibration points are equal" : "its two raw points are equal") + ")";
    if (!std::isfinite(target))
        return std::string(what) + ": expected a finite number";
    double w = std::round(base + (target - offset) * span / slope);
    if (!(w >= -32768 && w <= 32767)) {
        // Checked as a double: a word this far out has no integer type.
        char buf[48];
        if (std::fabs(w) < 1e15)
            std::snprintf(buf, sizeof buf, "%.0f", w);
        else
            std::snprintf(buf, sizeof buf, "%.6g", w);
        return std::string(what) + ": needs the output word " + buf + ", outside -32768..32767 for this calibration";
    }
    word = static_cast<int>(w);
    return std::nullopt;
}

std::string number_text(double v)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

void set_word(sim::RegisterImage &img, int low_reg, int word)
{
    img.value[low_reg] = static_cast<std::uint8_t>(word & 0xFF);
    img.value[low_reg + 1] = static_cast<std::uint8_t>((word >> 8) & 0xFF);
}

std::string hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(v));
    return buf;
}

} // namespace

std::optional<std::string> make_sensor(const SensorOptions &options, std::istream &in, sim::RegisterImage &image,
                                       std::vector<std::string> &warnings)
{
    const std::string &registers_file = options.registers_file;
    const std::vector<std::string> &sets = options.sets;
    const std::optional<double> &rh = options.rh, &temp_c = options.temp_c;
    const bool absent = options.absent;
    auto warn = [&warnings](const std::string &what) { warnings.push_back(what); };

    image = sim::default_image();
    std::array<bool, 128> given{};
    given.fill(true);
    if (!registers_file.empty()) {
        std::string text, error;
        if (!host_io::read_input(registers_file, in, text, error))
            return "--registers " + error;
        std::istringstream dump(text);
        const std::string name = registers_file == "-" ? "standard input" : registers_file;
        if (!sim::read_i2cdump(dump, name, image, error, &given)) {
            // The file's own bytes, quoted in the message, as \xNN: a
            // binary file given by mistake must not reach the terminal raw.
            return error.substr(0, name.size()) + sim::escaped(error.substr(name.size()), sim::kFileBytes);
        }
    }
    std::array<const std::string *, 128> set_by{}; // the --set of each register
    for (const std::string &s : sets) {
        if (auto e = sim_cli::apply_set(s, image))
            return e;
        unsigned reg = 0;
        if (sim_cli::parse_hex(s.substr(0, s.find('=')), 0x7F, reg)) {
            given[reg] = true;
            set_by[reg] = &s;
        }
    }
    for (auto [option, low, typed] : {std::tuple{"--rh", 0x28, &options.rh_typed},
                                      std::tuple{"--temp", 0x2A, &options.temp_typed}}) {
        for (int reg : {low, low + 1})
            if (!typed->empty() && set_by[static_cast<std::size_t>(reg)])
                return std::string(option) + " " + *typed + " and --set " + *set_by[static_cast<std::size_t>(reg)] +
                       " both set register " + hex(static_cast<std::uint32_t>(reg)) + "; give one of them";
    }
    Calibration cal = calibration_of(image);
    if (rh) {
        int word = 0;
        if (auto e = invert("--rh", *rh, cal.H0, cal.H1 - cal.H0, cal.H2, cal.H3 - cal.H2, word))
            return e;
        set_word(image, 0x28, word);
        given[0x28] = given[0x29] = true;
        if (*rh < 0 || *rh > 100)
            warn("--rh " + number_text(*rh) + ": outside 0 to 100 %, no humidity a sensor can show; "
                 "the run goes on with output word " + std::to_string(word));
    }
    if (temp_c) {
        int word = 0;
        if (auto e = invert("--temp", *temp_c, cal.Temp0 * 0.125, (cal.Temp1 - cal.Temp0) * 0.125,
                            cal.T2, cal.T3 - cal.T2, word))
            return e;
        set_word(image, 0x2A, word);
        given[0x2A] = given[0x2B] = true;
        if (*temp_c < -273.15)
            warn("--temp " + number_text(*temp_c) + ": below absolute zero (-273.15 C); "
                 "the run goes on with output word " + std::to_string(word));
    }
    if (absent)
        image.present = false;
    if (image.present) {
        std::string unset;
        // The registers whose bytes the run shows, in order.
        for (int reg = 0; reg < 128; ++reg)
            if (sim::shown_by_run(reg) && !given[static_cast<std::size_t>(reg)])
                unset += (unset.empty() ? "" : ", ") + hex(static_cast<std::uint32_t>(reg));
        if (!unset.empty())
            warn((registers_file == "-" ? std::string("standard input") : registers_file) +
                 " leaves registers the run reads unset, so they read 0x00: " + unset);
    }
    return std::nullopt;
}

} // namespace sim_cli
