// humitrace-sim's options parsed, and the stimulus made of them: the
// registers file, --set, --rh/--temp inverted through the calibration,
// faults, the image options. Checks run in a fixed order (the first failure
// is the message); no output file is opened and no board built here.
#include "sim_options.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>

#include <CLI/CLI.hpp>

#include "cli_options.h"
#include "host_io.h"

#include "convert.h"
#include "register_file.h"
#include "set_option.h"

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

// The registers the firmware's run reads (it addresses 0x05 and 0x00 as
// 0x85 and 0x80, and 0x28 to 0x2B also as one block from 0xA8).
constexpr int kRunReads[] = {0x00, 0x05, 0x10, 0x1B, 0x20, 0x28, 0x29, 0x2A, 0x2B, 0x30, 0x31,
                             0x32, 0x33, 0x35, 0x36, 0x37, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};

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

int usage_error(std::ostream &err, const std::string &what)
{
    err << "humitrace-sim: " << host_io::one_line(what) << "\n";
    return 2;
}

int parse_sim_options(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err,
                      SimOptions &options)
{
    CLI::App app{"Runs the humitrace firmware once against a simulated sensor and writes "
                 "what it sends on its serial line to standard output.",
                 "humitrace-sim"};
    std::string registers_file;
    std::vector<std::string> sets;
    std::optional<double> rh, temp_c;
    bool absent = false;
    app.add_option("--registers", registers_file,
                   "sensor registers as i2cdump prints them (XX: register does not answer), "
                   "- for standard input")
        ->type_name("FILE");
    app.add_option("--set", sets, "set a register after the file, hex: --set 0x3d=0xff (repeatable)")
        ->type_name("REG=VAL");
    app.add_option("--rh", rh, "set the humidity output registers 0x28-0x29 for this relative humidity")
        ->type_name("PERCENT");
    app.add_option("--temp", temp_c, "set the temperature output registers 0x2a-0x2b for this temperature")
        ->type_name("CELSIUS");
    app.add_flag("--absent", absent, "no sensor on the bus");
    std::vector<std::string> fault_specs;
    app.add_option("--vcd", options.vcd_file,
                   "write SCL, SDA and TX as a Value Change Dump, and a GTKWave save file beside it")
        ->type_name("FILE");
    app.add_option("--bus-log", options.bus_log_file,
                   "write one line per component call: time, call, arguments, result")
        ->type_name("FILE");
    app.add_option("--fault", fault_specs,
                   "inject a bus fault (repeatable): absent, nack-addr@N, nack-reg@N, nack-read@N, "
                   "arbitration@N, bus-error@N, stretch@N:US, sda-low@N, sda-low@N:US, scl-low@N, "
                   "sda-glitch@N.B; N is the transaction, 1 to 24, B its SCL pulse")
        ->type_name("SPEC");
    app.add_flag("--timing", options.timing,
                 "after the run, print to stderr its duration against the UART wire time, and what the bus "
                 "monitor found: edges checked, rule violations by party, the master's smallest margins");

    std::vector<double> reset_at;
    app.add_option("--image", options.image_file,
                   "run this bare-metal image (build/arm/humitrace.elf) on a Cortex-M0 model at 48 MHz "
                   "instead of the built-in firmware")
        ->type_name("FILE");
    app.add_option("--wait-states", options.wait_states,
                   "with --image: flash wait states, added to every instruction fetch and data load from flash")
        ->type_name("N");
    app.add_option("--reset-at", reset_at, "with --image: reset the core at this virtual time (repeatable)")
        ->type_name("US");

    if (int status = parse_options(app, argc, argv, out, err, "humitrace-sim: "); status >= 0)
        return status;
    // A stimulus that is odd but runs: one line, and the run goes on.
    auto warn = [&err](const std::string &what) { err << "humitrace-sim: warning: " << host_io::one_line(what) << "\n"; };

    options.image = sim::default_image();
    std::array<bool, 128> given{};
    given.fill(true);
    if (!registers_file.empty()) {
        std::string text, error;
        if (!host_io::read_input(registers_file, in, text, error))
            return usage_error(err, "--registers " + error);
        std::istringstream dump(text);
        if (!sim::read_i2cdump(dump, registers_file == "-" ? "standard input" : registers_file, options.image,
                               error, &given))
            return usage_error(err, error);
    }
    for (const std::string &s : sets) {
        if (auto e = sim_cli::apply_set(s, options.image))
            return usage_error(err, *e);
        unsigned reg = 0;
        if (sim_cli::parse_hex(s.substr(0, s.find('=')), 0x7F, reg))
            given[reg] = true;
    }
    Calibration cal = calibration_of(options.image);
    if (rh) {
        int word = 0;
        if (auto e = invert("--rh", *rh, cal.H0, cal.H1 - cal.H0, cal.H2, cal.H3 - cal.H2, word))
            return usage_error(err, *e);
        set_word(options.image, 0x28, word);
        given[0x28] = given[0x29] = true;
        if (*rh < 0 || *rh > 100)
            warn("--rh " + number_text(*rh) + ": outside 0 to 100 %, no humidity a sensor can show; "
                 "the run goes on with output word " + std::to_string(word));
    }
    if (temp_c) {
        int word = 0;
        if (auto e = invert("--temp", *temp_c, cal.Temp0 * 0.125, (cal.Temp1 - cal.Temp0) * 0.125,
                            cal.T2, cal.T3 - cal.T2, word))
            return usage_error(err, *e);
        set_word(options.image, 0x2A, word);
        given[0x2A] = given[0x2B] = true;
        if (*temp_c < -273.15)
            warn("--temp " + number_text(*temp_c) + ": below absolute zero (-273.15 C); "
                 "the run goes on with output word " + std::to_string(word));
    }
    if (absent)
        options.image.present = false;
    if (options.image.present) {
        std::string unset;
        for (int reg : kRunReads)
            if (!given[static_cast<std::size_t>(reg)])
                unset += (unset.empty() ? "" : ", ") + hex(static_cast<std::uint32_t>(reg));
        if (!unset.empty())
            warn((registers_file == "-" ? std::string("standard input") : registers_file) +
                 " leaves registers the run reads unset, so they read 0x00: " + unset);
    }

    for (const std::string &s : fault_specs) {
        std::string error;
        auto f = sim::parse_fault(s, error);
        if (!f)
            return usage_error(err, "--fault " + error);
        options.faults.push_back(*f);
    }

    if (!options.image_file.empty()) {
        std::string error;
        options.elf = emu::load_elf(options.image_file, error);
        if (!options.elf)
            return usage_error(err, "--image " + error);
        if (options.wait_states > 15)
            return usage_error(err, "--wait-states " + std::to_string(options.wait_states) + ": expected 0 to 15");
        for (double t : reset_at) {
            if (!std::isfinite(t) || t < 0 || t > 1e7)
                return usage_error(err, "--reset-at " + number_text(t) +
                                            ": expected microseconds from 0 to 10000000");
            options.emu_options.resets.push_back(static_cast<sim::Ns>(std::llround(t * 1000)));
        }
        options.emu_options.wait_states = options.wait_states;
        options.emu_options.log_calls = !options.bus_log_file.empty();
    } else if (options.wait_states || !reset_at.empty())
        return usage_error(err,
                           std::string(options.wait_states ? "--wait-states" : "--reset-at") + " needs --image");
    return -1;
}

} // namespace sim_cli
