#include "sim_cli.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli_options.h"
#include "host_io.h"

#include "convert.h"
#include "faults.h"
#include "call_log.h"
#include "host_backend.h"
#include "machine.h"
#include "scl_rate.h"
#include "monitor.h"
#include "register_file.h"
#include "set_option.h"
#include "vcd.h"

namespace {

struct UsageError {
    std::string what;
};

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

// Virtual ns as microseconds with three decimals.
std::string us(sim::Ns ns)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(ns / 1000),
                  static_cast<unsigned long long>(ns % 1000));
    return buf;
}

std::string hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(v));
    return buf;
}

} // namespace

int sim_main(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    return sim_main(argc, argv, std::cin, out, err);
}

int sim_main(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err)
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
    std::string vcd_file, bus_log_file;
    std::vector<std::string> fault_specs;
    bool timing = false;
    app.add_option("--vcd", vcd_file,
                   "write SCL, SDA and TX as a Value Change Dump, and a GTKWave save file beside it")
        ->type_name("FILE");
    app.add_option("--bus-log", bus_log_file, "write one line per component call: time, call, arguments, result")
        ->type_name("FILE");
    app.add_option("--fault", fault_specs,
                   "inject a bus fault (repeatable): absent, nack-addr@N, nack-reg@N, nack-read@N, "
                   "arbitration@N, bus-error@N, stretch@N:US, sda-low@N, sda-low@N:US, scl-low@N, "
                   "sda-glitch@N.B; N is the transaction, 1 to 24, B its SCL pulse")
        ->type_name("SPEC");
    app.add_flag("--timing", timing,
                 "after the run, print to stderr its duration against the UART wire time, and what the bus "
                 "monitor found: edges checked, rule violations by party, the master's smallest margins");

    std::string image_file;
    unsigned wait_states = 0;
    std::vector<double> reset_at;
    app.add_option("--image", image_file,
                   "run this bare-metal image (build/arm/humitrace.elf) on a Cortex-M0 model at 48 MHz "
                   "instead of the built-in firmware")
        ->type_name("FILE");
    app.add_option("--wait-states", wait_states,
                   "with --image: flash wait states, added to every instruction fetch and data load from flash")
        ->type_name("N");
    app.add_option("--reset-at", reset_at, "with --image: reset the core at this virtual time (repeatable)")
        ->type_name("US");

    if (int status = parse_options(app, argc, argv, out, err, "humitrace-sim: "); status >= 0)
        return status;
    // Bad input: one line on standard error, nothing on standard output.
    auto usage = [&err](const std::string &what) {
        err << "humitrace-sim: " << host_io::one_line(what) << "\n";
        return 2;
    };
    // A stimulus that is odd but runs: one line, and the run goes on.
    auto warn = [&err](const std::string &what) { err << "humitrace-sim: warning: " << host_io::one_line(what) << "\n"; };

    sim::RegisterImage image = sim::default_image();
    std::array<bool, 128> given{};
    given.fill(true);
    if (!registers_file.empty()) {
        std::string text, error;
        if (!host_io::read_input(registers_file, in, text, error))
            return usage("--registers " + error);
        std::istringstream dump(text);
        if (!sim::read_i2cdump(dump, registers_file == "-" ? "standard input" : registers_file, image, error,
                               &given))
            return usage(error);
    }
    for (const std::string &s : sets) {
        if (auto e = sim_cli::apply_set(s, image))
            return usage(*e);
        unsigned reg = 0;
        if (sim_cli::parse_hex(s.substr(0, s.find('=')), 0x7F, reg))
            given[reg] = true;
    }
    Calibration cal = calibration_of(image);
    if (rh) {
        int word = 0;
        if (auto e = invert("--rh", *rh, cal.H0, cal.H1 - cal.H0, cal.H2, cal.H3 - cal.H2, word))
            return usage(*e);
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
            return usage(*e);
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
        for (int reg : kRunReads)
            if (!given[static_cast<std::size_t>(reg)])
                unset += (unset.empty() ? "" : ", ") + hex(static_cast<std::uint32_t>(reg));
        if (!unset.empty())
            warn((registers_file == "-" ? std::string("standard input") : registers_file) +
                 " leaves registers the run reads unset, so they read 0x00: " + unset);
    }

    std::vector<sim::Fault> faults;
    for (const std::string &s : fault_specs) {
        std::string error;
        auto f = sim::parse_fault(s, error);
        if (!f)
            return usage("--fault " + error);
        faults.push_back(*f);
    }

    // --image: the bare-metal image instead of the firmware built in.
    std::optional<emu::ElfImage> elf;
    emu::Options emu_options;
    if (!image_file.empty()) {
        std::string error;
        elf = emu::load_elf(image_file, error);
        if (!elf)
            return usage("--image " + error);
        if (wait_states > 15)
            return usage("--wait-states " + std::to_string(wait_states) + ": expected 0 to 15");
        for (double t : reset_at) {
            if (!std::isfinite(t) || t < 0 || t > 1e7)
                return usage("--reset-at " + number_text(t) + ": expected microseconds from 0 to 10000000");
            emu_options.resets.push_back(static_cast<sim::Ns>(std::llround(t * 1000)));
        }
        emu_options.wait_states = wait_states;
        emu_options.log_calls = !bus_log_file.empty();
    } else if (wait_states || !reset_at.empty())
        return usage(std::string(wait_states ? "--wait-states" : "--reset-at") + " needs --image");

    // Output files are opened before the run, so that a bad path is a
    // usage error and not a run without its files.
    std::string error;
    if (host_io::refuse_dash("--vcd", vcd_file, error) || host_io::refuse_dash("--bus-log", bus_log_file, error))
        return usage(error);
    host_io::OutputFile vcd, gtkw, pvs, bus_log;
    std::string gtkw_file;
    if (!vcd_file.empty()) {
        gtkw_file = sim::gtkw_path_for(vcd_file);
        if (!vcd.open(vcd_file, error))
            return usage("--vcd " + error);
        if (!gtkw.open(gtkw_file, error) || !pvs.open(sim::pvs_path_for(vcd_file), error)) {
            vcd.discard();
            gtkw.discard();
            return usage("--vcd " + error);
        }
    }
    if (!bus_log_file.empty() && !bus_log.open(bus_log_file, error)) {
        vcd.discard();
        gtkw.discard();
        pvs.discard();
        return usage("--bus-log " + error);
    }

    sim::Board board;
    board.sensor.image = image;
    board.bus.record(!vcd_file.empty());
    std::optional<sim::FaultInjector> injector;
    if (!faults.empty())
        injector.emplace(board, faults);
    std::optional<sim::Monitor> monitor;
    if (timing)
        monitor.emplace(board.bus);
    std::optional<host::Session> session;
    std::optional<emu::Machine> machine;
    emu::Result emu_result;
    std::optional<emu::SclRate> scl_rate;
    if (elf && timing)
        scl_rate.emplace(board.bus);
    if (elf) {
        try {
            machine.emplace(board, *elf, emu_options);
            emu_result = machine->run();
        } catch (const std::exception &e) {
            vcd.discard();
            gtkw.discard();
            pvs.discard();
            bus_log.discard();
            err << "humitrace-sim: --image " << image_file << ": " << e.what() << "\n";
            return 2;
        }
    } else {
        session.emplace(board, !bus_log_file.empty());
        session->run();
    }
    const std::vector<host::CallRecord> &calls = machine ? machine->calls() : session->calls();
    sim::Ns i2c_busy = machine ? emu_result.i2c_busy : session->i2c_busy();

    // The files first and the trace last: a failed write leaves standard
    // output empty, and no incomplete file behind.
    bool written = true;
    if (vcd.is_open()) {
        std::ostringstream v, g, p;
        sim::write_vcd(v, board.bus.edges(), board.uart.sent(), board.clock.now());
        std::error_code ec;
        auto abs = [&](const std::string &p) { return std::filesystem::absolute(p, ec).string(); };
        sim::write_gtkw(g, abs(vcd_file), abs(gtkw_file), board.bus.edges(), board.clock.now());
        sim::write_pvs(p, board.bus.edges(), board.clock.now());
        written = vcd.write(v.str(), error) && gtkw.write(g.str(), error) && pvs.write(p.str(), error);
        if (!written)
            error = "--vcd " + error;
    }
    if (written && bus_log.is_open()) {
        std::string log;
        for (const host::CallRecord &c : calls)
            log += sim::log_line(c);
        if (!bus_log.write(log, error)) {
            written = false;
            error = "--bus-log " + error;
        }
    }
    if (written) {
        out << board.uart.text();
        written = host_io::flushed(out, error);
    }
    if (!written) {
        // The files already complete go too: a failed run leaves nothing.
        vcd.discard();
        gtkw.discard();
        pvs.discard();
        bus_log.discard();
        return usage(error);
    }
    if (timing) {
        sim::Ns duration = board.uart.idle_at();
        std::size_t chars = board.uart.sent().size();
        sim::Ns wire = chars * sim::Uart::kCharNs;
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.4f", wire ? static_cast<double>(duration) / wire : 0.0);
        err << "timing: duration  " << us(duration) << " us (reset to the stop bit of the last character)\n"
            << "timing: UART wire " << us(wire) << " us (" << chars << " characters x 10 x 8.75 us)\n"
            << "timing: I2C busy  " << us(i2c_busy) << " us (inside the I2C bus operations)\n"
            << "timing: ratio     " << ratio << " (duration / UART wire)\n";
        monitor->write_report(err);
    }
    if (machine) {
        if (timing) {
            const emu::Result &r = emu_result;
            auto of = [](const std::optional<std::uint32_t> &v, const std::optional<std::uint32_t> &size) {
                return v ? std::to_string(*v) + " of " + std::to_string(*size) + " bytes high-water"
                         : std::string("unknown (the image has no symbols for it)");
            };
            err << "timing: image     " << r.instructions << " instructions, " << r.cycles << " cycles at 48 MHz, "
                << wait_states << " flash wait states, " << r.starts << (r.starts == 1 ? " start" : " starts")
                << " from reset\n"
                << "timing: stack     " << of(r.stack_high_water, r.stack_size) << "\n"
                << "timing: heap      " << of(r.heap_high_water, r.heap_size) << "\n";
            if (scl_rate->bytes) {
                char rate[96];
                std::snprintf(rate, sizeof rate, "%.2f to %.2f kHz", scl_rate->slowest, scl_rate->fastest);
                err << "timing: SCL       " << rate << " averaged over each byte (" << scl_rate->bytes
                    << " bytes; a read's last, whose acknowledge the next call clocks, left out)\n";
            }
        }
        if (emu_result.outcome != emu::Outcome::idle) {
            err << "humitrace-sim: " << image_file << ": " << emu_result.message << "\n";
            return 1;
        }
    }
    return 0;
}
