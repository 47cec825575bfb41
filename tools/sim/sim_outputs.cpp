// humitrace-sim's output files, its trace and its --timing report. The
// dump and the bus log are written as the run goes, each to its cap; the
// viewer files, which need the first transaction and the end, after it.
// A failed write removes every file, complete or not: a failed run leaves
// nothing. The run itself is only read from here, or ended at a cap.
#include "tools/sim/sim_outputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <tuple>

#include "platform/calls/call_log.h"
#include "sim/formats/vcd.h"

namespace sim_cli {
namespace {


std::string size_text(std::uint64_t bytes)
{
    return bytes % (1u << 20) == 0 ? std::to_string(bytes >> 20) + " MB" : std::to_string(bytes) + " bytes";
}

// What a file takes before it goes out to the system.
constexpr std::size_t kPieceBytes = 1 << 16;

} // namespace

// A file written as the run goes: opened (emptied) before it, as an
// OutputFile is, then written a piece at a time. The first failure is
// kept for the message, and nothing more is written after it.
class SimOutputs::File final : public sim::ByteSink {
public:
    bool open(const std::string &path, std::string &error) { return file_.open(path, error); }

    void write(std::string_view bytes) override
    {
        if (failed_)
            return;
        buf_.append(bytes);
        if (buf_.size() >= kPieceBytes)
            flush();
    }

    // What went wrong outside a write (no memory for the next piece).
    void fail(int error)
    {
        if (!failed_)
            failed_ = error;
    }

    // Everything out and the file closed; false with the message of the
    // first failure.
    bool close(std::string &error)
    {
        flush();
        if (int e = file_.close())
            fail(e);
        if (!failed_)
            return true;
        error = file_.message(failed_);
        return false;
    }

    // Removes the file, written or not, if it is a regular one that this
    // has emptied.
    void discard() { file_.discard(); }

private:
    void flush()
    {
        if (!failed_)
            if (int e = file_.put(buf_))
                fail(e);
        buf_.clear();
    }

    host_io::OutputFile file_;
    int failed_ = 0;
    std::string buf_;
};

// The dump, fed by the bus's edges and the UART's characters. A character
// goes in once its start bit has begun: a reset can take back only those
// still waiting in the FIFO.
class SimOutputs::VcdStream final : public sim::EdgeSink, public sim::UartWatcher {
public:
    VcdStream(SimOutputs &outputs, const sim::Board &board)
        : outputs_(outputs), board_(board), writer_(*outputs.vcd_)
    {
    }

    void edge(const sim::Edge &e) override
    {
        if (outputs_.halt_.requested)
            return;
        try {
            take_started();
            writer_.bus(e);
            check();
        } catch (...) {
            give_up();
        }
    }

    void queued(const sim::Uart &) override
    {
        if (outputs_.halt_.requested)
            return;
        try {
            take_started();
            writer_.advance(board_.clock.now());
            check();
        } catch (...) {
            give_up();
        }
    }

    // The run is over: every character, started or still to come, and the
    // dump's last time, which counts to the cap too.
    void finish()
    {
        const auto &sent = board_.uart.sent();
        writer_.set_bit_ns(board_.uart.bit_ns());
        for (; taken_ < sent.size(); ++taken_)
            writer_.tx(sent[taken_]);
        writer_.finish(board_.clock.now());
        check();
    }

    const sim::Span &first_transaction() const { return writer_.first_transaction(); }

private:
    void take_started()
    {
        const auto &sent = board_.uart.sent();
        writer_.set_bit_ns(board_.uart.bit_ns());
        for (sim::Ns now = board_.clock.now(); taken_ < sent.size() && sent[taken_].start <= now; ++taken_)
            writer_.tx(sent[taken_]);
    }

