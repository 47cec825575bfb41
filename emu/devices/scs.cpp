#include "emu/devices/scs.h"

namespace emu {

namespace {

using namespace board::scs;

// Cortex-M0 r0p0.
constexpr std::uint32_t kCpuid = 0x410CC200;
constexpr const char *kModelled = "the modelled System Control Space";

bool is_systick(std::uint32_t offset)
{
    return offset >= kSysTickOffset && offset < kSysTickEnd;
}

bool is_priority(std::uint32_t offset)
{
    return offset >= kIprOffset && offset < kIprEnd;
}

} // namespace

bool Scs::lacks_systick(std::uint32_t offset, bool write)
{
    if (has_systick_ || !is_systick(offset))
        return false;
    host().fault(std::string(write ? "write to " : "read of ") + hex32(base() + offset) +
                 ", a SysTick register: this chip has no SysTick (0xE000E010 to 0xE000E01F)");
    return true;
}

std::optional<Poll> Scs::polls(std::uint32_t offset) const
{
    if (has_systick_ && is_systick(offset))
        return Poll::systick;
    return std::nullopt;
}

std::uint32_t Scs::read(std::uint32_t offset, unsigned)
{
    if (lacks_systick(offset, false))
        return 0;
    if (is_systick(offset))
        return systick_.read(offset - kSysTickOffset);
    switch (offset) {
    case kIserOffset:
    case kIcerOffset: return nvic_enabled_;
    case kCpuidOffset: return kCpuid;
    }
    if (is_priority(offset))
        return nvic_priority_[(offset - kIprOffset) / 4];
    no_register(kModelled, offset, false);
    return 0;
}

bool Scs::peek(std::uint32_t offset, std::uint32_t &value) const
{
    if (is_systick(offset) && !has_systick_)
        return false;
    if (is_systick(offset))
        value = systick_.peek(offset - kSysTickOffset, host().cycle());
    else if (offset == kIserOffset || offset == kIcerOffset)
        value = nvic_enabled_;
    else if (offset == kCpuidOffset)
        value = kCpuid;
    else if (is_priority(offset))
        value = nvic_priority_[(offset - kIprOffset) / 4];
    else
        return false;
    return true;
}

void Scs::write(std::uint32_t offset, unsigned, std::uint32_t v)
{
    if (lacks_systick(offset, true))
        return;
    if (is_systick(offset))
        return systick_.write(offset - kSysTickOffset, v);
    switch (offset) {
    case kIserOffset: nvic_enabled_ |= v; return;
    case kIcerOffset: nvic_enabled_ &= ~v; return;
    case kCpuidOffset: return host().fault("write to the read-only CPUID");
    }
    if (is_priority(offset)) {
        // The Cortex-M0 implements the top two bits of each priority.
        nvic_priority_[(offset - kIprOffset) / 4] = v & board::nvic::kPriorityMask;
        return;
    }
    no_register(kModelled, offset, true);
}

void Scs::reset()
{
    systick_.reset(host().cycle());
    nvic_enabled_ = 0;
    nvic_priority_.fill(0);
}

} // namespace emu
