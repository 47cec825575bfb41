// Bit-level I2C master over two open-drain lines. The one I2C master of
// every backend: the host drives simulated wires, the board memory-mapped
// lines; each hands it a port.
//
// One idea, kept whole: the master's side of the bus protocol, longer than
// the tree's other files. It is one class template, whose members must all
// be seen where a backend instantiates it, and every step shares the same
// few members (the deadline plan, the last edges, the bus state) and the
// same rules (the minima below, arbitration, a START or STOP inside a
// byte): split across files, each part would read the others' state.
//
// A port is a class with
//   void scl(bool release), void sda(bool release)
//                       release lets the pull-up take the line high,
//                       false drives it low;
//   bool scl_high(), bool sda_high()
//                       the levels the bus resolves to;
//   uint32 now()        a free-running tick counter (it may wrap);
//   void wait_until(uint32 t)
//                       returns once now() has reached t;
//   static constexpr uint32 kTicksPerUs.
// The master is a template on it so that a board's line accesses inline.
//
// Timing: every step is a deadline on the tick counter, not a delay after
// the step before, so the rate holds whatever the steps themselves cost.
// A bit is 10.2 us (98 kHz): SCL low for 5.3 us with SDA changing half-way,
// then high for 4.9 us. A late step never shortens the phase after it below
// its standard-mode minimum: the next deadline is the later of the planned
// one and the last edge plus that minimum. Each edge's time is read after
// the line is written, so a phase measured from it is never shorter than
// it looks; both phases keep some slack over their minima for that.
//
// Several masters: SCL is a wired-AND clock. A high phase starts when SCL
// is really high and ends when any master pulls it low; this master then
// starts its own low phase at once. On every bit it sends as a 1 it samples
// SDA at SCL's rise: a low level there is another master's 0, which wins.
// The loser lets go of both lines at once and returns ARB_LOST. SDA moving
// later in a high phase is a START or STOP inside a byte: BUS_ERROR.
#ifndef HUMITRACE_I2C_MASTER_H
#define HUMITRACE_I2C_MASTER_H

#include "component.h"

// The operations stay out of line, so that all of the master's code is in
// the template's own functions: a board can place them (in RAM, say)
// without also placing its callers.
template <class Port>
class I2cMaster {
public:
    // The planned phases, in ns.
#ifndef HUMITRACE_TEST_MASTER_SHORT_LOW
    static constexpr uint32 kLowNs = 5300;
#endif
    static constexpr uint32 kHighNs = 4900;
    // Standard-mode minima with a 50 ns guard, in ns.
#ifndef HUMITRACE_TEST_MASTER_SHORT_LOW
    static constexpr uint32 kMinLowNs = 4750;        // SCL low 4.7
#else
    // A test image's master, below the 4.7 us minimum for the campaigns to
    // catch: plan and guard both, so that every low phase breaks it.
    static constexpr uint32 kLowNs = 4200;
    static constexpr uint32 kMinLowNs = 4200;
#endif
    static constexpr uint32 kMinHighNs = 4050;       // SCL high 4.0
    static constexpr uint32 kMinHoldNs = 4050;       // START hold 4.0
    static constexpr uint32 kMinStartSetupNs = 4750; // repeated START setup 4.7
    static constexpr uint32 kMinStopSetupNs = 4050;  // STOP setup 4.0
    // SDA change to SCL rise: the data setup 0.25, plus the 1 us a
    // released SDA may take to rise through its pull-up in standard mode,
    // so that a bit that comes late (after the 3.45 us valid time, in a low
    // phase this master stretches) is still set up on a real bus.
    static constexpr uint32 kMinLeadNs = 1300;
    // The slowest clock another master on this bus may run. Standard mode
    // sets no maximum SCL high time, so a master that did not see the last
    // STOP (after reset, or between its own calls) cannot tell a free bus
    // from another master's slow bit by any shorter look: both lines high
    // for a whole period of this clock is more than any high phase of it.
    // A deployment with a slower master on the bus lowers this.
    static constexpr uint32 kSlowestSclHz = 10000;
    static constexpr uint32 kIdleNs = 1000000000u / kSlowestSclHz;
    // Bus free time 4.7 with the guard: after a STOP the master saw, both
    // lines high this long make a free bus.
    static constexpr uint32 kBusFreeNs = 4750;
    // The longest rise of a released line in standard mode.
    static constexpr uint32 kRiseNs = 1000;
    // SCL high and SDA low this long with no edge: a target stuck in the
    // middle of a byte, which the bus clear frees. No slower than another
    // master's START hold or 0 bit may last.
    static constexpr uint32 kStuckNs = 100000;
    static_assert(kStuckNs >= kIdleNs, "a slow master's START hold would be taken for a stuck target");
    // A target may stretch SCL for at most this long, and a START gives up
    // after this long on a bus that never comes free.
#ifndef HUMITRACE_TEST_MASTER_SHORT_TIMEOUT
    static constexpr uint32 kSclTimeoutNs = 1000000;
#else
    static constexpr uint32 kSclTimeoutNs = 250000; // a test image's, for the campaigns to judge by its runs
#endif
    static constexpr uint32 kPollNs = 250;
    // The lateness the plan takes back in later phases: less than a byte's
    // slack over the minima, so a byte that catches up stays under 100 kHz.
    static constexpr uint32 kMaxLagNs = 1000;

