#include "emu/devices/nrf_gpio.h"

#include <string>

#include "platform/boards/microbit/regs.h"

namespace emu {

namespace {

using namespace microbit::gpio;

constexpr std::uint32_t kDirSetOffset = 0x518, kDirClrOffset = 0x51C;
constexpr std::uint32_t kPinCnfEnd = kPinCnfOffset + 32 * 4;
// Out of reset each pin is an input with its buffer disconnected.
constexpr std::uint32_t kPinCnfReset = kInputDisconnect;
// PIN_CNF's implemented bits: DIR, INPUT, PULL, DRIVE, SENSE (17:16).
constexpr std::uint32_t kPinCnfBits = 0x0003070F;
constexpr const char *kModelled = "GPIO as modelled (OUT, OUTSET, OUTCLR, IN, DIR, DIRSET, DIRCLR, PIN_CNF[0..31])";

struct BusPin {
    unsigned pin;
    sim::Line line;
    const char *name;
};
constexpr BusPin kBusPins[] = {{microbit::kPinScl, sim::Line::scl, "SCL"}, {microbit::kPinSda, sim::Line::sda, "SDA"}};

unsigned drive_of(std::uint32_t cnf)
{
    return (cnf >> kDriveShift) & 7;
}
// DRIVE 4 and 5 (D0S1, D0H1) disconnect a 0; 6 and 7 (S0D1, H0D1) a 1.
bool drives_low(std::uint32_t cnf)
{
    return drive_of(cnf) != 4 && drive_of(cnf) != 5;
}
bool drives_high(std::uint32_t cnf)
{
    return drive_of(cnf) != 6 && drive_of(cnf) != 7;
}

} // namespace

NrfGpio::NrfGpio(const char *name, std::uint32_t base, DeviceHost &host, sim::Bus &bus)
    : Device(name, base, host), bus_(bus), lines_(bus.attach(nullptr, sim::Role::master))
{
    cnf_.fill(kPinCnfReset);
}

std::uint32_t NrfGpio::dir() const
{
    std::uint32_t d = 0;
    for (unsigned i = 0; i < 32; ++i)
        d |= (cnf_[i] & kDirOutput) << i;
    return d;
}

std::uint32_t NrfGpio::in() const
{
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 32; ++i) {
        std::uint32_t c = cnf_[i];
        if (c & kInputDisconnect)
            continue; // the manual: a disconnected input buffer reads 0
        bool level = false;
        bool out = (out_ >> i) & 1;
        if (i == microbit::kPinScl)
            level = bus_.scl();
        else if (i == microbit::kPinSda)
            level = bus_.sda();
        else if ((c & kDirOutput) && (out ? drives_high(c) : drives_low(c)))
            level = out;
        else
            level = ((c >> kPullShift) & 3) == 3; // a pull-up; a pull-down or a floating pin reads 0
        v |= std::uint32_t{level} << i;
    }
    return v;
}

bool NrfGpio::peek(std::uint32_t offset, std::uint32_t &value) const
{
    if (offset >= kPinCnfOffset && offset < kPinCnfEnd)
        value = cnf_[(offset - kPinCnfOffset) / 4];
    else if (offset == kOutOffset || offset == kOutSetOffset || offset == kOutClrOffset)
        value = out_;
    else if (offset == kInOffset)
        value = in();
    else if (offset == kDirOffset || offset == kDirSetOffset || offset == kDirClrOffset)
        value = dir();
    else
        return false;
    return true;
}

std::uint32_t NrfGpio::read(std::uint32_t offset, unsigned)
{
    std::uint32_t v = 0;
    if (!peek(offset, v))
        no_register(kModelled, offset, false);
    return v;
}

void NrfGpio::write(std::uint32_t offset, unsigned, std::uint32_t v)
{
    auto set_dir = [&](std::uint32_t d) {
        for (unsigned i = 0; i < 32; ++i)
            cnf_[i] = (cnf_[i] & ~kDirOutput) | ((d >> i) & 1);
    };
    if (offset >= kPinCnfOffset && offset < kPinCnfEnd) {
        if (v & ~kPinCnfBits)
            return host().fault("GPIO PIN_CNF[" + std::to_string((offset - kPinCnfOffset) / 4) + "] written " +
                                hex32(v) + ": bits outside its fields (0x0003070F)");
        cnf_[(offset - kPinCnfOffset) / 4] = v;
    } else if (offset == kOutOffset) {
        out_ = v;
    } else if (offset == kOutSetOffset) {
        out_ |= v;
    } else if (offset == kOutClrOffset) {
        out_ &= ~v;
    } else if (offset == kInOffset) {
        return host().fault("write to GPIO's IN, which is read only");
    } else if (offset == kDirOffset) {
        set_dir(v);
    } else if (offset == kDirSetOffset) {
        set_dir(dir() | v);
    } else if (offset == kDirClrOffset) {
        set_dir(dir() & ~v);
    } else {
        return no_register(kModelled, offset, true);
    }
    update();
}

void NrfGpio::update()
{
    for (const BusPin &p : kBusPins) {
        std::uint32_t c = cnf_[p.pin];
        bool output = c & kDirOutput;
        bool out = (out_ >> p.pin) & 1;
        if (output && out && drives_high(c))
            return host().fault(std::string("GPIO P0.") + std::to_string(p.pin) + " drives " + p.name +
                                " high (PIN_CNF " + hex32(c) +
                                "): the bus is open drain, a pin may only drive it low (DRIVE S0D1)");
        bus_.drive(lines_, p.line, output && !out && drives_low(c));
    }
}

void NrfGpio::reset()
{
    out_ = 0;
    cnf_.fill(kPinCnfReset);
    for (const BusPin &p : kBusPins)
        bus_.drive(lines_, p.line, false);
}

} // namespace emu
