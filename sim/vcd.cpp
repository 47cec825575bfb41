#include "vcd.h"

#include <algorithm>

namespace sim {

namespace {

struct Change {
    Ns tick;
    char id;
    bool level;
};

constexpr char kScl = '!', kSda = '"', kTx = '#';

Ns tick_of(Ns t) { return (t + kVcdTickNs / 2) / kVcdTickNs; }

} // namespace

void write_vcd(std::ostream &out, const std::vector<Edge> &bus, const std::vector<Uart::Char> &tx, Ns end)
{
    std::vector<Change> changes;
    changes.reserve(bus.size() + tx.size() * 6);

    // The two I2C lines change in an order that matters (SDA against SCL
    // makes START and STOP); edges of one virtual instant, or of one tick,
    // keep that order a tick apart. Tick 0 holds the idle levels.
    Ns last = 0;
    for (const Edge &e : bus) {
        Ns t = std::max(tick_of(e.time), last + 1);
        changes.push_back({t, e.line == Line::scl ? kScl : kSda, e.level});
        last = t;
    }

    // TX: start bit, eight data bits LSB first, stop bit; only the level
    // changes are written.
    bool level = true;
    Ns tx_last = 0;
    auto put = [&](Ns time, bool l) {
        if (l == level)
            return;
        level = l;
        Ns t = std::max(tick_of(time), tx_last + 1);
        changes.push_back({t, kTx, l});
        tx_last = t;
    };
    for (const Uart::Char &c : tx) {
        put(c.start, false);
        for (int i = 0; i < 8; ++i)
            put(c.start + static_cast<Ns>(1 + i) * Uart::kBitNs, (c.byte >> i) & 1);
        put(c.start + 9 * Uart::kBitNs, true);
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change &a, const Change &b) { return a.tick < b.tick; });

    out << "$version humitrace-sim $end\n"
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
    Ns at = 0;
    for (const Change &c : changes) {
        if (c.tick != at) {
            at = c.tick;
            out << '#' << at << '\n';
        }
        out << (c.level ? '1' : '0') << c.id << '\n';
    }
    Ns stop = tx.empty() ? 0 : tx.back().start + Uart::kCharNs;
    Ns final_tick = std::max({tick_of(end), tick_of(stop) + 1, at + 1});
    out << '#' << final_tick << '\n';
}

void write_gtkw(std::ostream &out, const std::string &vcd_path, const std::string &gtkw_path)
{
    out << "[*] GTKWave save file for a humitrace-sim waveform\n"
        << "[dumpfile] \"" << vcd_path << "\"\n"
        << "[savefile] \"" << gtkw_path << "\"\n"
        << "[timestart] 0\n"
        << "[treeopen] humitrace.\n"
        << "@28\n"
        << "humitrace.scl\n"
        << "humitrace.sda\n"
        << "humitrace.tx\n";
}

std::string gtkw_path_for(const std::string &vcd_path)
{
    auto slash = vcd_path.find_last_of('/');
    auto dot = vcd_path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) &&
        vcd_path.substr(dot) != ".gtkw")
        return vcd_path.substr(0, dot) + ".gtkw";
    return vcd_path + ".gtkw";
}

} // namespace sim
