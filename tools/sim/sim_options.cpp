// humitrace-sim's options parsed, and the stimulus made of them: the
// sensor (sim_stimulus.cpp makes it of the registers file, --set, --rh and
// --temp), faults, the image options. Checks run in a fixed order (the
// first failure is the message); no output file is opened and no board
// built here.
#include "tools/sim/sim_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <utility>

#include <CLI/CLI.hpp>

#include "tools/common/cli_options.h"
#include "tools/common/host_io.h"
#include "tools/common/host_io_outputs.h"
#include "tools/sim/sim_report.h"
#include "tools/sim/sim_stimulus.h"

#include "sim/formats/vcd.h"

namespace sim_cli {
namespace {

// Microseconds to the nanosecond, without trailing zeros: "10000000".
std::string us_text(double us)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", us);
    std::string s = buf;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

// "10 s", "250 ms": the run limit as people give it.
std::string span_text(sim::Ns ns)
{
    char buf[48];
    if (ns % 1'000'000'000 == 0)
        std::snprintf(buf, sizeof buf, "%llu s", static_cast<unsigned long long>(ns / 1'000'000'000));
    else
        std::snprintf(buf, sizeof buf, "%g ms", static_cast<double>(ns) / 1e6);
    return buf;
}

// --reset-at's values as typed, into virtual ns. A reset must come while
// some run is still going: each run stops at `limit` after its own reset
// (the first after the start), so a reset later than that after the one
// before it is never reached.
std::optional<std::string> read_resets(const std::vector<std::string> &typed, sim::Ns limit,
                                       std::vector<sim::Ns> &resets)
{
    std::vector<std::pair<double, const std::string *>> at;
    for (const std::string &t : typed) {
        double us = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), us);
        if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(us) || us < 0)
            return "--reset-at " + t + ": expected microseconds from 0, a number";
        at.emplace_back(us, &t);
    }
    std::stable_sort(at.begin(), at.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    const double limit_us = static_cast<double>(limit) / 1000;
    const std::string *before = nullptr;
    double from = 0;
    for (const auto &[us, text] : at) {
        if (us > from + limit_us)
            return "--reset-at " + *text + ": no run reaches it; the run from " +
                   (before ? "the reset at " + *before + " us" : std::string("the start")) +
                   " stops at its limit, " + span_text(limit) + " later (" + us_text(from + limit_us) + " us)";
        from = us;
        before = text;
    }
    for (const std::string &t : typed) {
        double us = 0;
        std::from_chars(t.data(), t.data() + t.size(), us);
        resets.push_back(static_cast<sim::Ns>(std::llround(us * 1000)));
    }
    return std::nullopt;
}

} // namespace

int usage_error(std::ostream &err, const std::string &what)
{
    err << "humitrace-sim: " << host_io::one_line(what) << "\n";
    return 2;
}

int parse_sim_options(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err,
                      SimOptions &options, const ImageRunner *images)
{
    CLI::App app{"Runs the humitrace firmware once against a simulated sensor and writes "
                 "what it sends on its serial line to standard output.",
                 "humitrace-sim"};
    app.footer("Fault kinds (--fault SPEC), B a bit or SCL pulse, US microseconds:" + sim::fault_help());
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
                   "write SCL, SDA and TX as a Value Change Dump, with a GTKWave save file (.gtkw) and a "
                   "PulseView session (.pvs) of the same name beside it")
        ->type_name("FILE");
    app.add_option("--bus-log", options.bus_log_file,
                   "write one line per component call: time, call, arguments, result")
        ->type_name("FILE");
    app.add_option("--report", options.report_file,
                   "write what the run did as JSON: its outcome, the bus monitor's violations and extremes by "
                   "rule and party, the lines' levels at the end, each transaction's calls' times")
        ->type_name("FILE");
    app.add_option("--profile", options.profile_file,
                   "with --image: write the cycles per call stack as folded stacks (flame graphs, speedscope), "
                   "waits as [wait:flash], [wait:uart-fifo] and [wait:systick] leaves")
        ->type_name("FILE");
    app.add_option("--coverage", options.coverage_file,
                   "with --image: write an lcov tracefile of the image's source lines, functions and branches "
                   "that the run executed (the files under the source tree)")
        ->type_name("FILE");
    app.add_option("--fault", fault_specs,
                   "inject a bus fault (repeatable): " + sim::fault_syntaxes() +
                       "; N is the transaction, 1 to 24 (the kinds are listed below)")
        ->type_name("SPEC");
    app.add_flag("--timing", options.timing,
                 "after the run, print to stderr its duration against the UART wire time, and what the bus "
                 "monitor found: edges checked, rule violations by party, the master's smallest margins");