    void init(Port *port)
    {
        port_ = port;
        state_ = State::idle;
        nack_pending_ = false;
        sda(true);
        scl(true);
        plan_ = fell_ = rose_ = now();
    }

    [[gnu::noinline]] uint32 send_start(uint32 address, uint32 read)
    {
        if (state_ != State::idle)
            return I2C_RESULT_NOT_READY;
        uint32 r = wait_for_free_bus();
        if (r != I2C_RESULT_DONE)
            return r;
        plan_ = now();
        state_ = State::open;
        return start_and_address(address, read);
    }

    [[gnu::noinline]] uint32 write_byte(uint32 byte)
    {
        uint32 r = go_on();
        if (r != I2C_RESULT_DONE)
            return r;
        return send_byte(byte & 0xFFu);
    }

    [[gnu::noinline]] uint32 send_restart(uint32 address, uint32 read)
    {
        // Release SDA while SCL is low, raise SCL, then START again.
        uint32 r = clock_up(true);
        if (r != I2C_RESULT_DONE)
            return r;
        step(kLow, rose_, kMinStartSetup);
        if (!sda_high())
            return fail(I2C_RESULT_ARB_LOST);
        return start_and_address(address, read);
    }

    [[gnu::noinline]] uint32 read_byte(uint32 ack_later)
    {
        if (state_ != State::open)
            return I2C_READ_FAILED;
        resume();
        // A byte read after a deferred acknowledge: the master wants more, so
        // the held-back bit becomes an acknowledge.
        bool in = false;
        if (nack_pending_) {
            nack_pending_ = false;
            if (!clock_in(false, &in)) {
                fail(I2C_RESULT_BUS_ERROR);
                return I2C_READ_FAILED;
            }
        }
        uint32 byte = 0;
        for (int i = 0; i < 8; ++i) {
            // Reading leaves SDA released: a low level is data, not a lost
            // arbitration; only a misplaced condition fails.
            if (!clock_in(true, &in)) {
                fail(I2C_RESULT_BUS_ERROR);
                return I2C_READ_FAILED;
            }
            byte = (byte << 1) | (in ? 1u : 0u);
        }
        if (ack_later) {
            nack_pending_ = true;
        } else if (!clock_in(false, &in)) {
            fail(I2C_RESULT_BUS_ERROR);
            return I2C_READ_FAILED;
        }
        return byte;
    }

    [[gnu::noinline]] uint32 send_stop()
    {
        // STOP: SDA low while SCL is low, SCL up, then SDA up.
        uint32 r = clock_up(false);
        if (r != I2C_RESULT_DONE)
            return r;
        step(kHigh, rose_, kMinStopSetup);
        sda(true);
        // SDA still low once it has had its rise time: another master
        // sends a 0 here and wins. Looked at well inside the bus free
        // time, as a START after it is another master's right.
        port_->wait_until(now() + kRise);
        bool won = sda_high();
        step(kLow, now(), 0);
        return fail(won ? I2C_RESULT_DONE : I2C_RESULT_ARB_LOST);
    }

    bool idle() const { return state_ == State::idle; }

private:
    // off: not configured yet (no port, no running tick counter), so every
    // call fails at once without touching the lines.
    enum class State : uint8 { off, idle, open };

