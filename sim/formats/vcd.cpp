// The run's wires as a Value Change Dump (vcd.h), written as the run goes
// or at once from a run already over. The viewer files beside it are
// viewer_files.cpp's.
#include "sim/formats/vcd.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace sim {

namespace {

constexpr char kScl = '!', kSda = '"', kTx = '#';

// The dump goes out in pieces of about this size.
constexpr std::size_t kFlushBytes = 1 << 16;

constexpr std::string_view kHeader = "$version humitrace-sim $end\n"
                                     "$comment the firmware run's I2C lines and UART transmit line $end\n"
                                     "$timescale 100 ns $end\n"
                                     "$scope module humitrace $end\n"
                                     "$var wire 1 ! scl $end\n"
                                     "$var wire 1 \" sda $end\n"
                                     "$var wire 1 # tx $end\n"
                                     "$upscope $end\n"
                                     "$enddefinitions $end\n"
                                     "#0\n"
                                     "$dumpvars\n1!\n1\"\n1#\n$end\n";

unsigned digits(Ns v)
{
    unsigned n = 1;
    for (; v >= 10; v /= 10)
        ++n;
    return n;
}

// A held change with a time line of its own: "#TICK\n" and "1!\n".
std::uint64_t held_bytes(Ns tick) { return 2 + digits(tick) + 3; }

// A character's changes: the line is high before its start bit (the
// stop bit before it left it so), and TX changes lie 87 ticks apart, so
// none is pushed to a later tick.
std::uint64_t char_bytes(const Uart::Char &c, Ns bit_ns)
{
    std::uint64_t bytes = 0;
    bool level = true;
    for (int bit = 0; bit < 10; ++bit) {
        bool l = bit == 0 ? false : bit == 9 ? true : ((c.byte >> (bit - 1)) & 1) != 0;
        if (l != level)
            bytes += held_bytes(vcd_tick_of(c.start + static_cast<Ns>(bit) * bit_ns));
        level = l;
    }
    return bytes;
}

class StreamSink final : public ByteSink {
public:
    explicit StreamSink(std::ostream &out) : out_(out) {}
    void write(std::string_view bytes) override { out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); }

private:
    std::ostream &out_;
};

} // namespace

void FirstTransaction::edge(const Edge &e)
{
    if (span_.found)
        return;
    if (e.line == Line::scl) {
        scl_ = e.level;
        return;
    }
    if (scl_ && !e.level && !started_) {
        started_ = true;
        span_.start = e.time;
    } else if (scl_ && e.level && started_) {
        span_.stop = e.time;
        span_.found = true;
    }
}

void VcdWriter::Run::push(unsigned bits)
{
    std::uint64_t tail = head_ + count_;
    if (tail / 32 == words_.size())
        words_.push_back(0);
    words_[tail / 32] |= std::uint64_t{bits & 3} << (2 * (tail % 32));
    ++count_;
}

unsigned VcdWriter::Run::pop()
{
    unsigned bits = static_cast<unsigned>(words_.front() >> (2 * head_)) & 3;
    --count_;
    if (++head_ == 32 || !count_) {
        words_.pop_front();
        head_ = 0;
    }
    return bits;
}

VcdWriter::VcdWriter(ByteSink &out) : out_(out)
{
    buf_ = kHeader;
    written_ = buf_.size();
}

void VcdWriter::bus(const Edge &e)
{
    advance(e.time);
    first_.edge(e);
    // The two I2C lines change in an order that matters (SDA against SCL
    // makes START and STOP); edges of one virtual instant, or of one tick,
    // keep that order a tick apart. Tick 0 holds the idle levels.
    Ns t = std::max(vcd_tick_of(e.time), bus_last_ + 1);
    // Held ones lie ahead of the clock, so the next is the tick after them,
    // as long as the edges come in time order.
    if (!run_.empty() && t != run_start_ + run_.size())
        drain(true);
    if (run_.empty())
        run_start_ = t;
    bus_last_ = t;
    run_.push((e.line == Line::sda ? 2u : 0u) | (e.level ? 1u : 0u));
    held_ += held_bytes(t);
    drain(false);
}