    std::optional<unsigned> timing_top;
    app.add_option("--timing-top", timing_top,
                   "with --image and --timing: how many functions its top list of exclusive cycles shows "
                   "(0 to 100, default 10; 0 shows none and spares the run the profile behind it)")
        ->type_name("N")
        ->check(CLI::Range(0u, 100u));

    // As typed, so that a message names the value the user gave.
    std::vector<std::string> reset_at;
    app.add_option("--image", options.image_file,
                   "run this bare-metal image (build/arm/humitrace.elf) on a Cortex-M0 model at 48 MHz "
                   "instead of the built-in firmware")
        ->type_name("FILE");
    app.add_option("--board", options.board,
                   "with --image: the board to run it on (emulated, microbit), over the one the image names "
                   "(its symbol humitrace_board; the emulated board where it names none)")
        ->type_name("NAME");
    app.add_option("--wait-states", options.image_settings.wait_states,
                   "with --image: flash wait states, added to every instruction fetch and data load from flash")
        ->type_name("N");
    app.add_option("--reset-at", reset_at,
                   "with --image: reset the core at this virtual time (repeatable), each within the run limit "
                   "(--run-limit) of the reset before it")
        ->type_name("US");
    app.add_flag("--exact-core", options.image_settings.exact,
                 "with --image: call the core's hook before every instruction rather than every block (slower; "
                 "the same outputs)");
    bool no_shortcuts = false;
    app.add_flag("--no-shortcuts", no_shortcuts,
                 "with --image: the plain path, to check a run against: --exact-core, every poll loop and SysTick "
                 "wait executed rather than counted at once, and an engine of the run's own (slower; the same "
                 "outputs)");
    bool board_info = false;
    app.add_flag("--board-info", board_info,
                 "with --image: print the board it runs on as one line of JSON (its name, whether its flash "
                 "takes wait states) and run nothing, for a program such as humitrace-sweep to read");
    std::string gdb_port;
    app.add_option("--gdb", gdb_port,
                   "with --image: halt at reset and serve gdb (gdb-multiarch: target remote 127.0.0.1:PORT) on "
                   "this port of 127.0.0.1, 0 for a free one (stderr names it)")
        ->type_name("PORT");
    // --run-limit: virtual seconds an image's run may take from each reset.
    // Checked as it is parsed, so that the checks below see the limit.
    app.add_option_function<std::string>(
           "--run-limit",
           [&options](const std::string &typed) {
               if (typed.empty())
                   return; // named as an empty value below
               double seconds = 0;
               auto [end, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), seconds);
               auto ns = static_cast<sim::Ns>(std::llround(seconds * 1e9));
               if (ec != std::errc() || end != typed.data() + typed.size() || !(seconds > 0 && seconds <= 10) ||
                   ns == 0)
                   throw CLI::ValidationError("--run-limit " + typed + ": expected virtual seconds above 0, up to 10");
               if (options.image_file.empty()) // --image's own callback has run: it comes first
                   throw CLI::ValidationError("--run-limit needs --image");
               options.image_settings.limit = ns;
           },
           "with --image: the virtual time a run may take from each reset before it is stopped "
           "(above 0, up to 10; default 10)")
        ->type_name("SECONDS");

