#include "sim/faults/faults.h"

#include <algorithm>

namespace sim {

namespace {

// Where the misplaced START of bus-error goes: a quarter bit into the
// high phase.
constexpr Ns kQuarterNs = 2500;
constexpr std::uint64_t kMaxUs = 10000000;
// Our address byte and, from the run plan, the register byte of each of
// the run's transactions: the bytes a rival contends with.
constexpr unsigned kOurAddressByte = 0xBE;
// The rival's address byte differs from ours at the bit it contends and
// goes on as 0x28's write address (0101 0000) after it: a device that is
// not on the bus, never the general call.
constexpr unsigned kRivalTail = 0x28u << 1;

// `ours` with bit `bit` (1 the MSB) flipped, and `tail`'s bits after it.
unsigned contending(unsigned ours, int bit, unsigned tail)
{
    unsigned flip = 0x80u >> (bit - 1);
    unsigned before = ~((flip << 1) - 1) & 0xFFu;
    return (ours & before) | (~ours & flip) | (tail & (flip - 1));
}

// sda-glitch: where in the SCL high phase the glitch begins, and how long.
// The master's high phase is 4.9 us: the glitch sits in its middle.
constexpr Ns kGlitchDelayNs = 1950;
constexpr Ns kGlitchNs = 1000;

// Decimal digits only, at most `max`.
bool parse_count(const std::string &s, std::uint64_t max, std::uint64_t &value)
{
    if (s.empty() || s.size() > 9)
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v < 1 || v > max)
        return false;
    value = v;
    return true;
}

} // namespace

std::optional<Fault> parse_fault(const std::string &spec, std::string &error)
{
    std::string quoted = "\"" + spec + "\"";
    auto at = spec.find('@');
    std::string name = spec.substr(0, at);
    const FaultKindInfo *kind = find_fault_kind(name);
    if (!kind) {
        error = quoted + ": unknown fault \"" + name + "\" (" + fault_syntaxes() + ")";
        return std::nullopt;
    }
    Fault f;
    f.kind = kind->kind;
    if (kind->param == FaultParam::none) {
        if (at != std::string::npos) {
            error = quoted + ": " + name + " takes no transaction number";
            return std::nullopt;
        }
        return f;
    }
    if (at == std::string::npos) {
        error = quoted + ": needs a transaction number, " + name + "@N with N from 1 to 24";
        return std::nullopt;
    }
    // N, then ".B" for a pulse or a bit, or ":US" for a duration.
    std::string rest = spec.substr(at + 1);
    bool pulse = kind->param == FaultParam::pulse;
    bool bit = kind->param == FaultParam::bit;
    auto sep = rest.find(pulse || bit ? '.' : ':');
    std::string n = rest.substr(0, sep);
    std::uint64_t value = 0;
    if (!parse_count(n, kTransactions, value)) {
        error = quoted + ": transaction \"" + n + "\" is not a number from 1 to 24";
        return std::nullopt;
    }
    f.transaction = static_cast<int>(value);
    if (bit) {
        if (sep == std::string::npos)
            return f;
        std::string b = rest.substr(sep + 1);
        f.in_register = !b.empty() && b[0] == 'r';
        if (!parse_count(b.substr(f.in_register ? 1 : 0), 8, value)) {
            error = quoted + ": bit \"" + b + "\" is not B or rB with B from 1 to 8 (1 the first bit sent)";
            return std::nullopt;
        }
        f.bit = static_cast<int>(value);
        return f;
    }
    if (pulse) {
        if (sep == std::string::npos) {
            error = quoted + ": needs a pulse, " + name + "@N.B with B from 1 to " + std::to_string(kMaxPulses);
            return std::nullopt;
        }
        std::string b = rest.substr(sep + 1);
        if (!parse_count(b, kMaxPulses, value)) {
            error = quoted + ": pulse \"" + b + "\" is not a number from 1 to " + std::to_string(kMaxPulses);
            return std::nullopt;
        }
        f.pulse = static_cast<int>(value);
        return f;
    }
    if (sep == std::string::npos) {
        if (kind->param == FaultParam::duration) {
            error = quoted + ": needs a duration, " + name + "@N:US in microseconds";
            return std::nullopt;
        }
        return f;
    }
    if (kind->param == FaultParam::transaction) {
        error = quoted + ": " + name + " takes no duration";
        return std::nullopt;
    }
    std::string us = rest.substr(sep + 1);
    if (!parse_count(us, kMaxUs, value)) {
        error = quoted + ": duration \"" + us + "\" is not a whole number of microseconds from 1 to " +
                std::to_string(kMaxUs);
        return std::nullopt;
    }
    f.ns = value * 1000;
    return f;
}

