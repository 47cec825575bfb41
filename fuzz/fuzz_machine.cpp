// Any Thumb code on the Cortex-M0 model, over the board humitrace-sim
// runs it on: the bytes become an ELF executable (vector table, code in
// flash, maybe code in RAM, maybe symbols), a header chooses what
// --vcd, --timing and --bus-log would attach, the resets, the wait states
// and a run limit of at most 2 ms. Every run must end by itself in idle, a
// named fault or the limit (or at an output's cap), within its virtual
// time, and what the models keep must stay within their bounds. Where the
// header asks, the run is made again with poll loops and SysTick waits
// counted the other way, and must end alike.
//
// The input: kHeader bytes (see Header), then the code. In raw mode the
// code is the flash image itself, from address 0 (its own vector table).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emu/core/machine.h"
#include "emu/cpu/cycles.h"
#include "emu/devices/scs.h"
#include "emu/devices/two_wire.h"
#include "emu/devices/uart0.h"
#include "emu/image/elf_image.h"
#include "fuzz/check.h"
#include "fuzz/machine_image.h"
#include "platform/calls/call_log.h"
#include "sim/faults/faults.h"
#include "sim/formats/vcd.h"
#include "sim/models/board.h"
#include "sim/models/halt.h"
#include "sim/probes/monitor.h"
#include "sim/probes/scl_rate.h"

namespace {

// humitrace-sim's caps, and small ones that a short run reaches.
constexpr std::uint64_t kRealCap = std::uint64_t{256} << 20;
constexpr std::uint64_t kSmallVcdCap = 4096, kSmallLogCap = 1024;

using namespace fuzz_image;

// What --vcd and --bus-log do with the run as it goes, as humitrace-sim's
// outputs do, into no file: the dump counts its bytes, and either asks
// for the end of the run past its cap.
class Counter final : public sim::ByteSink {
public:
    void write(std::string_view bytes) override { bytes_ += bytes.size(); }
    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t bytes_ = 0;
};

class Outputs final : public sim::EdgeSink, public sim::UartWatcher, public sim::CallSink {
public:
    Outputs(const sim::Board &board, std::uint64_t vcd_cap, std::uint64_t log_cap)
        : board_(board), writer_(sink_), vcd_cap_(vcd_cap), log_cap_(log_cap)
    {
    }

    void edge(const sim::Edge &e) override
    {
        if (halt.requested)
            return;
        take_started();
        writer_.bus(e);
        check_vcd();
    }

    void queued(const sim::Uart &) override
    {
        if (halt.requested)
            return;
        take_started();
        writer_.advance(board_.clock.now());
        check_vcd();
    }

    void call(const sim::CallRecord &record) override
    {
        ++calls;
        if (halt.requested)
            return;
        log_bytes += sim::log_line(record).size();
        if (log_bytes > log_cap_)
            halt.requested = true;
    }

    void finish()
    {
        const auto &sent = board_.uart.sent();
        for (; taken_ < sent.size(); ++taken_)
            writer_.tx(sent[taken_]);
        writer_.finish(board_.clock.now());
    }

    std::uint64_t vcd_size() const { return writer_.size(); }
    std::uint64_t vcd_written() const { return sink_.bytes(); }

    sim::Halt halt;
    std::uint64_t log_bytes = 0, calls = 0;

private:
    void take_started()
    {
        const auto &sent = board_.uart.sent();
        for (sim::Ns now = board_.clock.now(); taken_ < sent.size() && sent[taken_].start <= now; ++taken_)
            writer_.tx(sent[taken_]);
    }
    void check_vcd()
    {
        if (writer_.size() > vcd_cap_)
            halt.requested = true;
    }

    const sim::Board &board_;
    Counter sink_;
    sim::VcdWriter writer_;
    std::uint64_t vcd_cap_, log_cap_;
    std::size_t taken_ = 0;
};

const char *outcome_name(emu::Outcome o)
{
    switch (o) {
    case emu::Outcome::idle: return "idle";
    case emu::Outcome::fault: return "fault";
    case emu::Outcome::limit: return "limit";
    case emu::Outcome::halted: return "halted";
    }
    return "?";
}

// What one event may add past a cap before the run is asked to stop: a
// time line and a change, or a log line.
constexpr std::uint64_t kOneEvent = 256;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Input input = read_input(data, size);
    const Header &h = input.header;
    const emu::ElfImage &image = input.image;

    sim::Board board;
    const std::uint64_t vcd_cap = h.small_caps ? kSmallVcdCap : kRealCap;
    const std::uint64_t log_cap = h.small_caps ? kSmallLogCap : kRealCap;
    Outputs outputs(board, vcd_cap, log_cap);
    if (h.vcd) {
        board.bus.stream(&outputs);
        board.uart.watch(&outputs);
    }
    // The parties in humitrace-sim's order: injector, monitor, SCL rate,
    // then the master.
    const auto injector = fault_party(board, h);
    std::optional<sim::Monitor> monitor;
    std::optional<emu::SclRate> rate;
    if (h.timing) {
        monitor.emplace(board.bus);
        rate.emplace(board.bus);
    }

    emu::Options o;
    o.wait_states = h.wait_states;
    o.resets = h.resets;
    o.limit = h.limit;
    o.log_calls = h.log_calls;
    o.call_sink = h.bus_log ? &outputs : nullptr;
    o.halt = &outputs.halt;
    o.skip_polls = !h.no_skip;
    o.ram_pattern = h.ram_pattern;

    emu::Result r;
    std::vector<sim::CallRecord> kept;
    std::size_t timed = 0;
    try {
        emu::Machine machine(board, image, o);
        r = machine.run();
        kept = machine.calls();
        timed = machine.timed_calls().size();
    } catch (const std::exception &e) {
        check(false, "the machine sets up on any image the loader takes", e.what());
    }

