#include "scs.h"

namespace emu {

namespace {

// Cortex-M0 r0p0.
constexpr std::uint32_t kCpuid = 0x410CC200;
constexpr const char *kModelled = "the modelled System Control Space";

bool is_priority(std::uint32_t offset)
{
    return offset >= 0x400 && offset < 0x420;
}

} // namespace

std::uint32_t Scs::read(std::uint32_t offset, unsigned)
{
    if (offset >= kSysTickOffset && offset < kSysTickEnd)
        return systick_.read(offset - kSysTickOffset);
    switch (offset) {
    case 0x100:
    case 0x180: return nvic_enabled_;
    case 0xD00: return kCpuid;
    }
    if (is_priority(offset))
        return nvic_priority_[(offset - 0x400) / 4];
    no_register(kModelled, offset, false);
    return 0;
}

bool Scs::peek(std::uint32_t offset, std::uint32_t &value) const
{
    if (offset >= kSysTickOffset && offset < kSysTickEnd)
        value = systick_.peek(offset - kSysTickOffset, host().cycle());
    else if (offset == 0x100 || offset == 0x180)
        value = nvic_enabled_;
    else if (offset == 0xD00)
        value = kCpuid;
    else if (is_priority(offset))
        value = nvic_priority_[(offset - 0x400) / 4];
    else
        return false;
    return true;
}

void Scs::write(std::uint32_t offset, unsigned, std::uint32_t v)
{
    if (offset >= kSysTickOffset && offset < kSysTickEnd)
        return systick_.write(offset - kSysTickOffset, v);
    switch (offset) {
    case 0x100: nvic_enabled_ |= v; return;
    case 0x180: nvic_enabled_ &= ~v; return;
    case 0xD00: return host().fault("write to the read-only CPUID");
    }
    if (is_priority(offset)) {
        // The Cortex-M0 implements the top two bits of each priority.
        nvic_priority_[(offset - 0x400) / 4] = v & 0xC0C0C0C0u;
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
