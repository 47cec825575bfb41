// An image's run on the core model behind the command line's ImageRunner:
// the machine, the debugger, the SCL rate, the profile and the coverage,
// and what --timing shows of them.
#include "tools/sim/image_engine.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <sstream>

#include "emu/boards/board_map.h"
#include "emu/core/machine.h"
#include "emu/gdb/server.h"
#include "emu/image/elf_image.h"
#include "emu/insight/coverage.h"
#include "emu/insight/profile.h"
#include "sim/probes/scl_rate.h"
#include "tools/common/host_io.h"

namespace sim_cli {

namespace {

class EngineRun final : public ImageRun {
public:
    EngineRun(sim::Board &board, const emu::ElfImage &elf, const std::string &file, const ImageSettings &settings,
              sim::CallSink *calls, const sim::Halt *halt, emu::EnginePool *engines, const emu::BoardSpec *spec)
        : board_(board), elf_(elf), file_(file), settings_(settings), spec_(spec)
    {
        o_.board = spec;
        o_.wait_states = settings.wait_states;
        o_.resets = settings.resets;
        if (settings.limit)
            o_.limit = *settings.limit;
        if (settings.ram_pattern)
            o_.ram_pattern = *settings.ram_pattern;
        o_.exact = settings.exact;
        o_.shortcuts = settings.shortcuts;
        o_.log_calls = settings.log_calls;
        o_.call_sink = calls;
        o_.halt = halt;
        o_.engines = engines;
        // The SCL rate's party attaches to the bus here, after those set
        // up before this run, before the master (the machine's).
        if (settings.timing)
            scl_rate_.emplace(board.bus);
    }

    bool listen(std::ostream &err, std::string &error) override
    {
        if (!settings_.gdb_port)
            return true;
        gdb_.emplace(err);
        gdb_->follow(settings_.transactions);
        if (!gdb_->listen(*settings_.gdb_port, error))
            return false;
        o_.debugger = &*gdb_;
        return true;
    }

    std::optional<std::string> run() override
    {
        if (settings_.profile)
            o_.profile = &profile_.emplace();
        if (settings_.coverage)
            o_.coverage = &coverage_.emplace();
        try {
            machine_.emplace(board_, elf_, o_);
            result_ = machine_->run();
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }

    bool killed() const override { return gdb_ && gdb_->killed(); }
    void exited(int status) override
    {
        if (gdb_)
            gdb_->exited(status);
    }

    const std::vector<sim::CallRecord> &calls() const override { return machine_->calls(); }
    sim::Ns i2c_busy() const override { return result_.i2c_busy; }
    std::optional<std::string> stopped() const override
    {
        if (machine_ && result_.outcome != emu::Outcome::idle)
            return file_ + ": " + result_.message;
        return std::nullopt;
    }

    void write_profile(std::ostream &out) const override
    {
        if (profile_)
            profile_->write_folded(out);
    }
    bool write_coverage(std::ostream &out, std::string &error) const override
    {
        return !coverage_ || emu::write_lcov(out, *coverage_, file_, elf_, HUMITRACE_SOURCE_DIR, error);
    }
    void write_timing(std::ostream &err, unsigned top) const override;

private:
    sim::Board &board_;
    const emu::ElfImage &elf_;
    const std::string &file_;
    ImageSettings settings_;
    const emu::BoardSpec *spec_;
    emu::Options o_;
    // The debugger outlives the machine that holds it.
    std::optional<emu::GdbServer> gdb_;
    std::optional<emu::SclRate> scl_rate_;
    std::optional<emu::Profile> profile_;
    std::optional<emu::Coverage> coverage_;
    std::optional<emu::Machine> machine_;
    emu::Result result_;
};

void EngineRun::write_timing(std::ostream &err, unsigned top_count) const
{
    // A line a write: standard error is unbuffered.
    auto line = [&err](const std::string &text) { err << text + "\n"; };
    const emu::Result &r = result_;
    auto of = [](const std::optional<std::uint32_t> &v, const std::optional<std::uint32_t> &size) {
        return v ? std::to_string(*v) + " of " + std::to_string(*size) + " bytes high-water"
                 : std::string("unknown (the image has no symbols for it)");
    };
    line("timing: image     " + std::to_string(r.instructions) + " instructions, " + std::to_string(r.cycles) +
         " cycles at " + std::to_string(spec_->cpu_hz / 1000000) + " MHz, " +
         (spec_->wait_states ? std::to_string(settings_.wait_states) + " flash wait states, "
                             : std::string("no flash wait states (the board has none), ")) +
         std::to_string(r.starts) + (r.starts == 1 ? " start" : " starts") + " from reset");
    line("timing: stack     " + of(r.stack_high_water, r.stack_size));
    line("timing: heap      " + of(r.heap_high_water, r.heap_size));
    if (scl_rate_ && scl_rate_->bytes) {
        char rate[96];
        std::snprintf(rate, sizeof rate, "%.2f to %.2f kHz", scl_rate_->slowest, scl_rate_->fastest);
        line(std::string("timing: SCL       ") + rate + " averaged over each byte (" +
             std::to_string(scl_rate_->bytes) +
             " bytes; a read's last, whose acknowledge the next call clocks, left out)");
    }
    if (profile_ && top_count) {
        std::vector<emu::Profile::Function> top = profile_->top(top_count);
        std::string label = "top " + std::to_string(top.size());
        label.resize(std::max<std::size_t>(label.size() + 1, 10), ' ');
        line("timing: " + label +
             "functions by exclusive cycles (their own instructions and their waits), share of " +
             std::to_string(r.cycles));
        for (std::size_t i = 0; i < top.size(); ++i) {
            const emu::Profile::Function &f = top[i];
            char figures[96];
            std::snprintf(figures, sizeof figures, "%2zu  %6.2f %% %9llu cycles, %5.1f %% waiting  ", i + 1,
                          r.cycles ? 100.0 * static_cast<double>(f.cycles) / static_cast<double>(r.cycles) : 0.0,
                          static_cast<unsigned long long>(f.cycles),
                          f.cycles ? 100.0 * static_cast<double>(f.waiting) / static_cast<double>(f.cycles) : 0.0);
            line("timing: " + std::string(figures) + host_io::one_line(f.name));
        }
    }
}

class EngineImage final : public LoadedImage {
public:
    EngineImage(std::string file, emu::ElfImage elf, emu::EnginePool *engines, const emu::BoardSpec *board)
        : file_(std::move(file)), elf_(std::move(elf)), engines_(engines), board_(board)
    {
    }