void VcdWriter::tx(const Uart::Char &c)
{
    chars_.push_back(c);
    held_ += char_bytes(c, bit_ns_);
    tx_seen_ = true;
    tx_stop_ = c.start + 10 * bit_ns_;
}

void VcdWriter::advance(Ns now)
{
    now_ = std::max(now_, vcd_tick_of(now));
    drain(false);
}

// TX: start bit, eight data bits LSB first, stop bit; only the level
// changes are written.
bool VcdWriter::tx_head(Ns &tick, bool &level)
{
    while (!chars_.empty()) {
        const Uart::Char &c = chars_.front();
        for (; bit_ < 10; ++bit_) {
            bool l = bit_ == 0 ? false : bit_ == 9 ? true : ((c.byte >> (bit_ - 1)) & 1) != 0;
            if (l == tx_level_)
                continue;
            tick = std::max(vcd_tick_of(c.start + static_cast<Ns>(bit_) * bit_ns_), tx_last_ + 1);
            level = l;
            return true;
        }
        held_ -= char_bytes(c, bit_ns_);
        chars_.pop_front();
        bit_ = 0;
    }
    return false;
}

// The changes in tick order, a bus change before a TX change of its tick,
// as far as nothing that comes later can go before them: a later TX
// change comes at the clock's tick or after, and a later bus change after
// both the clock's tick and the last bus change.
void VcdWriter::drain(bool all)
{
    for (;;) {
        Ns tick = 0;
        bool level = false;
        bool tx = tx_head(tick, level);
        if (!run_.empty() && (!tx || run_start_ <= tick)) {
            if (!all && run_start_ > now_)
                break;
            unsigned bits = run_.pop();
            held_ -= held_bytes(run_start_);
            put(run_start_, bits & 2 ? kSda : kScl, bits & 1);
            ++run_start_;
        } else if (tx) {
            if (!all && tick >= std::max(now_, bus_last_ + 1))
                break;
            put(tick, kTx, level);
            tx_level_ = level;
            tx_last_ = tick;
            ++bit_;
        } else {
            break;
        }
        if (buf_.size() >= kFlushBytes)
            flush();
    }
}

void VcdWriter::put(Ns tick, char id, bool level)
{
    std::size_t before = buf_.size();
    if (tick != at_) {
        at_ = tick;
        char text[24];
        auto end = std::to_chars(text, text + sizeof text, tick).ptr;
        buf_ += '#';
        buf_.append(text, end);
        buf_ += '\n';
    }
    buf_ += level ? '1' : '0';
    buf_ += id;
    buf_ += '\n';
    written_ += buf_.size() - before;
}

void VcdWriter::flush()
{
    out_.write(buf_);
    buf_.clear();
}

void VcdWriter::finish(Ns end)
{
    drain(true);
    Ns stop = tx_seen_ ? tx_stop_ : 0;
    Ns final_tick = std::max({vcd_tick_of(end), vcd_tick_of(stop) + 1, at_ + 1});
    std::size_t before = buf_.size();
    buf_ += '#' + std::to_string(final_tick) + '\n';
    written_ += buf_.size() - before;
    flush();
}

void write_vcd(std::ostream &out, const std::vector<Edge> &bus, const std::vector<Uart::Char> &tx, Ns end)
{
    StreamSink sink(out);
    VcdWriter vcd(sink);
    std::size_t next = 0;
    for (const Edge &e : bus) {
        for (; next < tx.size() && tx[next].start <= e.time; ++next)
            vcd.tx(tx[next]);
        vcd.bus(e);
    }
    for (; next < tx.size(); ++next)
        vcd.tx(tx[next]);
    vcd.finish(end);
}

} // namespace sim
