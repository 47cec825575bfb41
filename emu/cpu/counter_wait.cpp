// A wait on SysTick's counter: which loads' reads are worth looking at,
// the laps of the same path read after read, and the laps counted at
// once where what follows them is what executing them would have left.
// The laps themselves are interpreted in laps.cpp.
#include "emu/cpu/counter_wait.h"

#include <algorithm>

#include "emu/devices/device.h"

namespace emu {

namespace {

constexpr std::uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28;
// A loop's laps counted at one read at most: the next read counts on.
constexpr std::uint64_t kMaxLaps = 1u << 16;

} // namespace

bool CounterWait::observe(const Memory &memory, const DownCounter &counter, std::uint32_t pc, const LapRegs &in,
                          std::uint32_t value, std::uint64_t now, std::uint64_t instructions, std::uint64_t waited,
                          bool fetch_free)
{
    Lap &seen = laps_[1 - last_];
    lap_into(seen, memory, pc, counter.counter_address(), in, value);
    if (!seen.back) {
        streak_ = 0;
        return false;
    }
    streak_ = streak_ && pc == pc_ && seen.same_path(laps_[last_]) ? streak_ + 1 : 1;
    last_ = 1 - last_;
    each_ = {0, now - cycle_, instructions - instructions_, waited - waited_};
    pc_ = pc;
    cycle_ = now;
    instructions_ = instructions;
    waited_ = waited;
    // The laps before this read of this path, the last started where the
    // one before ended (or its load's fetch costs nothing, whatever came
    // before): what it took is what each lap after takes.
    measured_ = streak_ >= (fetch_free ? 2u : 3u) && each_.cycles != 0;
    if (!measured_)
        each_ = {};
    return true;
}

CounterWait::Skip CounterWait::count(const Memory &memory, const DownCounter &counter, std::uint64_t bound)
{
    const Lap &under_way = laps_[last_];
    std::uint64_t now = cycle_, per = each_.cycles;
    if (!per)
        return {};
    std::uint64_t cap = bound > now ? std::min(kMaxLaps, (bound - now - 1) / per) : 0;
    LapRegs at = under_way.out, probe;
    std::uint64_t k = 0;
    for (; k < cap; ++k) {
        probe = at;
        if (!again(memory, under_way, counter.counter_address(), probe, counter.counter_at(now + (k + 1) * per)))
            break;
        at = probe;
    }
    if (k == 0)
        return {};
    // The core goes on from where the lap under way leaves it, not from
    // where the laps counted would have: what differs must be what the
    // lap after them writes before it reads.
    Lap &next = laps_[1 - last_];
    lap_into(next, memory, pc_, counter.counter_address(), at, counter.counter_at(now + (k + 1) * per));
    std::uint32_t differs = (under_way.out.flags() ^ at.flags()) & (kN | kZ | kC | kV);
    for (unsigned r = 0; r < at.r.size(); ++r)
        if (((under_way.out.known | at.known) >> r & 1) && under_way.out.reg(r) != at.reg(r))
            differs |= 1u << r;
    if (differs & ~next.fresh)
        return {};
    seen_[(pc_ >> 1) % seen_.size()].laps += k;
    Skip s = each_;
    s.laps = k;
    cycle_ += k * s.cycles;
    instructions_ += k * s.instructions;
    waited_ += k * s.waited;
    return s;
}

} // namespace emu