    static constexpr uint32 ticks(uint32 ns)
    {
        return static_cast<uint32>((static_cast<unsigned long long>(ns) * Port::kTicksPerUs + 999u) / 1000u);
    }
    static constexpr uint32 kHalfLow = ticks(kLowNs / 2);
    static constexpr uint32 kLow = 2 * kHalfLow;
    static constexpr uint32 kHigh = ticks(kHighNs);
    static constexpr uint32 kMinLow = ticks(kMinLowNs);
    static constexpr uint32 kMinHigh = ticks(kMinHighNs);
    static constexpr uint32 kMinHold = ticks(kMinHoldNs);
    static constexpr uint32 kMinStartSetup = ticks(kMinStartSetupNs);
    static constexpr uint32 kMinStopSetup = ticks(kMinStopSetupNs);
    static constexpr uint32 kMinLead = ticks(kMinLeadNs);
    static constexpr uint32 kIdle = ticks(kIdleNs);
    static constexpr uint32 kBusFree = ticks(kBusFreeNs);
    static constexpr uint32 kRise = ticks(kRiseNs);
    static constexpr uint32 kStuck = ticks(kStuckNs);
    static constexpr uint32 kSclTimeout = ticks(kSclTimeoutNs);
    static constexpr uint32 kPoll = ticks(kPollNs);
    static constexpr uint32 kMaxLag = ticks(kMaxLagNs);

    [[gnu::always_inline]] static bool reached(uint32 now, uint32 t) { return static_cast<int32_t>(now - t) >= 0; }

    [[gnu::always_inline]] uint32 now() { return port_->now(); }
    [[gnu::always_inline]] void sda(bool release) { port_->sda(release); }
    [[gnu::always_inline]] void scl(bool release)
    {
        port_->scl(release);
        scl_held_ = !release;
    }
    [[gnu::always_inline]] bool scl_high() { return port_->scl_high(); }
    [[gnu::always_inline]] bool sda_high() { return port_->sda_high(); }

    // Every call on an open transaction begins with an SDA step half a low
    // phase after the last. A call that comes later than that takes the
    // step now and plans the rest from there, so the time spent between
    // calls shortens no phase; one that comes sooner stays on the plan.
    void resume()
    {
        uint32 t = now() - kHalfLow;
        if (reached(t, plan_))
            plan_ = t;
    }

    // Waits for the next step: `phase` after the one planned before, and
    // no earlier than `minimum` after the edge at `since`. A step held back
    // by its minimum (an edge read late) moves the plan by no more than it
    // was late beyond kMaxLag: the phases after it are that much shorter,
    // down to their own minima, so the bit rate holds.
    [[gnu::always_inline]] void step(uint32 phase, uint32 since, uint32 minimum)
    {
        uint32 planned = plan_ + phase;
        uint32 earliest = since + minimum;
        uint32 due = reached(planned, earliest) ? planned : earliest;
        keep_plan(planned, due);
        port_->wait_until(due);
    }

    [[gnu::always_inline]] void keep_plan(uint32 planned, uint32 due)
    {
        uint32 floor = due - kMaxLag;
        plan_ = reached(planned, floor) ? planned : floor;
    }

    // Pulls SCL low; the time is read after the edge, so a phase measured
    // from it is never shorter than it looks.
    [[gnu::always_inline]] void pull_scl()
    {
        scl(false);
        fell_ = now();
    }

    // Releases SCL and waits for it to rise: a target may stretch the clock,
    // but not for longer than kSclTimeout.
    [[gnu::always_inline]] bool release_scl()
    {
        scl(true);
        uint32 t0 = now();
        for (;;) {
            if (scl_high()) [[likely]]
                break;
            uint32 t = now();
            if (reached(t, t0 + kSclTimeout))
                return false;
            port_->wait_until(t + kPoll);
        }
        rose_ = now();
        return true;
    }

    enum class Bit : uint8 { ok, lost, error };

    // The rest of a low phase: SDA set to `out` half-way, then the wait for
    // SCL's rise, for both the low phase's minimum and the lead of the data
    // over the rise.
    [[gnu::always_inline]] void low_phase(bool out)
    {
        step(kHalfLow, fell_, 0);
        sda(out);
        uint32 set = now();
        uint32 after_set = set + kMinLead - kMinLow;
        step(kHalfLow, reached(after_set, fell_) ? after_set : fell_, kMinLow);
    }

