// The gdb stub's packets: registers, memory, resuming, the target
// description and the queries gdb asks at connecting, each answered as
// the GDB remote serial protocol has it. Break- and watchpoints (Z, z)
// are points.cpp's, `monitor` commands (qRcmd) commands.cpp's.
#include <cstdio>
#include <vector>

#include "emu/gdb/replies.h"
#include "emu/gdb/rsp.h"
#include "emu/gdb/server.h"

namespace emu {

namespace {

// An M-profile core as gdb's ARM code expects it: r0-r12, sp, lr, pc and
// xpsr, in the order of the g packet.
constexpr const char *kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
</target>
)";

} // namespace

GdbServer::Next GdbServer::handle(const std::string &p, DebugTarget &target)
{
    auto send = [&](const std::string &r) {
        link_->send(r);
        return Next::stay;
    };
    switch (p[0]) {
    case 'g': {
        std::string r;
        for (unsigned n = 0; n < kDebugRegs; ++n)
            r += hex_word(target.reg(n));
        return send(r);
    }
    case 'G': {
        if (p.size() != 1 + 8 * kDebugRegs)
            return send(kBadPacket);
        std::uint32_t v[kDebugRegs];
        for (unsigned n = 0; n < kDebugRegs; ++n)
            if (!parse_word(p.substr(1 + 8 * n, 8), v[n]))
                return send(kBadPacket);
        for (unsigned n = 0; n < kDebugRegs; ++n)
            target.set_reg(n, v[n]);
        return send("OK");
    }
    case 'p': {
        std::uint32_t n = 0;
        if (!parse_hex(p.substr(1), n) || n >= kDebugRegs)
            return send(kBadPacket);
        return send(hex_word(target.reg(n)));
    }
    case 'P': {
        std::size_t eq = p.find('=');
        std::uint32_t n = 0, v = 0;
        if (eq == std::string::npos || !parse_hex(p.substr(1, eq - 1), n) || n >= kDebugRegs ||
            !parse_word(p.substr(eq + 1), v))
            return send(kBadPacket);
        target.set_reg(n, v);
        return send("OK");
    }
    case 'm': return send(memory_read(p.substr(1), target));
    case 'M': return send(memory_write(p.substr(1), false, target));
    case 'X': return send(memory_write(p.substr(1), true, target));
    case 'c':
    case 's': return resume(p[0] == 's', p.substr(1), target);
    case 'C':
    case 'S': {
        // The signal is dropped: the model takes no exceptions.
        std::size_t semi = p.find(';');
        return resume(p[0] == 'S', semi == std::string::npos ? "" : p.substr(semi + 1), target);
    }
    case 'Z':
    case 'z': return send(point(p, p[0] == 'Z'));
    case 'D':
        link_->send("OK");
        log_ << "gdb: detached; the run goes on" << std::endl;
        return Next::detach;
    case 'k': return Next::kill;
    case 'H':
    case 'T': return send("OK"); // one thread
    default: break;
    }
    if (p == "vCont?")
        return send("vCont;c;C;s;S");
    if (p.rfind("vCont;", 0) == 0) {
        // One thread: the first action is its action.
        char action = p.size() > 6 ? p[6] : 0;
        if (action == 'c' || action == 'C' || action == 's' || action == 'S')
            return resume(action == 's' || action == 'S', "", target);
        return send(kBadPacket);
    }
    if (p.rfind("vKill", 0) == 0) {
        link_->send("OK");
        return Next::kill;
    }
    if (p.rfind("qSupported", 0) == 0) {
        char r[128];
        std::snprintf(r, sizeof r, "PacketSize=%zx;qXfer:features:read+;swbreak+;hwbreak+;vContSupported+",
                      kPacketSize);
        return send(r);
    }
    if (p.rfind("qXfer:features:read:", 0) == 0)
        return send(features(p.substr(20)));
    if (p == "qAttached")
        return send("1"); // gdb detaches, rather than kills, when it quits
    if (p.rfind("qRcmd,", 0) == 0)
        return send(monitor(p.substr(6), target));
    return send(""); // unknown: not supported
}

GdbServer::Next GdbServer::resume(bool step, const std::string &address, DebugTarget &target)
{
    if (!address.empty()) {
        std::uint32_t a = 0;
        if (!parse_hex(address, a)) {
            link_->send(kBadPacket);
            return Next::stay;
        }
        target.set_reg(kRegPc, a);
    }
    step_ = step;
    return Next::resume;
}

std::string GdbServer::memory_read(const std::string &args, const DebugTarget &target) const
{
    std::uint32_t address = 0, length = 0;
    if (!parse_range(args, address, length, nullptr))
        return kBadPacket;
    if (length > kPacketSize / 2)
        return kOverlong;
    std::vector<std::uint8_t> bytes(length);
    if (!target.read(address, bytes.data(), length))
        return kNoMemory;
    return hex_bytes(bytes.data(), bytes.size());
}

std::string GdbServer::memory_write(const std::string &args, bool binary, DebugTarget &target)
{
    std::uint32_t address = 0, length = 0;
    std::string data, bytes;
    if (!parse_range(args, address, length, &data))
        return kBadPacket;
    if (!(binary ? Rsp::unescape(data, bytes) : parse_bytes(data, bytes)))
        return kBadPacket;
    if (bytes.size() != length)
        return kBadPacket;
    if (!target.write(address, reinterpret_cast<const std::uint8_t *>(bytes.data()), length))
        return kNoMemory;
    return "OK";
}

std::string GdbServer::features(const std::string &args) const
{
    std::size_t colon = args.find(':');
    std::uint32_t offset = 0, length = 0;
    if (colon == std::string::npos || args.substr(0, colon) != "target.xml")
        return "E00";
    if (!parse_range(args.substr(colon + 1), offset, length, nullptr))
        return kBadPacket;
    std::string xml = kTargetXml;
    if (offset >= xml.size())
        return "l";
    // As much as was asked for and fits in a packet once escaped.
    std::string part;
    std::size_t end = offset;
    while (end < xml.size() && end - offset < length) {
        std::string one = Rsp::escape(xml.substr(end, 1));
        if (1 + part.size() + one.size() > kPacketSize)
            break;
        part += one;
        ++end;
    }
    std::string reply = end >= xml.size() ? "l" : "m";
    reply += part;
    return reply;
}

} // namespace emu
