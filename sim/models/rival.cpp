#include "sim/models/rival.h"

#include <algorithm>

namespace sim {

namespace {

// Repeated START setup, STOP setup and bus free time, at least.
constexpr Ns kStartSetupNs = 4700;
constexpr Ns kStopSetupNs = 4000;
constexpr Ns kBusFreeNs = 4700;
// It puts its bit on SDA half-way through its low phase, and never later
// than this: inside the valid time, past the hold.
constexpr Ns kLatestDataNs = 3000;

} // namespace

RivalMaster::RivalMaster(Board &board, Role role)
    : board_(board), bus_(board.bus), me_(board.bus.attach(this, role))
{
    board.clock.add(this);
}

void RivalMaster::start(Ns t, const RivalClock &clock, std::vector<Symbol> frame)
{
    clock_ = clock;
    frame_ = std::move(frame);
    symbol_ = 0;
    slot_ = 0;
    lost_ = nacked_ = deferred_ = false;
    stop_at_ = kNever;
    received_.clear();
    state_ = State::waiting;
    decide_at_ = t - std::min(t, clock.offset);
    at(t, Due::start);
}

void RivalMaster::at(Ns t, Due due)
{
    due_ = due;
    wake_at = std::max(t, board_.clock.now());
}

bool RivalMaster::out_bit() const
{
    const Symbol &s = frame_[symbol_];
    switch (s.kind) {
    case Symbol::send: return slot_ == 8 || ((s.byte >> (7 - slot_)) & 1u);
    case Symbol::receive: return slot_ < 8 || !s.byte;
    case Symbol::restart: return true;
    case Symbol::stop: return false;
    }
    return true;
}

void RivalMaster::leave()
{
    lost_ = true;
    state_ = State::idle;
    due_ = Due::none;
    wake_at = kNever;
    drive(Line::sda, false);
    drive(Line::scl, false);
}

// SCL has fallen (by its own hand or another master's): its own low phase
// starts now, whoever pulled first.
void RivalMaster::low_phase(Ns now)
{
    state_ = State::low;
    drive(Line::scl, true);
    fell_ = now;
    at(now + std::min(clock_.low / 2, kLatestDataNs), Due::data);
}

void RivalMaster::next_slot()
{
    const Symbol &s = frame_[symbol_];
    if ((s.kind == Symbol::send || s.kind == Symbol::receive) && ++slot_ < 9)
        return;
    // Not acknowledged: the frame ends with its STOP.
    symbol_ = s.kind == Symbol::send && nacked_ ? frame_.size() - 1 : symbol_ + 1;
    slot_ = 0;
}

// A START or STOP that another party made.
void RivalMaster::condition_by_another(bool start, Ns now)
{
    others_busy_ = start;
    if (start)
        others_start_at_ = now;
    if (state_ == State::waiting && deferred_ && !start) {
        deferred_ = false;
        decide_at_ = now + kBusFreeNs;
        at(decide_at_, Due::start);
    }
    // Inside its own frame it is a misplaced condition, or, before its
    // own repeated START, the same one made by a master that sends what
    // it sends.
    if (in_frame() && !(start && state_ == State::restarting))
        leave();
}

void RivalMaster::on_lines(Bus &, bool scl, bool sda, bool was_scl, bool)
{
    Ns now = board_.clock.now();
    if (scl == was_scl) {
        if (!scl)
            return;
        if (sda)
            rule_.stop(now);
        else
            rule_.start(now);
        if (bus_.edge_by() != me_)
            condition_by_another(!sda, now);
        return;
    }
    if (scl)
        rule_.scl_rose(now);
    else
        rule_.scl_fell(now);
    if (!scl) {
        // Another master ended the high phase (or the START hold) first.
        if (state_ == State::holding) {
            low_phase(now);
        } else if (state_ == State::high) {
            next_slot();
            low_phase(now);
        } else if (state_ == State::restarting || state_ == State::stopping) {
            // Its clock goes on where this one makes a condition: that
            // master sends a byte, and wins.
            leave();
        }
        return;
    }
    if (state_ != State::rising)
        return;
    const Symbol &s = frame_[symbol_];
    switch (s.kind) {
    case Symbol::send:
        if (slot_ < 8 && out_bit() && !sda)
            return leave();
        if (slot_ == 8)
            nacked_ = sda;
        break;
    case Symbol::receive:
        if (slot_ < 8)
            shift_ = static_cast<std::uint8_t>((shift_ << 1) | (sda ? 1u : 0u));
        if (slot_ == 7)
            received_.push_back(shift_);
        // Its not-acknowledge against another receiver's acknowledge.
        if (slot_ == 8 && out_bit() && !sda)
            return leave();
        break;
    case Symbol::restart:
        // Released for the repeated START: a 0 there is another master's.
        if (!sda)
            return leave();
        state_ = State::restarting;
        return at(now + std::max(clock_.high, kStartSetupNs), Due::restart_edge);
    case Symbol::stop:
        state_ = State::stopping;
        return at(now + std::max(clock_.high, kStopSetupNs), Due::stop_edge);
    }
    state_ = State::high;
    at(now + clock_.high, Due::fall);
}

void RivalMaster::on_wake(Ns now)
{
    Due due = due_;
    due_ = Due::none;
    switch (due) {
    case Due::none: break;
    case Due::start:
        // Another master's frame, begun before it decided: it waits for
        // that master's STOP.
        if (others_busy_ && others_start_at_ < decide_at_ && !(bus_.scl() && rule_.abandoned(now))) {
            deferred_ = true;
            return at(now + kBusFreeNs, Due::start);
        }
        if (deferred_) {
            // That frame was given up: its master left without a STOP.
            deferred_ = others_busy_ = false;
            rule_.drop();
        }
        // Only in an idle window: SCL high (our START may have pulled SDA
        // already; then its own START makes no edge).
        if (!bus_.scl()) {
            state_ = State::idle;
            return;
        }
        drive(Line::sda, true);
        state_ = State::holding;
        at(now + clock_.hold, Due::fall);
        break;
    case Due::data:
        drive(Line::sda, !out_bit());
        at(fell_ + clock_.low, Due::release);
        break;
    case Due::release:
        state_ = State::rising;
        drive(Line::scl, false);
        break;
    case Due::fall:
        if (state_ == State::high)
            next_slot();
        low_phase(now);
        break;
    case Due::restart_edge:
        drive(Line::sda, true);
        at(now + clock_.hold, Due::restart_fall);
        break;
    case Due::restart_fall:
        ++symbol_;
        slot_ = 0;
        low_phase(now);
        break;
    case Due::stop_edge:
        drive(Line::sda, false);
        // SDA still low: another master sends a 0 here, and wins.
        if (!bus_.sda())
            return leave();
        state_ = State::idle;
        stop_at_ = now;
        break;
    }
}

} // namespace sim