    // The high phase from `since`: until `minimum` after it and the plan's
    // high time are over, or until another master pulls SCL low first.
    // `*last` gets SDA as last seen with SCL still high: SDA is read before
    // SCL, so a level read with SCL high afterwards was there in the high
    // phase, whatever the other master does once its clock is low.
    void high_phase(uint32 since, uint32 minimum, bool *last)
    {
        uint32 planned = plan_ + kHigh;
        uint32 earliest = since + minimum;
        uint32 end = reached(planned, earliest) ? planned : earliest;
        // Look while a look ends before `end`; the last stretch is a plain
        // wait with nothing after it, so that SCL falls on time and not a
        // look late.
        uint32 before = now();
        for (;;) {
            bool s = sda_high();
            if (!scl_high()) {
                // Another master's clock: its low phase is ours from here.
                plan_ = now();
                return;
            }
            *last = s;
            uint32 t = now();
            uint32 look = t - before;
            before = t;
            if (reached(t + look, end))
                break;
            port_->wait_until(t + kPoll);
        }
        keep_plan(planned, end);
        port_->wait_until(end);
    }

    // One clock pulse, starting and ending with SCL low. `out` is what the
    // master puts on SDA (true releases it); `*in` gets the level seen at
    // SCL's rise. When the master `sends` the bit, a 1 sent and a 0 seen
    // there is a lost arbitration; SDA changing while SCL is high is a START
    // or STOP that is not ours.
    Bit clock_bit(bool out, bool *in, bool sends)
    {
        low_phase(out);
        if (!release_scl())
            return Bit::error;
        bool first = sda_high();
        *in = first;
        if (sends && out && !first)
            return Bit::lost;
        bool last = first;
        high_phase(rose_, kMinHigh, &last);
        pull_scl();
        return first == last ? Bit::ok : Bit::error;
    }

    // A bit of a read or an acknowledge slot: only a bus error counts.
    bool clock_in(bool out, bool *in) { return clock_bit(out, in, false) == Bit::ok; }

    // Gives the bus up: SDA released, and SCL too once its low phase has
    // lasted the minimum, so that no runt pulse follows a failure.
    uint32 fail(uint32 result)
    {
        sda(true);
        if (scl_held_)
            step(0, fell_, kMinLow);
        scl(true);
        state_ = State::idle;
        nack_pending_ = false;
        return result;
    }

    // Sends eight bits MSB first and reads the acknowledge.
    uint32 send_byte(uint32 byte)
    {
        bool in = false;
        for (int i = 7; i >= 0; --i) {
            switch (clock_bit((byte >> i) & 1u, &in, true)) {
            case Bit::ok: break;
            // Released SDA seen low: another master sends a 0 here and wins.
            case Bit::lost: return fail(I2C_RESULT_ARB_LOST);
            case Bit::error: return fail(I2C_RESULT_BUS_ERROR);
            }
        }
        // Acknowledge slot: the target pulls SDA low; a high level is a NACK,
        // not an arbitration loss.
        if (!clock_in(true, &in))
            return fail(I2C_RESULT_BUS_ERROR);
        return in ? I2C_RESULT_NACK : I2C_RESULT_DONE;
    }

    uint32 address_byte(uint32 address, uint32 read)
    {
        return send_byte(((address & 0x7Fu) << 1) | (read ? 1u : 0u));
    }

    // How a write, a repeated START and a STOP go on with an open
    // transaction: on the plan, and with the held-back not-acknowledge.
    uint32 go_on()
    {
        if (state_ != State::open)
            return I2C_RESULT_NOT_READY;
        resume();
        return finish_pending_nack();
    }

    // START or repeated START with both lines high: SDA falls, SCL follows
    // after the hold time, then the address byte.
    uint32 start_and_address(uint32 address, uint32 read)
    {
        sda(false);
        uint32 held = now();
        bool last = false;
        high_phase(held, kMinHold, &last);
        pull_scl();
        return address_byte(address, read);
    }

