#include "emu/devices/systick.h"

#include "platform/boards/emulated/regs.h"

namespace emu {

namespace {

using namespace board::systick;

// No reference clock (NOREF); 10 ms is 480,000 cycles of the core clock.
constexpr std::uint32_t kSysTickCalib = 0x80000000u | (board::kCpuHz / 100 - 1);
constexpr std::uint64_t kNever = ~std::uint64_t{0};

} // namespace

std::uint32_t SysTick::value(std::uint64_t now) const
{
    if (!enabled_)
        return base_value_;
    std::uint64_t n = now - base_cycle_;
    if (n <= base_value_)
        return static_cast<std::uint32_t>(base_value_ - n);
    if (rvr_ == 0)
        return 0;
    std::uint64_t m = n - base_value_ - 1;
    return static_cast<std::uint32_t>(rvr_ - m % (std::uint64_t{rvr_} + 1));
}

bool SysTick::counted_to_zero(std::uint64_t now) const
{
    if (!enabled_ || now <= checked_)
        return false;
    std::uint64_t lo = checked_ - base_cycle_ + 1, hi = now - base_cycle_;
    std::uint64_t period = std::uint64_t{rvr_} + 1;
    std::uint64_t first = base_value_ ? base_value_ : (rvr_ ? period : kNever);
    std::uint64_t n = first;
    if (n < lo && rvr_)
        n = first + (lo - first + period - 1) / period * period;
    return n >= lo && n <= hi;
}

void SysTick::fold(std::uint64_t now)
{
    if (counted_to_zero(now))
        countflag_ = true;
    checked_ = now;
}

std::uint32_t SysTick::csr(std::uint64_t now) const
{
    bool counted = countflag_ || counted_to_zero(now);
    return (enabled_ ? kCsrEnable : 0u) | kCsrProcessorClock | (counted ? kCsrCountFlag : 0u);
}

std::uint32_t SysTick::peek(std::uint32_t offset, std::uint64_t now) const
{
    switch (offset) {
    case kCsrOffset: return csr(now);
    case kRvrOffset: return rvr_;
    case kCvrOffset: return value(now);
    default: return kSysTickCalib;
    }
}

void SysTick::rebase(std::uint64_t now)
{
    fold(now);
    base_value_ = value(now);
    base_cycle_ = now;
}

void SysTick::reset(std::uint64_t now)
{
    enabled_ = false;
    rvr_ = base_value_ = 0;
    countflag_ = false;
    base_cycle_ = checked_ = now;
}

std::uint32_t SysTick::read(std::uint32_t offset)
{
    std::uint64_t now = host_.cycle();
    switch (offset) {
    case kCsrOffset: {
        // A read clears COUNTFLAG.
        std::uint32_t v = csr(now);
        checked_ = now;
        countflag_ = false;
        return v;
    }
    case kRvrOffset: return rvr_;
    case kCvrOffset: return value(now);
    default: return kSysTickCalib;
    }
}

void SysTick::write(std::uint32_t offset, std::uint32_t v)
{
    std::uint64_t now = host_.cycle();
    switch (offset) {
    case kCsrOffset:
        if (v & kCsrTickInt)
            return host_.fault("SysTick's interrupt enabled (TICKINT): the model takes no exceptions");
        rebase(now);
        enabled_ = v & kCsrEnable;
        return;
    case kRvrOffset:
        rebase(now);
        rvr_ = v & kMask;
        return;
    case kCvrOffset:
        fold(now);
        base_value_ = 0;
        base_cycle_ = now;
        countflag_ = false;
        return;
    default: host_.fault("write to the read-only SYST_CALIB");
    }
}

} // namespace emu