std::string to_string(const Fault &fault)
{
    const FaultKindInfo &kind = fault_kind(fault.kind);
    std::string s = kind.name;
    if (kind.param == FaultParam::none)
        return s;
    // Appended piece by piece: `"@" + std::to_string(...)` draws a false
    // -Wrestrict from GCC 12 at -O3 (a Release build).
    s += '@';
    s += std::to_string(fault.transaction);
    if (kind.param == FaultParam::pulse) {
        s += '.';
        s += std::to_string(fault.pulse);
    } else if (kind.param == FaultParam::bit && (fault.bit != 1 || fault.in_register)) {
        s += fault.in_register ? ".r" : ".";
        s += std::to_string(fault.bit);
    } else if (fault.ns) {
        s += ':';
        s += std::to_string(fault.ns / 1000);
    }
    return s;
}

FaultInjector::FaultInjector(Board &board, const std::vector<Fault> &faults)
    : b_(board), faults_(faults), me_(board.bus.attach(this, Role::fault)), glitch_handle_(board.bus.attach(nullptr, Role::fault))
{
    b_.clock.add(this);
    for (const Fault &f : faults_) {
        if (f.kind == FaultKind::absent)
            b_.sensor.image.present = false;
        if (f.kind == FaultKind::sda_low || f.kind == FaultKind::scl_low)
            holds_.push_back({f.kind == FaultKind::sda_low ? Line::sda : Line::scl, f.transaction,
                              sda_low_pulses(f), b_.bus.attach(nullptr, Role::fault)});
    }
    for (const Fault &f : faults_)
        if (f.kind == FaultKind::arbitration && !rival_)
            rival_ = std::make_unique<RivalMaster>(b_, Role::fault);
    // Stuck from the first transaction: stuck from reset.
    for (Hold &h : holds_)
        if (h.from == 1)
            engage(h);
}

bool FaultInjector::own_edge() const
{
    int by = b_.bus.edge_by();
    if (by == me_ || by == glitch_handle_)
        return true;
    for (const Hold &h : holds_)
        if (by == h.handle)
            return true;
    return false;
}

void FaultInjector::engage(Hold &hold)
{
    if (hold.engaged)
        return;
    hold.engaged = true;
    drive(hold.handle, hold.line, true);
}

void FaultInjector::schedule(Ns at, Action action)
{
    pending_.push_back({at, action});
    wake_at = std::min(wake_at, at);
}

void FaultInjector::new_transaction()
{
    int txn = count_.number();
    b_.sensor.refuse = Sensor::Refuse::none;
    glitch_armed_ = false;
    stretch_ = 0;
    glitch_pulse_ = 0;
    pulses_ = 0;
    for (const Fault &f : faults_) {
        if (f.transaction != txn)
            continue;
        switch (f.kind) {
        case FaultKind::nack_addr: b_.sensor.refuse = Sensor::Refuse::write_address; break;
        case FaultKind::nack_reg: b_.sensor.refuse = Sensor::Refuse::register_byte; break;
        case FaultKind::nack_read: b_.sensor.refuse = Sensor::Refuse::read_address; break;
        case FaultKind::arbitration: contend(f, b_.clock.now()); break;
        case FaultKind::bus_error: glitch_armed_ = true; break;
        case FaultKind::stretch: stretch_ = f.ns; break;
        case FaultKind::sda_glitch: glitch_pulse_ = f.pulse; break;
        case FaultKind::absent:
        case FaultKind::sda_low:
        case FaultKind::scl_low: break;
        }
    }
    // A stuck line whose transaction follows one that ended without a
    // STOP takes hold at this START instead.
    for (Hold &h : holds_)
        if (h.from <= txn)
            engage(h);
}