    void check()
    {
        if (writer_.size() > outputs_.caps_.vcd)
            outputs_.reach_cap("--vcd " + outputs_.vcd_file_ + ": the waveform reached its cap of " +
                               size_text(outputs_.caps_.vcd) + "; the run is stopped at " +
                               sim::us_text(board_.clock.now()) + " us");
    }

    // Out of memory inside the run: no exception may leave for the engine.
    void give_up()
    {
        outputs_.vcd_->fail(ENOMEM);
        outputs_.halt_.requested = true;
    }

    SimOutputs &outputs_;
    const sim::Board &board_;
    sim::VcdWriter writer_;
    std::size_t taken_ = 0; // characters given to the writer
};

// The bus log, a line for each call as it returns, and the report's
// transactions.
class SimOutputs::LogStream final : public sim::CallSink {
public:
    LogStream(SimOutputs &outputs, const sim::Board &board) : outputs_(outputs), board_(board) {}

    void call(const sim::CallRecord &record) override
    {
        if (outputs_.halt_.requested)
            return;
        try {
            if (outputs_.report_.is_open())
                outputs_.transactions_.call(record);
            if (!outputs_.bus_log_)
                return;
            std::string line = sim::log_line(record);
            bytes_ += line.size();
            if (bytes_ > outputs_.caps_.bus_log)
                return outputs_.reach_cap("--bus-log " + outputs_.bus_log_file_ + ": the log reached its cap of " +
                                          size_text(outputs_.caps_.bus_log) + "; the run is stopped at " +
                                          sim::us_text(board_.clock.now()) + " us");
            outputs_.bus_log_->write(line);
        } catch (...) {
            outputs_.out_of_memory_ = true;
            outputs_.halt_.requested = true;
        }
    }

private:
    SimOutputs &outputs_;
    const sim::Board &board_;
    std::uint64_t bytes_ = 0;
};

SimOutputs::SimOutputs(OutputCaps caps) : caps_(caps) {}

SimOutputs::~SimOutputs() = default;

bool SimOutputs::open(const SimOptions &options, std::string &error)
{
    options_ = &options;
    vcd_file_ = options.vcd_file;
    bus_log_file_ = options.bus_log_file;
    if (!vcd_file_.empty()) {
        gtkw_file_ = sim::gtkw_path_for(vcd_file_);
        vcd_ = std::make_unique<File>();
        if (!vcd_->open(vcd_file_, error)) {
            vcd_.reset();
            error = "--vcd " + error;
            return false;
        }
        if (!gtkw_.open(gtkw_file_, error) || !pvs_.open(sim::pvs_path_for(vcd_file_), error)) {
            vcd_->discard();
            gtkw_.discard();
            error = "--vcd " + error;
            return false;
        }
    }
    if (!bus_log_file_.empty()) {
        bus_log_ = std::make_unique<File>();
        if (!bus_log_->open(bus_log_file_, error)) {
            bus_log_.reset();
            discard();
            error = "--bus-log " + error;
            return false;
        }
    }
    for (auto [option, file, out] : {std::tuple{"--report ", &options.report_file, &report_},
                                     std::tuple{"--profile ", &options.profile_file, &profile_},
                                     std::tuple{"--coverage ", &options.coverage_file, &coverage_}})
        if (!file->empty() && !out->open(*file, error)) {
            discard();
            error = option + error;
            return false;
        }
    return true;
}

RunWatch::Taps SimOutputs::watch(const sim::Board &board)
{
    Taps taps;
    taps.halt = &halt_;
    if (vcd_) {
        vcd_stream_ = std::make_unique<VcdStream>(*this, board);
        taps.edges = vcd_stream_.get();
        taps.characters = vcd_stream_.get();
    }
    if (bus_log_ || report_.is_open()) {
        log_stream_ = std::make_unique<LogStream>(*this, board);
        taps.calls = log_stream_.get();
    }
    return taps;
}

void SimOutputs::reach_cap(const std::string &what)
{
    if (!cap_reached_)
        cap_reached_ = what;
    halt_.requested = true;
}

bool SimOutputs::write(const SimRun &run, std::ostream &out, std::string &error)
{
    const sim::Board &board = run.board();
    bool written = true;
    if (vcd_stream_ && !halt_.requested)
        vcd_stream_->finish();
    if (cap_reached_) {
        // What a file at its cap holds is incomplete, and so is the run:
        // no file stays. The trace stays, as after any stop.
        discard();
    } else {
        if (vcd_) {
            std::ostringstream g, p;
            sim::Span first = vcd_stream_ ? vcd_stream_->first_transaction() : sim::Span{};
            std::error_code ec;
            auto abs = [&](const std::string &p) { return std::filesystem::absolute(p, ec).string(); };
            sim::write_gtkw(g, abs(vcd_file_), abs(gtkw_file_), first, board.clock.now());
            sim::write_pvs(p, first, board.clock.now(), board.uart.bit_ps());
            written = vcd_->close(error) && gtkw_.write(g.str(), error) && pvs_.write(p.str(), error);
            if (!written)
                error = "--vcd " + error;
        }
        if (out_of_memory_ && bus_log_)
            bus_log_->fail(ENOMEM);
        if (written && bus_log_ && !bus_log_->close(error)) {
            written = false;
            error = "--bus-log " + error;
        }
        if (written && report_.is_open()) {
            if (out_of_memory_)
                written = false, error = report_.message(ENOMEM);
            else
                written = report_.write(report_json(run.stopped(), run.monitor(), board.bus.scl(), board.bus.sda(),
                                                    transactions_, board.uart.idle_at(), options_->elf.get()),
                                        error);
            if (!written)
                error = "--report " + error;
        }
        if (written && profile_.is_open() && run.image()) {
            std::ostringstream folded;
            run.image()->write_profile(folded);
            if (!profile_.write(folded.str(), error)) {
                written = false;
                error = "--profile " + error;
            }
        }
        if (written && coverage_.is_open() && run.image()) {
            std::ostringstream lcov;
            written = run.image()->write_coverage(lcov, error) && coverage_.write(lcov.str(), error);
            if (!written)
                error = "--coverage " + error;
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
    if (vcd_)
        vcd_->discard();
    gtkw_.discard();
    pvs_.discard();
    if (bus_log_)
        bus_log_->discard();
    profile_.discard();
    coverage_.discard();
    report_.discard();
}

namespace {

// A bit's time as --timing names it: 8.75, or 8.680265 where the rate is
// no whole number of ns a bit.
std::string bit_us(const sim::Uart &uart)
{
    std::string s = std::to_string(uart.bit_ps());
    while (s.size() < 7)
        s.insert(s.begin(), '0');
    s.insert(s.size() - 6, ".");
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s;
}

} // namespace

void write_timing(std::ostream &err, const SimRun &run, const SimOptions &options)
{
    // A line a write: standard error is unbuffered.
    auto line = [&err](const std::string &text) { err << text + "\n"; };
    const sim::Board &board = run.board();
    sim::Ns duration = board.uart.idle_at();
    std::size_t chars = board.uart.sent().size();
    sim::Ns wire = static_cast<sim::Ns>((chars * board.uart.char_ps() + 500) / 1000);
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.4f", wire ? static_cast<double>(duration) / wire : 0.0);
    line("timing: duration  " + sim::us_text(duration) + " us (reset to the stop bit of the last character)");
    line("timing: UART wire " + sim::us_text(wire) + " us (" + std::to_string(chars) + " characters x 10 x " + bit_us(board.uart) + " us)");
    line("timing: I2C busy  " + sim::us_text(run.i2c_busy()) + " us (inside the I2C bus operations)");
    line(std::string("timing: ratio     ") + ratio + " (duration / UART wire)");
    run.monitor().write_report(err);
    if (const ImageRun *image = run.image())
        image->write_timing(err, options.timing_top);
}

} // namespace sim_cli
