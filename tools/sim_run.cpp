// Setting up humitrace-sim's board and running the firmware on it. The
// parties attach in a fixed order (injector, monitor, SCL rate, master),
// since the bus tells them of each edge in that order. No output here.
#include "sim_run.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

namespace sim_cli {

namespace {

// sim_main opens the outputs and then makes the run of the same options;
// this is how the run finds them.
std::mutex g_watches_lock;
std::vector<std::pair<const SimOptions *, RunWatch *>> g_watches;

// A pool is for one run at a time: each thread its own.
thread_local emu::EnginePool *g_engines = nullptr;

} // namespace

void keep_engines(emu::EnginePool *engines)
{
    g_engines = engines;
}

void RunWatch::attach(const SimOptions &options, RunWatch *watch)
{
    std::lock_guard<std::mutex> lock(g_watches_lock);
    std::erase_if(g_watches, [&](const auto &w) { return w.first == &options; });
    g_watches.emplace_back(&options, watch);
}

void RunWatch::detach(const RunWatch *watch)
{
    std::lock_guard<std::mutex> lock(g_watches_lock);
    std::erase_if(g_watches, [&](const auto &w) { return w.second == watch; });
}

RunWatch *RunWatch::of(const SimOptions &options)
{
    std::lock_guard<std::mutex> lock(g_watches_lock);
    auto it = std::find_if(g_watches.begin(), g_watches.end(), [&](const auto &w) { return w.first == &options; });
    return it == g_watches.end() ? nullptr : it->second;
}

SimRun::SimRun(const SimOptions &options) : options_(options), watch_(RunWatch::of(options))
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
    if (options.timing)
        monitor_.emplace(board_.bus);
    if (options.elf && options.timing)
        scl_rate_.emplace(board_.bus);
}

std::optional<std::string> SimRun::run()
{
    bool keep_calls = !watch_ && !options_.bus_log_file.empty();
    if (options_.elf) {
        emu::Options o = options_.emu_options;
        o.engines = g_engines;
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