    // --ram-pattern: the seed of what RAM holds at power-on.
    app.add_option_function<std::string>(
           "--ram-pattern",
           [&options](const std::string &typed) {
               if (typed.empty())
                   return; // named as an empty value below
               bool hex = typed.size() > 2 && typed[0] == '0' && (typed[1] == 'x' || typed[1] == 'X');
               const char *from = typed.data() + (hex ? 2 : 0), *to = typed.data() + typed.size();
               std::uint32_t seed = 0;
               auto [end, ec] = std::from_chars(from, to, seed, hex ? 16 : 10);
               if (ec != std::errc() || end != to)
                   throw CLI::ValidationError("--ram-pattern " + typed +
                                              ": expected a seed of 0 to 4294967295 (or 0x0 to 0xFFFFFFFF)");
               if (options.image_file.empty()) // --image's own callback has run: it comes first
                   throw CLI::ValidationError("--ram-pattern needs --image");
               options.image_settings.ram_pattern = seed;
           },
           "with --image: the seed of the pattern RAM holds at power-on, as SRAM holds no zeros "
           "(default 0x5EED)")
        ->type_name("SEED");

    if (int status = parse_options(app, argc, argv, out, err, "humitrace-sim: "); status >= 0)
        return status;
    // An empty value is a mistake (an unset variable in a script), never a
    // way to leave the option out.
    for (const CLI::Option *o : app.get_options())
        if (o->get_type_size() > 0)
            for (const std::string &v : o->results())
                if (v.empty())
                    return usage_error(err, o->get_name() + " \"\": an empty value, where " + o->get_type_name() +
                                                " is expected");

    // A stimulus that is odd but runs: one line, and the run goes on. Held
    // until every check has passed, so that bad input gets its one line.
    std::vector<std::string> warnings;
    auto warn = [&warnings](const std::string &what) { warnings.push_back(what); };

    // Stimuli that contradict each other: no sensor has no registers, and
    // a register is set by one option only.
    if (absent) {
        std::string with = !registers_file.empty() ? "--registers " + registers_file
                           : !sets.empty()         ? "--set " + sets.front()
                           : rh                    ? std::string("--rh")
                           : temp_c                ? std::string("--temp")
                                                   : std::string();
        if (!with.empty())
            return usage_error(err, "--absent and " + with +
                                        ": with no sensor on the bus nothing reads its registers; give one of them");
    }

    // Outputs on standard output, on inputs or on each other, before any
    // file is touched.
    std::vector<host_io::NamedFile> outputs, inputs;
    if (!options.vcd_file.empty()) {
        const std::string &v = options.vcd_file;
        outputs.push_back({"--vcd " + v, v});
        if (v != "-") {
            outputs.push_back(
                {"the GTKWave save file " + sim::gtkw_path_for(v) + " of --vcd " + v, sim::gtkw_path_for(v)});
            outputs.push_back(
                {"the PulseView session " + sim::pvs_path_for(v) + " of --vcd " + v, sim::pvs_path_for(v)});
        }
    }
    for (const auto &[option, file] :
         {std::pair{"--bus-log ", &options.bus_log_file}, std::pair{"--report ", &options.report_file},
          std::pair{"--profile ", &options.profile_file}, std::pair{"--coverage ", &options.coverage_file}})
        if (!file->empty())
            outputs.push_back({option + *file, *file});
    if (!options.image_file.empty())
        inputs.push_back({"--image " + options.image_file, options.image_file});
    if (!registers_file.empty() && registers_file != "-")
        inputs.push_back({"--registers " + registers_file, registers_file});
    if (auto unsafe = host_io::unsafe_output(outputs, inputs, out.rdbuf() == std::cout.rdbuf() ? 1 : -1,
                                             "the trace"))
        return usage_error(err, *unsafe);

    SensorOptions sensor{registers_file, sets, rh, temp_c, {}, {}, absent};
    for (auto [option, typed] : {std::pair{"--rh", &sensor.rh_typed}, std::pair{"--temp", &sensor.temp_typed}})
        if (const CLI::Option *o = app.get_option(option); o->count())
            *typed = o->results().back();
    if (auto e = make_sensor(sensor, in, options.image, warnings))
        return usage_error(err, *e);

    for (const std::string &s : fault_specs) {
        std::string error;
        auto f = sim::parse_fault(s, error);
        if (!f)
            return usage_error(err, "--fault " + error);
        options.faults.push_back(*f);
    }