    // What a repeated START and a STOP begin with on an open transaction:
    // the held-back not-acknowledge, SDA set to `release` while SCL is low,
    // then SCL up. I2C_RESULT_DONE with SCL high, or the call's result.
    uint32 clock_up(bool release)
    {
        uint32 r = go_on();
        if (r != I2C_RESULT_DONE)
            return r;
        low_phase(release);
        if (!release_scl())
            return fail(I2C_RESULT_BUS_ERROR);
        return I2C_RESULT_DONE;
    }

    // The not-acknowledge that ends a read, held back by read_byte(ACK_LATER).
    uint32 finish_pending_nack()
    {
        if (!nack_pending_)
            return I2C_RESULT_DONE;
        nack_pending_ = false;
        // A released SDA seen low here is another master that reads on
        // and acknowledges: it wins.
        bool in = false;
        switch (clock_bit(true, &in, true)) {
        case Bit::ok: return I2C_RESULT_DONE;
        case Bit::lost: return fail(I2C_RESULT_ARB_LOST);
        case Bit::error: break;
        }
        return fail(I2C_RESULT_BUS_ERROR);
    }

    // Before a START the bus must be free: both lines high for the bus
    // free time after a STOP seen here (SDA rising under a high SCL), or
    // for kIdle when no STOP was seen, as another master's slow bit may
    // hold both lines high for longer than any fixed look short of that.
    // SCL low or moving is another master or a stretching target: busy,
    // and the bus is left alone. SDA held low under a high SCL with no
    // edge for kStuck is a target stuck in a byte: one bus clear, then
    // watch again.
    uint32 wait_for_free_bus()
    {
        uint32 t0 = now();
        uint32 since = t0;
        bool cleared = false;
        bool stopped = false;
        bool sda_was = sda_high();
        for (;;) {
            uint32 t = now();
            if (!scl_high())
                return I2C_RESULT_BUS_BUSY;
            bool s = sda_high();
            if (s != sda_was) {
                sda_was = s;
                since = t;
                stopped = s;
            }
            if (s && reached(t, since + (stopped ? kBusFree : kIdle)))
                break;
            if (!s && reached(t, since + kStuck)) {
                if (cleared)
                    return I2C_RESULT_BUS_BUSY;
                cleared = true;
                rose_ = since;
                plan_ = t;
                if (!clear_bus())
                    return I2C_RESULT_BUS_BUSY;
                // The clear ended with this master's own STOP.
                sda_was = sda_high();
                since = now();
                stopped = true;
                continue;
            }
            if (reached(t, t0 + kSclTimeout))
                return I2C_RESULT_BUS_BUSY;
            port_->wait_until(t + kPoll);
        }
        return I2C_RESULT_DONE;
    }

    // Frees SDA held low by a target that lost count of the clock: up to nine
    // SCL pulses, then a START and a STOP. True if SDA is high afterwards.
    bool clear_bus()
    {
#ifdef HUMITRACE_TEST_MASTER_NO_BUS_CLEAR
        // A test image's master that leaves a stuck target stuck: the
        // campaigns' planted fault.
        return sda_high();
#endif
        for (int i = 0; i < 9 && !sda_high(); ++i) {
            step(kHigh, rose_, kMinHigh);
            pull_scl();
            step(kLow, fell_, kMinLow);
            if (!release_scl()) {
                scl(true);
                return false;
            }
        }
        if (sda_high()) {
            // Freed, SCL high. A START and a STOP without lowering SCL: a
            // target still in the middle of a byte would put its next bit on
            // SDA at another falling clock; the START resets it instead.
            step(kLow, rose_, kMinStartSetup);
            sda(false);
            step(kHigh, now(), kMinStopSetup);
            sda(true);
            return sda_high();
        }
        // Still held: one more clock inside a STOP, SDA low while SCL is low,
        // then released while SCL is high.
        step(kHigh, rose_, kMinHigh);
        pull_scl();
        low_phase(false);
        if (!release_scl()) {
            sda(true);
            scl(true);
            return false;
        }
        step(kHigh, rose_, kMinStopSetup);
        sda(true);
        return sda_high();
    }

    Port *port_ = nullptr;
    State state_ = State::off;
    bool nack_pending_ = false;
    bool scl_held_ = false;
    uint32 plan_ = 0; // when the last step was due
    uint32 fell_ = 0; // after the master's last SCL fall
    uint32 rose_ = 0; // when SCL was last seen to rise
};

#endif
