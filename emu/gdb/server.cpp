#include "server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board.h"
#include "clock.h"
#include "cycles.h"
#include "elf_image.h"
#include "frame.h"
#include "rsp.h"

namespace emu {

namespace {

// About a millisecond of wall time between looks for a Ctrl-C.
constexpr std::uint32_t kPollEvery = 1u << 16;

// Error replies: a malformed packet, a packet longer than kPacketSize,
// memory outside the map, an address no breakpoint can take (or a
// watched range that wraps past 0xFFFFFFFF), more breakpoints or
// watchpoints than the stub keeps.
constexpr const char *kBadPacket = "E01";
constexpr const char *kOverlong = "E02";
constexpr const char *kNoMemory = "E03";
constexpr const char *kBadAddress = "E04";
constexpr const char *kTooMany = "E05";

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

constexpr const char *kMonitorHelp = "monitor time    virtual time in us and the core's cycles\n"
                                     "monitor bus     the two lines, the transaction, the sensor's state\n"
                                     "monitor reset   reset the core here, as --reset-at does\n"
                                     "                (then: maintenance flush register-cache)\n"
                                     "monitor help    this list\n";

} // namespace

// The bus's transactions as the fault injector and the monitor count
// them: a START after a STOP, or after a frame given up, begins one. It
// only watches: it never drives a line.
class BusCount final : public sim::Party {
public:
    explicit BusCount(sim::Board &board) : board_(board) { board.bus.attach(this, sim::Role::other); }

    void on_lines(sim::Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) override
    {
        sim::Ns now = board_.clock.now();
        if (bus.edge_by() >= 0 && bus.role_of(bus.edge_by()) == sim::Role::fault)
            return; // a stuck line or a misplaced START begins nothing
        if (scl && was_scl && sda != was_sda) {
            if (!sda) {
                if (!frame_.open() || frame_.abandoned(now))
                    ++transactions_;
                frame_.start(now);
            } else {
                frame_.stop(now);
            }
        } else if (scl && !was_scl) {
            frame_.scl_rose(now);
        } else if (!scl && was_scl) {
            frame_.scl_fell(now);
        }
    }

