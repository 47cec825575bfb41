#include "vcd.h"

#include <algorithm>
#include <cctype>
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

Ns tick_of(Ns t) { return (t + kVcdTickNs / 2) / kVcdTickNs; }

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
std::uint64_t char_bytes(const Uart::Char &c)
{
    std::uint64_t bytes = 0;
    bool level = true;
    for (int bit = 0; bit < 10; ++bit) {
        bool l = bit == 0 ? false : bit == 9 ? true : ((c.byte >> (bit - 1)) & 1) != 0;
        if (l != level)
            bytes += held_bytes(tick_of(c.start + static_cast<Ns>(bit) * Uart::kBitNs));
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
    Ns t = std::max(tick_of(e.time), bus_last_ + 1);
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
    held_ += char_bytes(c);
    tx_seen_ = true;
    tx_stop_ = c.start + Uart::kCharNs;
}

void VcdWriter::advance(Ns now)
{
    now_ = std::max(now_, tick_of(now));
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
            tick = std::max(tick_of(c.start + static_cast<Ns>(bit_) * Uart::kBitNs), tx_last_ + 1);
            level = l;
            return true;
        }
        held_ -= char_bytes(c);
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
    Ns final_tick = std::max({tick_of(end), tick_of(stop) + 1, at_ + 1});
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

namespace {

// The window GTKWave opens, and the width of its waveform pane in it.
constexpr int kWindowWidth = 1400, kWindowHeight = 400, kWavePixels = 1180;

} // namespace

void write_gtkw(std::ostream &out, const std::string &vcd_path, const std::string &gtkw_path, const Span &span,
                Ns end)
{
    // GTKWave counts in nanoseconds here (the dump's 100 ns ticks times 100).
    // The view: the first transaction with a tenth of its length before it,
    // the marker on its START; the whole run if the bus never had one.
    Ns from = 0, width = std::max<Ns>(end, kVcdTickNs), marker = -1;
    if (span.found) {
        Ns length = std::max<Ns>(span.stop - span.start, kVcdTickNs);
        marker = tick_of(span.start) * kVcdTickNs;
        from = std::max<Ns>(0, marker - length / 10);
        width = length * 12 / 10;
    }
    // The zoom is a power of two. GTKWave 3.3 draws 2^-zoom / 200 ns per
    // pixel of this dump (measured on its rendering, 100 ns timescale).
    double zoom = -std::log2(200.0 * static_cast<double>(width) / kWavePixels);
    char zoom_text[32];
    std::snprintf(zoom_text, sizeof zoom_text, "%.6f", zoom);

    out << "[*] GTKWave save file for a humitrace-sim waveform: the first I2C transaction,\n"
        << "[*] the marker on its START (zoom out with the - button or Ctrl+scroll)\n"
        << "[dumpfile] \"" << vcd_path << "\"\n"
        << "[savefile] \"" << gtkw_path << "\"\n"
        << "[timestart] " << from << "\n"
        << "[size] " << kWindowWidth << " " << kWindowHeight << "\n"
        << "[pos] -1 -1\n"
        << "*" << zoom_text << " " << marker;
    for (int i = 0; i < 26; ++i)
        out << " -1"; // the named markers A to Z: none
    out << "\n"
        << "[treeopen] humitrace.\n"
        << "[sst_width] 1\n"
        << "[signals_width] 150\n"
        << "[sst_expanded] 0\n"
        << "[sst_vpaned_height] 120\n"
        // A group opens with a blank trace flagged 0x800000 and closes with
        // one flagged 0x1000000; @28 shows a one-bit wire as a waveform.
        << "@800200\n-I2C\n@28\nhumitrace.scl\nhumitrace.sda\n@1000200\n-I2C\n"
        << "@800200\n-UART\n@28\nhumitrace.tx\n@1000200\n-UART\n"
        << "[pattern_trace] 1\n"
        << "[pattern_trace] 0\n";
}

namespace {

// A value as QSettings keeps a byte array in its INI files, the bytes
// escaped so that no escape runs into the next character.
std::string ini_bytes(const std::string &bytes)
{
    std::string text = "@ByteArray(";
    for (unsigned char c : bytes) {
        if (std::isalnum(c)) {
            text += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%x", c);
            text += hex;
        }
    }
    return text + ")";
}

// GVariant's serialised forms: an int64 little-endian, a string with its NUL.
std::string gvariant_int64(long long v)
{
    std::string bytes;
    for (int i = 0; i < 8; ++i)
        bytes += static_cast<char>((static_cast<unsigned long long>(v) >> (8 * i)) & 0xFF);
    return bytes;
}

std::string gvariant_string(const std::string &s) { return s + '\0'; }

// PulseView's signal pane is about this wide in its default window.
constexpr int kPulseViewPixels = 820;

} // namespace

void write_pvs(std::ostream &out, const Span &span, Ns end)
{
    long long baud = (1000000000LL + Uart::kBitNs / 2) / Uart::kBitNs;
    // The view starts at 0; its scale (seconds per pixel) takes it past the
    // first transaction's STOP.
    double seconds = (span.found ? static_cast<double>(span.stop) * 1.1 : static_cast<double>(end)) * 1e-9;
    char scale[32];
    std::snprintf(scale, sizeof scale, "%.6g", std::max(seconds, 1e-6) / kPulseViewPixels);

    out << "[General]\n"
           "decode_signals=2\n"
           "views=1\n"
           "\n"
           "[decode_signal0]\n"
           "name=I2C\n"
           "decoders=1\n"
           "decoder0\\id=i2c\n"
           "decoder0\\options=0\n"
           "channels=2\n"
           "channel0\\name=SCL\n"
           "channel0\\initial_pin_state=0\n"
           "channel0\\assigned_signal_name=scl\n"
           "channel1\\name=SDA\n"
           "channel1\\initial_pin_state=0\n"
           "channel1\\assigned_signal_name=sda\n"
           "\n"
           "[decode_signal1]\n"
           "name=UART\n"
           "decoders=1\n"
           "decoder0\\id=uart\n"
           "decoder0\\options=2\n"
           "decoder0\\option0\\name=baudrate\n"
           "decoder0\\option0\\type=x\n"
        << "decoder0\\option0\\value=" << ini_bytes(gvariant_int64(baud)) << "\n"
        << "decoder0\\option1\\name=format\n"
           "decoder0\\option1\\type=s\n"
        << "decoder0\\option1\\value=" << ini_bytes(gvariant_string("ascii")) << "\n"
        << "channels=2\n"
           "channel0\\name=RX\n"
           "channel0\\initial_pin_state=0\n"
           "channel1\\name=TX\n"
           "channel1\\initial_pin_state=0\n"
           "channel1\\assigned_signal_name=tx\n"
           "\n"
           "[view0]\n"
        << "scale=" << scale << "\n";
}

namespace {

// `vcd_path` with its extension replaced by `ext`, or `ext` added when it
// already has that one, so that no file is written over the dump.
std::string beside(const std::string &vcd_path, const std::string &ext)
{
    auto slash = vcd_path.find_last_of('/');
    auto dot = vcd_path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) && vcd_path.substr(dot) != ext)
        return vcd_path.substr(0, dot) + ext;
    return vcd_path + ext;
}

} // namespace

std::string gtkw_path_for(const std::string &vcd_path) { return beside(vcd_path, ".gtkw"); }

std::string pvs_path_for(const std::string &vcd_path) { return beside(vcd_path, ".pvs"); }

} // namespace sim
