// Setting up humitrace-sim's board and running the firmware on it. The
// parties attach in a fixed order (injector, monitor, SCL rate, master),
// since the bus tells them of each edge in that order. No output here.
#include "tools/sim/sim_run.h"

#include "app/humitrace.h"

namespace sim_cli {

SimRun::SimRun(const SimOptions &options, RunWatch *watch) : options_(options), watch_(watch)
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
        monitor_.emplace(board_.bus, injector_ ? &injector_->count() : nullptr);
    if (options.elf) {
        // The image's parties (the SCL rate with --timing) attach here.
        ImageSettings settings = options.image_settings;
        settings.log_calls = settings.log_calls && !watch_;
        settings.profile = !options.profile_file.empty() || (options.timing && options.timing_top);
        settings.coverage = !options.coverage_file.empty();
        settings.timing = options.timing;
        settings.transactions = injector_ ? &injector_->count() : nullptr;
        image_ = options.elf->start(board_, settings, taps_.calls, taps_.halt);
    }
}

std::optional<std::string> SimRun::run()
{
    if (image_) {
        if (auto failure = image_->run())
            return "--image " + options_.image_file + ": " + *failure;
    } else {
        session_.emplace(board_, !watch_ && !options_.bus_log_file.empty());
        session_->stream_calls(taps_.calls);
        session_->halt_on(taps_.halt);
        session_->run(humitrace_run);
    }
    return std::nullopt;
}

const std::vector<host::CallRecord> &SimRun::calls() const { return image_ ? image_->calls() : session_->calls(); }

sim::Ns SimRun::i2c_busy() const { return image_ ? image_->i2c_busy() : session_->i2c_busy(); }

std::optional<std::string> SimRun::stopped() const
{
    if (watch_)
        if (auto why = watch_->halted())
            return why;
    if (image_)
        return image_->stopped();
    if (session_ && session_->stopped())
        return session_->fault();
    return std::nullopt;
}

} // namespace sim_cli
