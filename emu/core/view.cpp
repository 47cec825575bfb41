#include "emu/core/view.h"

#include "emu/boards/board_map.h"

namespace emu {

std::uint32_t MachineView::reg(unsigned n) const
{
    if (n <= 12)
        return engine_.reg(static_cast<Reg>(n));
    switch (n) {
    case kRegSp: return engine_.reg(Reg::sp);
    case kRegLr: return engine_.reg(Reg::lr);
    case kRegPc: return pc_ & ~1u;
    case kRegXpsr: return engine_.reg(Reg::xpsr);
    default: return 0;
    }
}

void MachineView::set_reg(unsigned n, std::uint32_t value)
{
    if (n <= 12)
        return engine_.set_reg(static_cast<Reg>(n), value);
    switch (n) {
    case kRegSp:
        // The core ignores bits [1:0] of what is written to SP.
        engine_.set_reg(Reg::msp, value & ~3u);
        engine_.set_reg(Reg::sp, value & ~3u);
        return;
    case kRegLr: return engine_.set_reg(Reg::lr, value);
    case kRegPc: pc_ = value | 1; return; // Thumb: the core has no ARM state
    case kRegXpsr: return engine_.set_reg(Reg::xpsr, value);
    default: return;
    }
}

bool MachineView::read(std::uint32_t address, std::uint8_t *to, std::uint32_t size) const
{
    for (std::uint32_t i = 0; i < size; ++i) {
        std::uint32_t a = address + i;
        if (a < address)
            return false; // wrapped past the top of the map
        if (a < spec_.flash_size) {
            to[i] = memory_.flash[a];
            continue;
        }
        if (Memory::in_ram(a, 1)) {
            to[i] = memory_.ram[a - kRamBase];
            continue;
        }
        const DeviceSpec *spec = spec_.at(a);
        const Device *device = spec ? devices_[static_cast<std::size_t>(spec - spec_.devices.data())] : nullptr;
        std::uint32_t word = 0;
        if (!device || !device->peek((a - device->base()) & ~3u, word))
            return false;
        to[i] = static_cast<std::uint8_t>(word >> (8 * (a & 3)));
    }
    return true;
}

bool MachineView::write(std::uint32_t address, const std::uint8_t *from, std::uint32_t size)
{
    if (size == 0)
        return true;
    if (size > kRamSize || !Memory::in_ram(address, size))
        return false;
    // As a store of the core's: what the cycle model decoded there is
    // decoded anew, both cores' translations and the blocks worked out
    // over those bytes are dropped.
    cycles_.stored(address, size);
    if (!engine_.write(address, from, size))
        return false;
    forget_blocks_(address, size);
    return true;
}

} // namespace emu
