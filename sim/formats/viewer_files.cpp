// The run's wires' viewer files (vcd.h): a GTKWave save file and a
// PulseView session that open the dump on its first transaction, and
// where they go beside it. The dump itself is vcd.cpp's.
#include "sim/formats/vcd.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace sim {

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
        marker = vcd_tick_of(span.start) * kVcdTickNs;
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

void write_pvs(std::ostream &out, const Span &span, Ns end, std::uint64_t bit_ps)
{
    long long baud = static_cast<long long>((1'000'000'000'000ull + bit_ps / 2) / bit_ps);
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
