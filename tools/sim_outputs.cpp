// humitrace-sim's output files, its trace and its --timing report, made
// from a finished run. A failed write removes every file, complete or not:
// a failed run leaves nothing. The run itself is only read from here.
#include "sim_outputs.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "call_log.h"
#include "vcd.h"

namespace sim_cli {
namespace {

// Virtual ns as microseconds with three decimals.
std::string us(sim::Ns ns)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(ns / 1000),
                  static_cast<unsigned long long>(ns % 1000));
    return buf;
}

} // namespace

bool SimOutputs::open(const SimOptions &options, std::string &error)
{
    if (host_io::refuse_dash("--vcd", options.vcd_file, error) ||
        host_io::refuse_dash("--bus-log", options.bus_log_file, error))
        return false;
    vcd_file_ = options.vcd_file;
    if (!vcd_file_.empty()) {
        gtkw_file_ = sim::gtkw_path_for(vcd_file_);
        if (!vcd_.open(vcd_file_, error)) {
            error = "--vcd " + error;
            return false;
        }
        if (!gtkw_.open(gtkw_file_, error) || !pvs_.open(sim::pvs_path_for(vcd_file_), error)) {
            vcd_.discard();
            gtkw_.discard();
            error = "--vcd " + error;
            return false;
        }
    }
    if (!options.bus_log_file.empty() && !bus_log_.open(options.bus_log_file, error)) {
        vcd_.discard();
        gtkw_.discard();
        pvs_.discard();
        error = "--bus-log " + error;
        return false;
    }
    return true;
}

bool SimOutputs::write(const SimRun &run, std::ostream &out, std::string &error)
{
    const sim::Board &board = run.board();
    bool written = true;
    if (vcd_.is_open()) {
        std::ostringstream v, g, p;
        sim::write_vcd(v, board.bus.edges(), board.uart.sent(), board.clock.now());
        std::error_code ec;
        auto abs = [&](const std::string &p) { return std::filesystem::absolute(p, ec).string(); };
        sim::write_gtkw(g, abs(vcd_file_), abs(gtkw_file_), board.bus.edges(), board.clock.now());
        sim::write_pvs(p, board.bus.edges(), board.clock.now());
        written = vcd_.write(v.str(), error) && gtkw_.write(g.str(), error) && pvs_.write(p.str(), error);
        if (!written)
            error = "--vcd " + error;
    }
    if (written && bus_log_.is_open()) {
        std::string log;
        for (const host::CallRecord &c : run.calls())
            log += sim::log_line(c);
        if (!bus_log_.write(log, error)) {
            written = false;
            error = "--bus-log " + error;
        }
    }
    if (written) {
        out << board.uart.text();
        written = host_io::flushed(out, error);
    }
    if (!written)
        discard();
    return written;
}

void SimOutputs::discard()
{
    vcd_.discard();
    gtkw_.discard();
    pvs_.discard();
    bus_log_.discard();
}

void write_timing(std::ostream &err, const SimRun &run, const SimOptions &options)
{
    const sim::Board &board = run.board();
    sim::Ns duration = board.uart.idle_at();
    std::size_t chars = board.uart.sent().size();
    sim::Ns wire = chars * sim::Uart::kCharNs;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.4f", wire ? static_cast<double>(duration) / wire : 0.0);
    err << "timing: duration  " << us(duration) << " us (reset to the stop bit of the last character)\n"
        << "timing: UART wire " << us(wire) << " us (" << chars << " characters x 10 x 8.75 us)\n"
        << "timing: I2C busy  " << us(run.i2c_busy()) << " us (inside the I2C bus operations)\n"
        << "timing: ratio     " << ratio << " (duration / UART wire)\n";
    run.monitor().write_report(err);
    if (!run.on_image())
        return;
    const emu::Result &r = run.image_result();
    auto of = [](const std::optional<std::uint32_t> &v, const std::optional<std::uint32_t> &size) {
        return v ? std::to_string(*v) + " of " + std::to_string(*size) + " bytes high-water"
                 : std::string("unknown (the image has no symbols for it)");
    };
    err << "timing: image     " << r.instructions << " instructions, " << r.cycles << " cycles at 48 MHz, "
        << options.wait_states << " flash wait states, " << r.starts << (r.starts == 1 ? " start" : " starts")
        << " from reset\n"
        << "timing: stack     " << of(r.stack_high_water, r.stack_size) << "\n"
        << "timing: heap      " << of(r.heap_high_water, r.heap_size) << "\n";
    const emu::SclRate &scl_rate = run.scl_rate();
    if (scl_rate.bytes) {
        char rate[96];
        std::snprintf(rate, sizeof rate, "%.2f to %.2f kHz", scl_rate.slowest, scl_rate.fastest);
        err << "timing: SCL       " << rate << " averaged over each byte (" << scl_rate.bytes
            << " bytes; a read's last, whose acknowledge the next call clocks, left out)\n";
    }
}

} // namespace sim_cli
