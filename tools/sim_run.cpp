// Setting up humitrace-sim's board and running the firmware on it. The
// parties attach in a fixed order (injector, monitor, SCL rate, master),
// since the bus tells them of each edge in that order. No output here.
#include "sim_run.h"

#include <exception>

namespace sim_cli {

SimRun::SimRun(const SimOptions &options, RunWatch *watch, emu::EnginePool *engines)
    : options_(options), watch_(watch), engines_(engines)
{
    board_.sensor.image = options.image;
    if (watch_) {
        taps_ = watch_->watch(board_);
        board_.bus.stream(taps_.edges);
        board_.uart.watch(taps_.characters);
    } else {
        board_.bus.record(!options.vcd_file.empty());
    }
    if (!options.faults.empty())
        injector_.emplace(board_, options.faults);
    if (options.timing || !options.report_file.empty())
        monitor_.emplace(board_.bus);
    if (options.elf && options.timing)
        scl_rate_.emplace(board_.bus);
}

std::optional<std::string> SimRun::run()
{
    bool keep_calls = !watch_ && !options_.bus_log_file.empty();
    if (options_.elf) {
        emu::Options o = options_.emu_options;
        o.engines = engines_;
        if (!options_.profile_file.empty() || (options_.timing && options_.timing_top))
            o.profile = &profile_.emplace();
        if (!options_.coverage_file.empty())
            o.coverage = &coverage_.emplace();
        if (watch_) {
            o.log_calls = false;
            o.call_sink = taps_.calls;
            o.halt = taps_.halt;
        }
        try {
            machine_.emplace(board_, *options_.elf, o);
            emu_result_ = machine_->run();
        } catch (const std::exception &e) {
            return "--image " + options_.image_file + ": " + e.what();
        }
    } else {
        session_.emplace(board_, keep_calls);
        session_->stream_calls(taps_.calls);
        session_->halt_on(taps_.halt);
        session_->run();
    }
    return std::nullopt;
}

const std::vector<host::CallRecord> &SimRun::calls() const
{
    return machine_ ? machine_->calls() : session_->calls();
}

sim::Ns SimRun::i2c_busy() const { return machine_ ? emu_result_.i2c_busy : session_->i2c_busy(); }

std::optional<std::string> SimRun::stopped() const
{
    if (watch_)
        if (auto why = watch_->halted())
            return why;
    if (machine_ && emu_result_.outcome != emu::Outcome::idle)
        return options_.image_file + ": " + emu_result_.message;
    if (session_ && session_->stopped())
        return session_->fault();
    return std::nullopt;
}

} // namespace sim_cli