    bool has_symbols() const override { return !elf_.symbols.empty(); }
    bool has_line_table(std::string &error) const override { return emu::has_line_table(file_, error); }
    std::string board() const override { return board_->name; }
    bool has_wait_states() const override { return board_->wait_states; }
    std::unique_ptr<ImageRun> start(sim::Board &board, const ImageSettings &settings, sim::CallSink *calls,
                                    const sim::Halt *halt) const override
    {
        return std::make_unique<EngineRun>(board, elf_, file_, settings, calls, halt, engines_, board_);
    }

private:
    std::string file_;
    emu::ElfImage elf_;
    emu::EnginePool *engines_;
    const emu::BoardSpec *board_;
};

} // namespace

std::shared_ptr<const LoadedImage> EngineRunner::load(const std::string &file, const std::string &board,
                                                      std::string &error) const
{
    // Read against the largest map first, for the board the image names;
    // then again against that board's, so that a segment past its flash is
    // refused as the board has it.
    auto elf = emu::load_elf(file, error, emu::kFlashSpan);
    if (!elf)
        return nullptr;
    std::string why;
    std::optional<std::string> named = emu::board_name(*elf, why);
    if (!named && !why.empty()) {
        error = file + ": " + why;
        return nullptr;
    }
    const emu::BoardSpec *spec = &emu::emulated_board();
    if (named && !(spec = emu::find_board(*named))) {
        error = file + ": names board \"" + host_io::one_line(*named) + "\" (its symbol humitrace_board), which is "
                "none of those known: " + emu::board_names();
        return nullptr;
    }
    if (!board.empty()) {
        const emu::BoardSpec *asked = emu::find_board(board);
        if (!asked) {
            error = file + ": --board " + host_io::one_line(board) + ": no such board; known: " + emu::board_names();
            return nullptr;
        }
        if (named && asked != spec) {
            error = file + ": --board " + board + " contradicts the image, which is for board " + *named +
                    " (its symbol humitrace_board)";
            return nullptr;
        }
        spec = asked;
    }
    if (spec->flash_size != emu::kFlashSpan && !(elf = emu::load_elf(file, error, spec->flash_size)))
        return nullptr;
    return std::make_shared<EngineImage>(file, std::move(*elf), engines_, spec);
}

sim::Ns EngineRunner::default_limit() const { return emu::kRunLimitNs; }

} // namespace sim_cli