    if (!options.image_file.empty()) {
        std::string error;
        // The files a flash programmer takes hold no symbols and no
        // segments' addresses to check: the model loads the ELF itself.
        const std::string &f = options.image_file;
        if (f.size() > 4 && (f.ends_with(".hex") || f.ends_with(".bin")))
            return usage_error(err, "--image " + f + ": a " + f.substr(f.size() - 4) +
                                        " is for a flash programmer; --image needs the ELF (build/arm/humitrace.elf)");
        if (!images)
            return usage_error(err, "--image " + f + ": this program runs no image (humitrace-sim-image does)");
        options.elf = images->load(options.image_file, options.board, error);
        if (!options.elf)
            return usage_error(err, "--image " + error);
        if (board_info) {
            out << board_json(*options.elf) << "\n";
            return host_io::flushed(out, error) ? 0 : usage_error(err, error);
        }
        if (options.image_settings.wait_states > 15)
            return usage_error(err, "--wait-states " + std::to_string(options.image_settings.wait_states) +
                                        ": expected 0 to 15");
        if (options.image_settings.wait_states && !options.elf->has_wait_states())
            return usage_error(err, "--wait-states " + std::to_string(options.image_settings.wait_states) +
                                        ": board " + options.elf->board() +
                                        " has no flash wait states (its flash answers in one cycle)");
        if (auto e = read_resets(reset_at, options.image_settings.limit.value_or(images->default_limit()),
                                 options.image_settings.resets))
            return usage_error(err, *e);
        if (!gdb_port.empty()) {
            unsigned port = 0;
            auto [end, ec] = std::from_chars(gdb_port.data(), gdb_port.data() + gdb_port.size(), port);
            if (ec != std::errc() || end != gdb_port.data() + gdb_port.size() || port > 65535)
                return usage_error(err, "--gdb " + gdb_port + ": expected a TCP port, 0 to 65535 (0: a free one)");
            options.image_settings.gdb_port = static_cast<std::uint16_t>(port);
        }
        options.image_settings.shortcuts = !no_shortcuts;
        options.image_settings.log_calls = !options.bus_log_file.empty();
        // A stripped image runs, but what the model finds by the image's
        // symbols it does not find: say so rather than show nothing.
        if (!options.elf->has_symbols() && (options.image_settings.log_calls || options.timing)) {
            std::string lost = options.image_settings.log_calls ? "--bus-log stays empty" : "";
            if (options.timing)
                lost += (lost.empty() ? "" : "; ") +
                        std::string("--timing's I2C busy time reads 0 and its stack and heap figures unknown");
            warn("--image " + options.image_file + " has no symbols (a stripped image), by which the component "
                 "calls, the stack and the heap are found: " + lost);
        }
    } else if (!options.board.empty() || board_info)
        return usage_error(err, std::string(board_info ? "--board-info" : "--board") + " needs --image");
    else if (options.image_settings.exact || no_shortcuts)
        return usage_error(err, std::string(no_shortcuts ? "--no-shortcuts" : "--exact-core") + " needs --image");
    else if (options.image_settings.wait_states || !reset_at.empty() || !gdb_port.empty())
        return usage_error(err, std::string(options.image_settings.wait_states ? "--wait-states"
                                            : !reset_at.empty() ? "--reset-at"
                                                                : "--gdb") +
                                    " needs --image");
    if (timing_top && (options.image_file.empty() || !options.timing))
        return usage_error(err, std::string("--timing-top needs ") +
                                    (options.timing ? "--image" : options.image_file.empty() ? "--image and --timing"
                                                                                             : "--timing"));
    options.timing_top = timing_top.value_or(10);
    if (options.image_file.empty() && (!options.profile_file.empty() || !options.coverage_file.empty()))
        return usage_error(err, std::string(options.profile_file.empty() ? "--coverage" : "--profile") +
                                    " needs --image: it looks inside the image's run");
    if (std::string error; !options.coverage_file.empty() && !options.elf->has_line_table(error))
        return usage_error(err, "--coverage " + options.coverage_file + " of --image " + error);
    for (const std::string &w : warnings)
        err << "humitrace-sim: warning: " << host_io::one_line(w) << "\n";
    return -1;
}

} // namespace sim_cli