    const std::string what = std::string(outcome_name(r.outcome)) + ": " + r.message;
    // For a look at what an input does (a seed, a reproducer).
    if (std::getenv("FUZZ_MACHINE_VERBOSE"))
        std::fprintf(stderr, "%s; %llu instructions, end %s us, %d starts, %zu characters, %llu calls\n",
                     what.c_str(), static_cast<unsigned long long>(r.instructions), sim::us_text(r.end).c_str(),
                     r.starts, board.uart.sent().size(), static_cast<unsigned long long>(outputs.calls));
    switch (r.outcome) {
    case emu::Outcome::idle: break;
    case emu::Outcome::fault: check(!r.message.empty(), "a fault is named", what); break;
    case emu::Outcome::limit: check(!r.message.empty(), "the limit is named", what); break;
    case emu::Outcome::halted:
        check(outputs.halt.requested, "only an output at its cap halts the run", what);
        check(!r.message.empty(), "a halt is named", what);
        break;
    default: check(false, "the run ends in idle, a fault, the limit or a halt", what);
    }
    if (outputs.halt.requested)
        check(r.outcome == emu::Outcome::halted || r.outcome == emu::Outcome::fault,
              "an output at its cap ends the run", what);

    // Within its virtual time: the limit counts from the last reset the
    // run reached; a UART write may wait for room in the FIFO.
    const sim::Ns last_reset = h.resets.empty() ? 0 : *std::max_element(h.resets.begin(), h.resets.end());
    const sim::Ns bound = last_reset + h.limit + sim::Uart::kFifoDepth * sim::Uart::kCharNs;
    check(r.end <= bound, "the run ends within its limit",
          what + "\nended at " + sim::us_text(r.end) + " us, bound " + sim::us_text(bound) + " us");
    check(r.starts >= 1 && static_cast<std::size_t>(r.starts) <= h.resets.size() + 1,
          "one start from power-on and one for each reset reached", what);
    // One begun may end the run (a fault) before it is charged.
    check(r.instructions <= r.cycles + 1, "every instruction takes a cycle", what);
    check(r.cycles <= emu::cycles_at(r.end) + 64, "no more cycles than the virtual time holds",
          what + "\n" + std::to_string(r.cycles) + " cycles in " + sim::us_text(r.end) + " us");

    // What the models keep.
    check(board.bus.edges().empty(), "the bus keeps no edges unless asked to record");
    check(timed == 0, "no calls are timed unless asked");
    if (h.log_calls)
        check(kept.size() <= r.instructions, "a kept call took an instruction at least");
    else
        check(kept.empty(), "no calls are kept unless asked");
    if (!h.bus_log)
        check(outputs.calls == 0, "no calls go to a log that is not there");
    check(outputs.log_bytes <= log_cap + kOneEvent, "the bus log stops at its cap",
          std::to_string(outputs.log_bytes) + " bytes");
    check(board.uart.sent().size() <= r.end / sim::Uart::kCharNs + sim::Uart::kFifoDepth + 1,
          "the UART keeps only what its line had time to send",
          std::to_string(board.uart.sent().size()) + " characters in " + sim::us_text(r.end) + " us");
    if (h.vcd) {
        check(outputs.vcd_size() <= vcd_cap + kOneEvent, "the waveform stops at its cap",
              std::to_string(outputs.vcd_size()) + " bytes");
        if (!outputs.halt.requested) {
            outputs.finish();
            check(outputs.vcd_written() == outputs.vcd_size(), "a finished waveform holds nothing back",
                  std::to_string(outputs.vcd_written()) + " of " + std::to_string(outputs.vcd_size()) + " bytes");
        }
    }
    // Poll loops and waits on SysTick counted at once change nothing a run
    // shows: the run with the other choice (and no output to stop it)
    // ends alike.
    if (h.compare && !outputs.halt.requested) {
        sim::Board other;
        const auto other_injector = fault_party(other, h);
        emu::Options p = o;
        p.call_sink = nullptr;
        p.halt = nullptr;
        p.skip_polls = !o.skip_polls;
        emu::Result q;
        try {
            q = emu::Machine(other, image, p).run();
        } catch (const std::exception &e) {
            check(false, "the machine sets up on any image the loader takes", e.what());
        }
        bool same = q.outcome == r.outcome && q.message == r.message && q.instructions == r.instructions &&
                    q.cycles == r.cycles && q.end == r.end && q.starts == r.starts &&
                    other.uart.sent().size() == board.uart.sent().size();
        for (std::size_t i = 0; same && i < board.uart.sent().size(); ++i)
            same = other.uart.sent()[i].byte == board.uart.sent()[i].byte &&
                   other.uart.sent()[i].start == board.uart.sent()[i].start;
        check(same, "counting poll laps at once changes nothing a run shows",
              what + "\nthe other way: " + outcome_name(q.outcome) + ": " + q.message + "; " +
                  std::to_string(r.instructions) + " against " + std::to_string(q.instructions) +
                  " instructions, " + std::to_string(r.cycles) + " against " + std::to_string(q.cycles) + " cycles");
    }
    if (monitor) {
        check(monitor->violations().size() <= 4 * sim::Monitor::kKept, "the monitor keeps each party's first few",
              std::to_string(monitor->violations().size()) + " violations kept");
        check(monitor->violations().size() <= monitor->violation_count(), "the monitor counts what it keeps");
        std::ostringstream report;
        monitor->write_report(report);
        const std::string text = report.str();
        const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        check(lines <= 64 + sim::Monitor::kKept, "the --timing report stays short",
              std::to_string(lines) + " lines");
    }
    return 0;
}