    int transactions() const { return transactions_; }
    bool open() const { return frame_.open(); }

private:
    sim::Board &board_;
    sim::FrameRule frame_;
    int transactions_ = 0;
};

GdbServer::GdbServer(std::ostream &log) : log_(log) {}

GdbServer::~GdbServer()
{
    link_.reset();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

bool GdbServer::listen(std::uint16_t port, std::string &error)
{
    auto fail = [&](const char *what) {
        error = "--gdb " + std::to_string(port) + ": cannot " + what + " on 127.0.0.1:" + std::to_string(port) +
                " (" + std::strerror(errno) + ")";
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    };
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        return fail("open a socket");
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
        return fail("listen");
    if (::listen(listen_fd_, 1) < 0)
        return fail("listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    log_ << "gdb: listening on 127.0.0.1:" << port_ << std::endl;
    return true;
}

bool GdbServer::accept()
{
    int fd = -1;
    do
        fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    // One connection only: nobody else may join later.
    ::close(listen_fd_);
    listen_fd_ = -1;
    if (fd < 0) {
        log_ << "gdb: no connection (" << std::strerror(errno) << "); the run goes on" << std::endl;
        return false;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    link_ = std::make_unique<Rsp>(fd);
    log_ << "gdb: connected" << std::endl;
    return true;
}

void GdbServer::attach(sim::Board &board)
{
    bus_ = std::make_unique<BusCount>(board);
}

void GdbServer::let_go()
{
    active_ = false;
    running_ = false;
    step_ = resuming_ = false;
    watch_hit_ = {};
    breaks_.clear();
    points_.clear();
    watches_.clear();
    link_.reset();
}

void GdbServer::exited(int status)
{
    if (link_ && running_ && !link_->closed()) {
        char reply[8];
        std::snprintf(reply, sizeof reply, "W%02x", static_cast<unsigned>(status) & 0xFF);
        link_->send(reply);
        log_ << "gdb: the run is over (exit status " << status << ")" << std::endl;
    }
    let_go();
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    listen_fd_ = -1;
}

bool GdbServer::hits_break(std::uint32_t address) const
{
    return std::binary_search(breaks_.begin(), breaks_.end(), address);
}

const GdbServer::Point *GdbServer::first_point_at(std::uint32_t address) const
{
    auto it = points_.lower_bound({address, 0, 0});
    return it != points_.end() && it->address == address ? &*it : nullptr;
}

void GdbServer::check_watches(bool write, std::uint32_t address, unsigned size)
{
    if (watch_hit_.kind)
        return;
    for (const Point &w : watches_) {
        bool wanted = w.kind == '4' || (w.kind == '2') == write;
        // In 64 bits: a range may end at the very top of the map.
        if (!wanted || address >= std::uint64_t{w.address} + w.length ||
            std::uint64_t{address} + size <= w.address)
            continue;
        watch_hit_ = {w.kind, std::max(address, w.address)};
        return;
    }
}

bool GdbServer::watches_code(std::uint32_t address, std::uint32_t size) const
{
    if (!active_)
        return false;
    if (step_)
        return true;
    auto it = std::lower_bound(breaks_.begin(), breaks_.end(), address);
    return it != breaks_.end() && *it < address + size;
}

bool GdbServer::poll()
{
    poll_countdown_ = kPollEvery;
    if (!link_)
        return false;
    if (link_->interrupted()) {
        interrupted_ = true;
        return true;
    }
    if (link_->closed()) {
        log_ << "gdb: the connection closed; the run goes on" << std::endl;
        let_go();
    }
    return false;
}

std::string GdbServer::stop_reply(std::uint32_t pc) const
{
    if (at_start_ || interrupted_)
        return at_start_ ? "S05" : "S02";
    std::string r = "T05";
    if (watch_hit_.kind) {
        const char *name = watch_hit_.kind == '2' ? "watch" : watch_hit_.kind == '3' ? "rwatch" : "awatch";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s:%x;", name, watch_hit_.address);
        return r + buf;
    }
    if (hits_break(pc)) {
        const Point *p = first_point_at(pc);
        bool soft = p && p->kind == '0';
        return r + (soft ? "swbreak:;" : "hwbreak:;");
    }
    return r;
}

bool GdbServer::halted(DebugTarget &target)
{
    if (!active_)
        return true;
    if (!link_ && !accept()) {
        let_go();
        return true;
    }
    std::string reply = stop_reply(target.reg(kRegPc));
    if (running_)
        link_->send(reply);
    running_ = false;
    for (;;) {
        std::string packet;
        switch (link_->next(packet)) {
        case Rsp::Got::closed:
            log_ << "gdb: the connection closed; the run goes on" << std::endl;
            let_go();
            return true;
        case Rsp::Got::interrupt: continue; // halted already
        case Rsp::Got::overlong: link_->send(kOverlong); continue;
        case Rsp::Got::packet: break;
        }
        if (packet == "?") {
            link_->send(reply);
            continue;
        }
        switch (handle(packet, target)) {
        case Next::stay: continue;
        case Next::resume:
            at_start_ = interrupted_ = false;
            watch_hit_ = {};
            running_ = true;
            resuming_ = true;
            resume_from_ = target.reg(kRegPc);
            poll_countdown_ = kPollEvery;
            return true;
        case Next::detach: let_go(); return true;
        case Next::kill:
            killed_ = true;
            let_go();
            return false;
        }
    }
}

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

std::string GdbServer::point(const std::string &p, bool insert)
{
    // Z<kind>,<address>,<length or breakpoint kind>[;conditions]
    std::uint32_t address = 0, length = 0;
    char kind = p.size() > 1 ? p[1] : 0;
    if (kind < '0' || kind > '4' || p.size() < 3 || p[2] != ',')
        return "";
    std::string args = p.substr(3, p.find(';') == std::string::npos ? std::string::npos : p.find(';') - 3);
    if (!parse_range(args, address, length, nullptr))
        return kBadPacket;
    if (kind == '0' || kind == '1') {
        // Thumb code in flash or RAM; the emulator checks them, so any
        // such address takes one. An odd address is the same halfword's,
        // as gdb writes a Thumb function's.
        address &= ~1u;
        if (!(address < kFlashSize || (address >= kRamBase && address - kRamBase < kRamSize)))
            return kBadAddress;
        return code_point({address, kind, length}, insert);
    }
    if (length == 0)
        return kBadPacket;
    // A range past 0xFFFFFFFF is no range of the map (its top would be
    // address 0): refused, as gdb takes a watchpoint it cannot have.
    if (address + (length - 1) < address)
        return kBadAddress;
    Point w{address, kind, length};
    std::erase(watches_, w);
    if (!insert)
        return "OK";
    if (watches_.size() >= kMaxWatchpoints)
        return kTooMany;
    watches_.push_back(w);
    return "OK";
}

std::string GdbServer::code_point(const Point &p, bool insert)
{
    auto at = std::lower_bound(breaks_.begin(), breaks_.end(), p.address);
    if (insert) {
        if (points_.contains(p))
            return "OK";
        if (points_.size() >= kMaxBreakpoints)
            return kTooMany;
        points_.insert(p);
        if (at == breaks_.end() || *at != p.address)
            breaks_.insert(at, p.address);
        return "OK";
    }
    // The address stays in breaks_ while another kind or length is set there.
    if (points_.erase(p) && !first_point_at(p.address))
        breaks_.erase(at);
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

std::string GdbServer::monitor(const std::string &hex, DebugTarget &target)
{
    std::string command;
    if (!parse_bytes(hex, command))
        return kBadPacket;
    while (!command.empty() && command.back() == ' ')
        command.pop_back();
    std::string out;
    if (command == "time") {
        out = "time " + sim::us_text(ns_of(target.cycle())) + " us, " + std::to_string(target.cycle()) + " cycles\n";
    } else if (command == "bus") {
        const sim::Board &b = target.board();
        int n = bus_ ? bus_->transactions() : 0;
        std::string txn = n == 0 ? "no transaction yet"
                          : bus_->open() ? "transaction " + std::to_string(n) + " under way"
                                         : "transaction " + std::to_string(n) + " over";
        char pointer[8];
        std::snprintf(pointer, sizeof pointer, "0x%02X", b.sensor.pointer());
        out = std::string("SCL ") + (b.bus.scl() ? "high" : "low") + ", SDA " + (b.bus.sda() ? "high" : "low") +
              "; " + txn + "; sensor " + (b.sensor.image.present ? b.sensor.state_name() : "absent") +
              ", pointer " + pointer + "\n";
    } else if (command == "reset") {
        target.reset();
        watch_hit_ = {};
        char pc[16];
        std::snprintf(pc, sizeof pc, "0x%08X", target.reg(kRegPc));
        out = "core reset at " + sim::us_text(ns_of(target.cycle())) + " us; PC " + pc +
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
