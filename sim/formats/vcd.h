// The run's wires as a Value Change Dump: SCL and SDA as the bus resolved
// them and TX as the UART drove it, one scope with three one-bit wires,
// levels written as 0 and 1 (a released line is a 1, not a z). Written as
// the run goes: what the dump holds back is the few changes a later one
// may still come before, and what the viewer files need of the run.
#ifndef HUMITRACE_SIM_FORMATS_VCD_H
#define HUMITRACE_SIM_FORMATS_VCD_H

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/models/uart.h"

namespace sim {

// 100 ns: a tenth of the I2C master's quarter bit, and coarse enough for
// a whole run to decode in a fraction of a second.
constexpr Ns kVcdTickNs = 100;
// The tick a virtual time falls on, to the nearest.
constexpr Ns vcd_tick_of(Ns t) { return (t + kVcdTickNs / 2) / kVcdTickNs; }

// Where a file written as the run goes puts its bytes, a piece at a time.
class ByteSink {
public:
    virtual void write(std::string_view bytes) = 0;

protected:
    ~ByteSink() = default;
};

// The first transaction on the wires: from its START (SDA falling while SCL
// is high) to the STOP that follows (SDA rising while SCL is high).
struct Span {
    Ns start = 0, stop = 0;
    bool found = false;
};

// The first transaction, found edge by edge.
class FirstTransaction {
public:
    void edge(const Edge &e);
    const Span &span() const { return span_; }

private:
    Span span_;
    bool scl_ = true, started_ = false;
};

// The dump, written as its changes come. Edges of one virtual instant, or
// of one tick, are a tick apart, so a burst of them runs ahead of the
// clock, and a TX change that comes later may belong before them: those
// are held, two bits each, until the clock shows that nothing can.
class VcdWriter {
public:
    // Writes the header at once.
    explicit VcdWriter(ByteSink &out);

    // An edge of the bus, in time order. Every character whose start bit
    // has begun by the edge's time is given first (tx()).
    void bus(const Edge &e);
    // A character whose start bit has begun, so that a reset can no longer
    // take it back, in the UART's order.
    void tx(const Uart::Char &c);
    // The serial line's bit, where it is not the emulated board's.
    void set_bit_ns(Ns bit_ns) { bit_ns_ = bit_ns; }
    // Virtual time is `now`, and every character begun by then is given:
    // writes what nothing that comes later can precede.
    void advance(Ns now);
    // The run ended at `end`, every character given: the rest, and the
    // dump's last time (at least the last edge's and the last stop bit's).
    void finish(Ns end);

    // Bytes of the dump so far, written or held (a held change counted with
    // a time line of its own: a few more than it takes where a TX change
    // and a bus change share a tick).
    std::uint64_t size() const { return written_ + held_; }
    const Span &first_transaction() const { return first_.span(); }

private:
    // The held bus changes: consecutive ticks from run_start_, each its
    // line and level in two bits.
    class Run {
    public:
        bool empty() const { return count_ == 0; }
        std::uint64_t size() const { return count_; }
        void push(unsigned bits);
        unsigned pop();

    private:
        std::deque<std::uint64_t> words_;
        unsigned head_ = 0; // entries taken from the front word
        std::uint64_t count_ = 0;
    };

    bool tx_head(Ns &tick, bool &level);
    void drain(bool all);
    void put(Ns tick, char id, bool level);
    void flush();

    ByteSink &out_;
    std::string buf_;
    std::uint64_t written_ = 0, held_ = 0;
    Ns at_ = 0;  // the tick of the last time line
    Ns now_ = 0; // the tick of the clock, as advance() last had it
    Ns bus_last_ = 0, run_start_ = 0;
    Run run_;
    std::deque<Uart::Char> chars_; // given, not yet all written
    int bit_ = 0;                  // the next of chars_.front()'s ten bits
    bool tx_level_ = true;
    Ns tx_last_ = 0;
    bool tx_seen_ = false;
    Ns tx_stop_ = 0; // the last character's stop bit ends
    Ns bit_ns_ = Uart::kBitNs;
    FirstTransaction first_;
};

// The dump of a run already over: `bus` as Bus::edges() recorded them,
// `tx` as Uart::sent(); it runs to `end` (at least to the last edge and
// the last stop bit). The same bytes as the run's VcdWriter.
void write_vcd(std::ostream &out, const std::vector<Edge> &bus, const std::vector<Uart::Char> &tx, Ns end);

// A GTKWave save file that opens `vcd_path` readable: a window of a set
// size on the run's first transaction (the dump ending at `end`), a marker
// on its START, and the traces in two groups, I2C (scl, sda) and UART (tx).
void write_gtkw(std::ostream &out, const std::string &vcd_path, const std::string &gtkw_path, const Span &first,
                Ns end);

// Where the save file goes: beside the dump, its extension replaced.
std::string gtkw_path_for(const std::string &vcd_path);

// A PulseView session set-up for the dump (`pulseview -I vcd -i FILE.vcd
// -s FILE.pvs`): the i2c decoder on scl and sda, the uart decoder on tx at
// the UART's baud rate showing characters, and a scale that shows the
// run's first transaction.
void write_pvs(std::ostream &out, const Span &first, Ns end, std::uint64_t bit_ps = Uart::kBitNs * 1000);

// Where the session goes: beside the dump, its extension replaced.
std::string pvs_path_for(const std::string &vcd_path);

} // namespace sim

#endif
