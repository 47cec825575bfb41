// Virtual time for the simulation, in nanoseconds. Waits advance it;
// nothing sleeps. Models that act on their own at a later time (a target
// that releases a stretched clock, a fault that ends) register a Timer.
#ifndef HUMITRACE_SIM_BUS_CLOCK_H
#define HUMITRACE_SIM_BUS_CLOCK_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim {

using Ns = std::uint64_t;
constexpr Ns kNever = ~Ns{0};

// Virtual ns as microseconds with three decimals: "12.345".
inline std::string us_text(Ns ns)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(ns / 1000),
                  static_cast<unsigned long long>(ns % 1000));
    return buf;
}

class Timer {
public:
    virtual ~Timer() = default;
    // Called when virtual time reaches wake_at.
    virtual void on_wake(Ns now) = 0;
    Ns wake_at = kNever;
};

class Clock {
public:
    Ns now() const { return now_; }

    // Moves time forward by `ns`, running every timer that falls due on the
    // way, in time order, at its own time.
    void advance(Ns ns)
    {
        Ns target = now_ + ns;
        for (;;) {
            Timer *next = nullptr;
            for (Timer *t : timers_)
                if (t->wake_at <= target && (!next || t->wake_at < next->wake_at))
                    next = t;
            if (!next)
                break;
            if (next->wake_at > now_)
                now_ = next->wake_at;
            next->wake_at = kNever;
            next->on_wake(now_);
        }
        now_ = target;
    }

    void add(Timer *t) { timers_.push_back(t); }

private:
    Ns now_ = 0;
    std::vector<Timer *> timers_;
};

} // namespace sim

#endif
