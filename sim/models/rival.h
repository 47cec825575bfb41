// A second master on the bus, with its own standard-mode clock. It starts
// a frame in the same idle window as ours, clocks the same SCL (the
// wired-AND clock: a high phase ends when either master pulls SCL low, a
// low phase when both have let go), and sends its own bytes. Wherever it
// leaves SDA released as a master (a 1 it sends, the not-acknowledge that
// ends its read, the release before its repeated START) and sees a 0 at
// SCL's rise, and where its STOP's release leaves SDA low, it has lost:
// it lets go of both lines and leaves the bus. So too when another master
// goes on clocking where it makes a repeated START or STOP, or makes a
// START or STOP inside its frame. Where it wins, it finishes its own
// frame.
//
// It watches the bus as a master does: a START of another's that came
// before it decided to start makes the bus busy, and it starts after that
// master's STOP and the bus free time instead, or once that frame is
// given up by the rule of frame.h.
#ifndef HUMITRACE_SIM_MODELS_RIVAL_H
#define HUMITRACE_SIM_MODELS_RIVAL_H

#include <cstdint>
#include <vector>

#include "sim/bus/frame.h"
#include "sim/models/board.h"

namespace sim {

// Its clock: the phases it makes itself, each at least its standard-mode
// minimum (SCL low 4.7 us, high 4.0, START hold 4.0).
struct RivalClock {
    Ns low = 4700;
    Ns high = 4000;
    Ns hold = 4000;   // START to its first SCL fall
    Ns offset = 0;    // its START after ours, inside our START's hold
};

class RivalMaster : public Party, public Timer {
public:
    // One step of its frame.
    struct Symbol {
        enum Kind : std::uint8_t { send, receive, restart, stop } kind;
        std::uint8_t byte = 0; // send: the byte; receive: 1 to acknowledge it
    };

    RivalMaster(Board &board, Role role);

    // A frame from virtual time `at` on: a START, then `frame`. A frame
    // whose address or byte is not acknowledged goes on with its STOP. It
    // decides to start at `at` less the clock's offset: a START made
    // since then is in the same idle window, and does not stop it.
    void start(Ns at, const RivalClock &clock, std::vector<Symbol> frame);

    void on_lines(Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) override;
    void on_wake(Ns now) override;

    int handle() const { return me_; }
    bool busy() const { return state_ != State::idle; }
    bool lost() const { return lost_; }
    // When its STOP came (kNever: none yet).
    Ns stopped_at() const { return stop_at_; }
    // The bytes it received.
    const std::vector<std::uint8_t> &received() const { return received_; }

private:
    enum class State : std::uint8_t { idle, waiting, holding, low, rising, high, stopping, restarting };
    enum class Due : std::uint8_t { none, start, data, release, fall, stop_edge, restart_edge, restart_fall };

    // The bit the current symbol puts on SDA in its `bit`-th slot (0..8),
    // true for released.
    bool out_bit() const;
    void next_slot();
    void low_phase(Ns now);
    void condition_by_another(bool start, Ns now);
    bool in_frame() const { return state_ != State::idle && state_ != State::waiting; }
    void at(Ns t, Due due);
    void drive(Line line, bool low) { bus_.drive(me_, line, low); }
    void leave();

    Board &board_;
    Bus &bus_;
    int me_;
    RivalClock clock_;
    std::vector<Symbol> frame_;
    std::size_t symbol_ = 0;
    int slot_ = 0; // 0..7 the bits, 8 the acknowledge
    State state_ = State::idle;
    Due due_ = Due::none;
    bool lost_ = false;
    bool nacked_ = false;
    Ns fell_ = 0; // when its low phase began
    Ns decide_at_ = 0;
    bool others_busy_ = false; // another's START seen, and no STOP since
    Ns others_start_at_ = 0;
    bool deferred_ = false; // its START waits for the other's STOP
    FrameRule rule_;
    Ns stop_at_ = kNever;
    std::uint8_t shift_ = 0;
    std::vector<std::uint8_t> received_;
};

} // namespace sim

#endif
