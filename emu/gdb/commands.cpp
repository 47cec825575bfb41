// The gdb stub's `monitor` commands (time, bus, reset, help), their
// answers written to gdb's console, and the line `monitor bus` shows.
#include "emu/gdb/commands.h"

#include <cstdio>

#include "emu/cpu/cycles.h"
#include "emu/gdb/replies.h"
#include "emu/gdb/rsp.h"
#include "emu/gdb/server.h"
#include "sim/bus/clock.h"

namespace emu {

namespace {

constexpr const char *kMonitorHelp = "monitor time    virtual time in us and the core's cycles\n"
                                     "monitor bus     the two lines, the transaction, the sensor's state\n"
                                     "monitor reset   reset the core here, as --reset-at does\n"
                                     "                (then: maintenance flush register-cache)\n"
                                     "monitor help    this list\n";

} // namespace

std::string bus_state(const sim::Board &board, const sim::TransactionCount &count)
{
    int n = count.number();
    std::string txn = n == 0 ? "no transaction yet"
                      : count.under_way() ? "transaction " + std::to_string(n) + " under way"
                                          : "transaction " + std::to_string(n) + " over";
    char pointer[8];
    std::snprintf(pointer, sizeof pointer, "0x%02X", board.sensor.pointer());
    return std::string("SCL ") + (board.bus.scl() ? "high" : "low") + ", SDA " + (board.bus.sda() ? "high" : "low") +
           "; " + txn + "; sensor " + (board.sensor.image.present ? board.sensor.state_name() : "absent") +
           ", pointer " + pointer + "\n";
}

std::string GdbServer::monitor(const std::string &hex, DebugTarget &target)
{
    std::string command;
    if (!parse_bytes(hex, command))
        return kBadPacket;
    while (!command.empty() && command.back() == ' ')
        command.pop_back();
    std::string out;
    if (command == "time") {
        out = "time " + sim::us_text(ns_of(target.cycle(), target.cpu_hz())) + " us, " + std::to_string(target.cycle()) + " cycles\n";
    } else if (command == "bus") {
        // Before the machine attached the stub: nothing counted yet.
        static const sim::TransactionCount kNone;
        const sim::TransactionCount *count = run_ ? run_ : watch_ ? &watch_->count() : &kNone;
        out = bus_state(target.board(), *count);
    } else if (command == "reset") {
        target.reset();
        watch_hit_ = {};
        char pc[16];
        std::snprintf(pc, sizeof pc, "0x%08X", target.reg(kRegPc));
        out = "core reset at " + sim::us_text(ns_of(target.cycle(), target.cpu_hz())) + " us; PC " + pc +
              "; gdb shows it after maintenance flush register-cache\n";
    } else if (command == "help" || command.empty()) {
        out = kMonitorHelp;
    } else {
        out = "unknown monitor command \"" + command + "\"; monitor help lists them\n";
    }
    console(out);
    return "OK";
}

void GdbServer::console(const std::string &text)
{
    // Two hex digits a byte after the `O`.
    constexpr std::size_t kBytesPerPacket = (kPacketSize - 1) / 2;
    for (std::size_t at = 0; at < text.size(); at += kBytesPerPacket) {
        std::string packet = "O";
        packet += hex_text(text.substr(at, kBytesPerPacket));
        link_->send(packet);
    }
}

} // namespace emu
