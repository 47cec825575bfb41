#include "emu/devices/nrf_timer.h"

#include <string>

#include "platform/boards/microbit/regs.h"

namespace emu {

namespace {

using namespace microbit::timer;

constexpr std::uint32_t kCountTaskOffset = 0x008;
constexpr std::uint32_t kShutdownTaskOffset = 0x010;
constexpr std::uint32_t kCaptureEnd = kTasksCaptureOffset + 16;
constexpr std::uint32_t kCompareOffset = 0x140, kCompareEnd = 0x150;
constexpr std::uint32_t kShortsOffset = 0x200, kIntenSetOffset = 0x304, kIntenClrOffset = 0x308;
constexpr std::uint32_t kCcEnd = kCcOffset + 16;
constexpr std::uint32_t kPrescalerMax = 9;
constexpr const char *kModelled = "TIMER0 as modelled (START, STOP, CLEAR, CAPTURE[0..3], MODE, BITMODE, PRESCALER, "
                                  "CC[0..3])";

bool in(std::uint32_t offset, std::uint32_t begin, std::uint32_t end)
{
    return offset >= begin && offset < end;
}

} // namespace

std::uint32_t NrfTimer::mask() const
{
    switch (bitmode_) {
    case 0: return 0xFFFF;
    case 1: return 0xFF;
    case 2: return 0xFFFFFF;
    default: return 0xFFFFFFFF;
    }
}

std::uint32_t NrfTimer::count_at(std::uint64_t cycle) const
{
    std::uint64_t count = held_ + (running_ ? (cycle - since_) >> prescaler_ : 0);
    return static_cast<std::uint32_t>(count) & mask();
}

bool NrfTimer::peek(std::uint32_t offset, std::uint32_t &value) const
{
    if (in(offset, kCcOffset, kCcEnd))
        value = cc_[(offset - kCcOffset) / 4];
    else if (offset == kModeOffset)
        value = mode_;
    else if (offset == kBitmodeOffset)
        value = bitmode_;
    else if (offset == kPrescalerOffset)
        value = prescaler_;
    else
        return false;
    return true;
}

std::uint32_t NrfTimer::read(std::uint32_t offset, unsigned)
{
    std::uint32_t v = 0;
    if (offset <= kShutdownTaskOffset || in(offset, kTasksCaptureOffset, kCaptureEnd))
        host().fault("read of a task register of TIMER0 (write only)");
    else if (in(offset, kCompareOffset, kCompareEnd) || offset == kShortsOffset || offset == kIntenSetOffset ||
             offset == kIntenClrOffset)
        host().fault("read of TIMER0's compare events, shortcuts or interrupts, which the model does not give");
    else if (!peek(offset, v))
        no_register(kModelled, offset, false);
    return v;
}

void NrfTimer::write(std::uint32_t offset, unsigned, std::uint32_t v)
{
    std::uint64_t now = host().cycle();
    bool task = offset <= kShutdownTaskOffset || in(offset, kTasksCaptureOffset, kCaptureEnd);
    if (task && (offset & 3) == 0 && v != microbit::kTrigger)
        return host().fault("a task register of TIMER0 written " + hex32(v) + ": a task takes 1 only");
    // The manual has the prescaler and the bit mode changed only while the
    // timer is stopped; the mode too.
    auto stopped = [&](const char *what) {
        if (running_)
            host().fault(std::string("TIMER0's ") + what + " written while the timer runs (stop it first)");
        return !running_;
    };
    switch (offset) {
    case kTasksStartOffset:
        if (mode_ != kModeTimer)
            return host().fault("TIMER0 started in counter mode, which the model does not give");
        if (!running_) {
            running_ = true;
            since_ = now;
        }
        return;
    case kTasksStopOffset:
        held_ = count_at(now);
        running_ = false;
        return;
    case kTasksClearOffset:
        held_ = 0;
        since_ = now;
        return;
    case kCountTaskOffset: return host().fault("TIMER0's COUNT task in timer mode, where the chip ignores it");
    case kShutdownTaskOffset: return host().fault("TIMER0's SHUTDOWN task, which the model does not give");
    case kModeOffset:
        if (stopped("MODE"))
            mode_ = v & 1;
        return;
    case kBitmodeOffset:
        if (v > 3)
            return host().fault("TIMER0's BITMODE written " + hex32(v) + ": 0 to 3");
        if (stopped("BITMODE"))
            bitmode_ = v;
        return;
    case kPrescalerOffset:
        if (v > kPrescalerMax)
            return host().fault("TIMER0's PRESCALER written " + hex32(v) + ": 0 to 9");
        if (stopped("PRESCALER"))
            prescaler_ = v;
        return;
    }
    if (in(offset, kTasksCaptureOffset, kCaptureEnd)) {
        cc_[(offset - kTasksCaptureOffset) / 4] = count_at(now);
        return;
    }
    if (in(offset, kCcOffset, kCcEnd)) {
        cc_[(offset - kCcOffset) / 4] = v & mask();
        return;
    }
    if (in(offset, kCompareOffset, kCompareEnd) || offset == kShortsOffset || offset == kIntenSetOffset ||
        offset == kIntenClrOffset)
        return host().fault("write to TIMER0's compare events, shortcuts or interrupts, which the model does not "
                            "give");
    no_register(kModelled, offset, true);
}

std::optional<Poll> NrfTimer::polls(std::uint32_t offset) const
{
    if (in(offset, kCcOffset, kCcEnd))
        return Poll::timer;
    return std::nullopt;
}

void NrfTimer::reset()
{
    running_ = false;
    since_ = held_ = 0;
    mode_ = bitmode_ = 0;
    prescaler_ = 4;
    cc_.fill(0);
}

} // namespace emu