// The rival starts inside our START's hold, as a master that found the
// bus idle at the same moment would. Against the address it sends its own
// and stops (nobody answers it); against the register byte it sends our
// address, its own register and reads one byte: only the sensor's pointer
// moves.
void FaultInjector::contend(const Fault &f, Ns now)
{
    if (rival_->busy())
        return;
    using S = RivalMaster::Symbol;
    std::vector<S> frame;
    if (f.in_register) {
        unsigned reg = plan_transaction(f.transaction).register_byte;
        frame = {{S::send, static_cast<std::uint8_t>(kOurAddressByte)},
                 {S::send, static_cast<std::uint8_t>(contending(reg, f.bit, 0))},
                 {S::restart},
                 {S::send, static_cast<std::uint8_t>(kOurAddressByte | 1u)},
                 {S::receive, 0},
                 {S::stop}};
    } else {
        frame = {{S::send, static_cast<std::uint8_t>(contending(kOurAddressByte, f.bit, kRivalTail))}, {S::stop}};
    }
    rival_->start(now + f.rival.offset, f.rival, std::move(frame));
}

void FaultInjector::on_lines(Bus &, bool scl, bool sda, bool was_scl, bool was_sda)
{
    Ns now = b_.clock.now();
    // START or repeated START, STOP: ours (a stuck line taking hold, the
    // misplaced START) begin and end nothing.
    TransactionCount::Step step = count_.edge(now, scl, sda, was_scl, was_sda, !own_edge());
    if (step == TransactionCount::Step::begun || step == TransactionCount::Step::repeated) {
        if (step == TransactionCount::Step::begun)
            new_transaction();
        rises_ = falls_ = 0;
    } else if (step == TransactionCount::Step::ended) {
        // The transaction before a stuck line's is over: the line is
        // held from here, before the next START can look at the bus.
        for (Hold &h : holds_)
            if (h.from == count_.number() + 1)
                engage(h);
    } else if (scl && !was_scl) {
        ++rises_;
        if (glitch_pulse_ && ++pulses_ == glitch_pulse_) {
            glitch_pulse_ = 0;
            schedule(now + kGlitchDelayNs, Action::sda_glitch_on);
        }
        for (Hold &h : holds_)
            if (h.line == Line::sda && h.engaged && !h.released && h.pulses_to_release)
                ++h.pulses;
        if (glitch_armed_ && count_.starts() == 1 && rises_ >= 4 && sda) {
            glitch_armed_ = false;
            schedule(now + kQuarterNs, Action::glitch);
        }
    } else if (!scl && was_scl) {
        ++falls_;
        if (glitch_on_) {
            glitch_on_ = false;
            drive(glitch_handle_, Line::sda, false);
        }
        // A target changes SDA while SCL is low.
        for (Hold &h : holds_) {
            if (h.line == Line::sda && h.engaged && !h.released && h.pulses_to_release &&
                h.pulses >= h.pulses_to_release) {
                h.released = true;
                drive(h.handle, Line::sda, false);
            }
        }
        // The read address acknowledged: the sensor stretches the clock
        // before its first data bit.
        if (stretch_ && count_.starts() == 2 && falls_ == 10) {
            b_.sensor.hold_scl(true);
            schedule(now + stretch_, Action::stretch_end);
            stretch_ = 0;
        }
    }
}

void FaultInjector::on_wake(Ns now)
{
    for (;;) {
        auto due = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
            if (it->at <= now && (due == pending_.end() || it->at < due->at))
                due = it;
        if (due == pending_.end())
            break;
        Pending p = *due;
        pending_.erase(due);
        switch (p.action) {
        case Action::glitch:
            // Half-way through a bit with SDA high: pull it low, a START
            // that does not belong there.
            if (b_.bus.scl() && b_.bus.sda()) {
                glitch_on_ = true;
                drive(glitch_handle_, Line::sda, true);
            }
            break;
        case Action::sda_glitch_on:
            // Only on a high SDA under a high SCL: on a low SDA the glitch
            // changes nothing.
            if (b_.bus.scl() && b_.bus.sda()) {
                sda_glitch_on_ = true;
                drive(glitch_handle_, Line::sda, true);
                schedule(now + kGlitchNs, Action::sda_glitch_off);
            }
            break;
        case Action::sda_glitch_off:
            if (sda_glitch_on_) {
                sda_glitch_on_ = false;
                drive(glitch_handle_, Line::sda, false);
            }
            break;
        case Action::stretch_end: b_.sensor.hold_scl(false); break;
        }
    }
    wake_at = kNever;
    for (const Pending &p : pending_)
        wake_at = std::min(wake_at, p.at);
}

} // namespace sim
