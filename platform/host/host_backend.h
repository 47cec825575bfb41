// The host backend of the component API: the firmware's calls drive the
// simulated board. One Session is one reset: it binds the C API to its
// board for the length of run(). It keeps the board's component states, so
// that calls out of order go natively as they go on the image: the UART
// and the I2C block start unconfigured.
#ifndef HUMITRACE_HOST_BACKEND_H
#define HUMITRACE_HOST_BACKEND_H

#include <cstdint>
#include <string>
#include <vector>

#include "component.h"
#include "platform/calls/call_log.h"
#include "platform/common/i2c_master.h"
#include "sim/models/board.h"
#include "sim/models/halt.h"

namespace host {

// The master's port on the simulated board: its own handle on the bus,
// and virtual time in ns as the tick counter.
struct SimPort {
    static constexpr uint32 kTicksPerUs = 1000;

    sim::Board *board;
    int handle;

    void scl(bool release) { board->bus.drive(handle, sim::Line::scl, !release); }
    void sda(bool release) { board->bus.drive(handle, sim::Line::sda, !release); }
    bool scl_high() const { return board->bus.scl(); }
    bool sda_high() const { return board->bus.sda(); }
    uint32 now() const { return static_cast<uint32>(board->clock.now()); }
    void wait_until(uint32 t)
    {
        auto ahead = static_cast<int32_t>(t - now());
        if (ahead > 0)
            board->clock.advance(static_cast<sim::Ns>(ahead));
    }
};

using Master = I2cMaster<SimPort>;

// The calls' vocabulary is the bus log's, shared with the image run.
using sim::Call;
using sim::CallRecord;

class Session {
public:
    explicit Session(sim::Board &board, bool log_calls = false);

    // The firmware's entry point, as the board's main() calls it.
    using Entry = int (*)(void);
    // One firmware run from reset: `entry` called with this session as the
    // C API's target; returns what it returns.
    int run(Entry entry);

    sim::Board &board() { return board_; }
    Master &master() { return master_; }
    // The calls kept (log_calls).
    const std::vector<CallRecord> &calls() const { return calls_; }
    // Each call handed on as it returns, kept or not (null: none): a bus
    // log written as the run goes.
    void stream_calls(sim::CallSink *sink) { sink_ = sink; }
    // Once `halt` is requested (an output at its cap), every call returns
    // at once and changes nothing, as after a fault (null: never).
    void halt_on(const sim::Halt *halt) { halt_ = halt; }
    bool halted() const { return halt_ && halt_->requested; }

    // Virtual time spent inside the I2C bus operations, call to return.
    sim::Ns i2c_busy() const { return i2c_busy_; }

    // Processor and interrupt state as the firmware left it.
    int interrupt_enables() const { return interrupt_enables_; }
    bool i2c_irq_enabled() const { return i2c_irq_enabled_; }

    // Why the run stopped where the board would have faulted (a character
    // sent with the UART's transmitter off), or empty. From there on every
    // call returns at once and changes nothing, not even the bus log, as
    // the core model stops the image.
    const std::string &fault() const { return fault_; }
    bool stopped() const { return !fault_.empty(); }

    // Makes this session the target of the C API (run() does it itself);
    // for tests that call the component operations directly.
    void bind();
    static Session *current();

    // Used by the C API.
    void log(Call call, std::uint32_t a0, std::uint32_t a1, std::uint32_t result,
             sim::Ns began, const char8 *text = nullptr);
    bool logging() const { return log_calls_ || sink_; }
    void uart_init();
    void uart_start();
    // False when the board would fault on it: the run stops, nothing sent.
    bool uart_put(const char8 *s);
    void i2c_init();
    void i2c_start();
    void set_i2c_irq(bool on) { i2c_irq_enabled_ = on; }
    void note_interrupt_enable() { ++interrupt_enables_; }

private:
    sim::Board &board_;
    SimPort port_;
    Master master_;
    bool log_calls_;
    std::vector<CallRecord> calls_;
    sim::CallSink *sink_ = nullptr;
    const sim::Halt *halt_ = nullptr;
    sim::Ns i2c_busy_ = 0;
    int interrupt_enables_ = 0;
    bool i2c_irq_enabled_ = false;
    // The UART block's registers as they matter here: the divisor set and
    // the transmitter on. UART_Start's first call configures again.
    bool uart_configured_ = false;
    bool uart_enabled_ = false;
    bool uart_started_ = false;
    bool i2c_started_ = false;
    std::string fault_;
};

} // namespace host

#endif
