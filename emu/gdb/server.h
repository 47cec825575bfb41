// A gdb server for the image's run: gdb-multiarch connects over TCP on
// 127.0.0.1 and debugs the core as it runs against the simulated board.
// Breakpoints and watchpoints are the emulator's (flash never changes),
// and nothing it does moves virtual time or touches a device: the run
// under gdb is the run without it, but for `monitor reset`.
#ifndef HUMITRACE_EMU_GDB_SERVER_H
#define HUMITRACE_EMU_GDB_SERVER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "emu/core/debugger.h"
#include "emu/gdb/rsp.h"
#include "sim/bus/transactions.h"

namespace emu {

class GdbServer final : public Debugger {
public:
    // The most gdb may set at once; one more answers an error, as a
    // target's debug unit refuses one past its comparators. Breakpoints
    // (Z0, Z1) cost a look-up per instruction, watchpoints (Z2 to Z4) a
    // look at each per load and store, hence the fewer.
    static constexpr std::size_t kMaxBreakpoints = 4096;
    static constexpr std::size_t kMaxWatchpoints = 64;

    // Its own words ("gdb: listening on ...") go to `log`.
    explicit GdbServer(std::ostream &log);
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    // Listens on 127.0.0.1:port, 0 for a free port, and says where. False
    // with the reason.
    bool listen(std::uint16_t port, std::string &error);
    std::uint16_t port() const { return port_; }
    // The run is over with exit status `status`: gdb, if still attached,
    // is told so and let go.
    void exited(int status);
    // gdb ended the run (`k`).
    bool killed() const { return killed_; }

    // The run's transaction count when it has faults (the injector's,
    // which must outlive the run), before the machine attaches; without
    // it the stub counts every START and STOP itself.
    void follow(const sim::TransactionCount *run);
    void attach(sim::Board &board) override;
    bool stops_at(std::uint32_t address) override
    {
        if (!active_)
            return false;
        if (resuming_) {
            resuming_ = false;
            if (address == resume_from_)
                return false;
        }
        if (watch_hit_.kind || step_)
            return true;
        if (!breaks_.empty() && hits_break(address))
            return true;
        if (--poll_countdown_ == 0)
            return poll();
        return false;
    }
    void accessed(bool write, std::uint32_t address, unsigned size) override
    {
        if (!watches_.empty())
            check_watches(write, address, size);
    }
    bool watches_code(std::uint32_t address, std::uint32_t size) const override;
    bool halted(DebugTarget &target) override;

private:
    enum class Next : std::uint8_t { stay, resume, detach, kill };
    struct Point {
        std::uint32_t address;
        char kind; // '0' to '4', as in the Z packet
        std::uint32_t length;
        auto operator<=>(const Point &) const = default; // by address first
    };
    struct Hit {
        char kind = 0; // the watchpoint's, 0 for none
        std::uint32_t address = 0;
    };

    bool hits_break(std::uint32_t address) const;
    // A Z0 or Z1 at `address`, Z0 first; null for none.
    const Point *first_point_at(std::uint32_t address) const;
    std::string code_point(const Point &p, bool insert);
    void check_watches(bool write, std::uint32_t address, unsigned size);
    // Every so many instructions: a Ctrl-C, or the connection gone.
    bool poll();
    bool accept();
    void let_go();
    std::string stop_reply(std::uint32_t pc) const;
    Next handle(const std::string &packet, DebugTarget &target);
    std::string point(const std::string &packet, bool insert);
    std::string memory_read(const std::string &args, const DebugTarget &target) const;
    std::string memory_write(const std::string &args, bool binary, DebugTarget &target);
    Next resume(bool step, const std::string &address, DebugTarget &target);
    std::string monitor(const std::string &hex, DebugTarget &target);
    // Text for gdb's console, in `O` packets within kPacketSize.
    void console(const std::string &text);
    std::string features(const std::string &args) const;

    std::ostream &log_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<Rsp> link_;
    const sim::TransactionCount *run_ = nullptr;
    std::optional<sim::TransactionWatch> watch_;

    bool active_ = true;   // off once gdb detached, killed or went away
    bool killed_ = false;
    bool running_ = false; // gdb waits for a stop reply
    bool step_ = true;     // halt at the next instruction: the first one at the start
    bool resuming_ = false;
    std::uint32_t resume_from_ = 0;
    bool interrupted_ = false;
    bool at_start_ = true;
    std::uint32_t poll_countdown_ = 1;
    std::vector<std::uint32_t> breaks_; // the addresses of points_, sorted, each once
    std::set<Point> points_;            // breakpoints as gdb set them
    std::vector<Point> watches_;
    Hit watch_hit_;
};

} // namespace emu

#endif
