// The gdb server's session: the socket it listens on and the one
// connection it takes, the halted core served packet by packet until gdb
// resumes, detaches or kills the run, the Ctrl-C looked for while the core
// runs, and the stop and exit replies. The packets themselves are
// packets.cpp's, the break- and watchpoints points.cpp's, the `monitor`
// commands commands.cpp's.
#include "emu/gdb/server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emu/gdb/replies.h"
#include "emu/gdb/rsp.h"
#include "sim/models/board.h"

namespace emu {

namespace {

// About a millisecond of wall time between looks for a Ctrl-C.
constexpr std::uint32_t kPollEvery = 1u << 16;

} // namespace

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
    // A run with faults numbers its transactions by the injector's count
    // (follow); without, every START and STOP counts, and this stub keeps
    // the count itself.
    if (!run_ && !watch_)
        watch_.emplace(board.bus);
}

void GdbServer::follow(const sim::TransactionCount *run) { run_ = run; }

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

} // namespace emu
