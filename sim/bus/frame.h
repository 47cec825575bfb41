// When a frame on the bus counts as given up. Bus events alone cannot
// tell every case apart (a frame dropped right after an acknowledge looks
// like a repeated START to come), and standard mode sets no maximum for
// SCL's high phase, so no fixed time fits every master: a master on slow
// flash stretches every phase alike. The rule is relative to the frame
// itself: given up once SCL has stayed high, with no START or STOP, for
// longer than twice the longest high phase the frame has shown (before it
// has shown one, the last frame's stands in). The fault injector and the
// monitor both judge by it.
#ifndef HUMITRACE_SIM_BUS_FRAME_H
#define HUMITRACE_SIM_BUS_FRAME_H

#include <algorithm>

#include "sim/bus/clock.h"

namespace sim {

class FrameRule {
public:
    // Feed it every SCL edge and every START or STOP. A high phase counts
    // from SCL's rise or the last condition, whichever came later.
    void scl_rose(Ns now) { rose_ = now; }
    void scl_fell(Ns now)
    {
        if (open_)
            longest_ = std::max(longest_, now - std::max(rose_, condition_at_));
    }
    void start(Ns now)
    {
        if (!open_) {
            if (longest_)
                previous_ = longest_;
            longest_ = 0;
        }
        open_ = true;
        condition_at_ = now;
    }
    void stop(Ns now)
    {
        open_ = false;
        condition_at_ = now;
    }

    // Asked with SCL high since its last rise: has the open frame been
    // given up by `now`? Never on the bus's first frame before its first
    // high phase: there is nothing yet to measure by.
    bool abandoned(Ns now) const
    {
        Ns longest = longest_ ? longest_ : previous_;
        return open_ && longest > 0 && now - std::max(rose_, condition_at_) > 2 * longest;
    }
    bool open() const { return open_; }
    void drop() { open_ = false; }

private:
    Ns rose_ = 0, condition_at_ = 0, longest_ = 0, previous_ = 0;
    bool open_ = false;
};

} // namespace sim

#endif
