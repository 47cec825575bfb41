#include "emu/insight/calls.h"

#include <algorithm>
#include <utility>

#include "emu/cpu/cycles.h"
#include "emu/cpu/engine.h"
#include "emu/image/memory.h"

namespace emu {

CallTracer::CallTracer(const Engine &engine, const Cycles &cycles, const Memory &memory, bool log_calls,
                       sim::CallSink *sink, std::string timed)
    : engine_(engine), cycles_(cycles), memory_(memory), log_calls_(log_calls), sink_(sink),
      timed_name_(std::move(timed))
{
}

void CallTracer::mark(const ElfImage &image, Cycles &cycles)
{
    for (int c = 0; c < sim::kCallCount; ++c)
        if (const Symbol *s = image.find(sim::call_name(static_cast<sim::Call>(c))); s && s->function)
            cycles.mark(s->value, kCall), call_at_[s->value & ~1u] = static_cast<sim::Call>(c);
    for (const Symbol &s : image.symbols) {
        if (!s.function)
            continue;
        if (s.name == "_sbrk")
            cycles.mark(s.value, kSbrk);
        if (!timed_name_.empty() && s.name == timed_name_)
            cycles.mark(s.value, kTimed);
    }
}

void CallTracer::reset()
{
    call_ = sbrk_ = timed_ = Watch{};
}

void CallTracer::entered(std::uint32_t address, std::uint8_t marks)
{
    std::uint32_t lr = engine_.reg(Reg::lr) & ~1u, sp = engine_.reg(Reg::sp);
    if ((marks & kCall) && call_.address == kNone) {
        // Only the application's calls: one operation calling another
        // (I2C_Start calls I2C_Init) is not logged, as in the native run.
        call_ = {lr, sp};
        call_began_ = cycles_.now();
        call_record_ = {};
        call_record_.call = call_at_[address];
        call_record_.arg0 = engine_.reg(Reg::r0);
        call_record_.arg1 = engine_.reg(Reg::r1);
        if (call_record_.call == sim::Call::uart_put_string && (log_calls_ || sink_))
            call_record_.text = memory_.string_at(call_record_.arg0);
    }
    if ((marks & kSbrk) && sbrk_.address == kNone) {
        sbrk_ = {lr, sp};
        sbrk_increment_ = static_cast<std::int32_t>(engine_.reg(Reg::r0));
    }
    if ((marks & kTimed) && timed_.address == kNone) {
        timed_ = {lr, sp};
        timed_began_ = cycles_.now();
        timing_.args[0] = engine_.reg(Reg::r0);
        timing_.args[1] = engine_.reg(Reg::r1);
        timing_.args[2] = engine_.reg(Reg::r2);
    }
}

void CallTracer::returned(std::uint32_t address)
{
    std::uint32_t sp = engine_.reg(Reg::sp);
    std::uint32_t r0 = engine_.reg(Reg::r0);
    std::uint64_t now = cycles_.now();
    if (address == call_.address && sp == call_.sp) {
        call_ = Watch{};
        const sim::CallRecord &c = call_record_;
        if (sim::is_bus_call(c.call))
            i2c_busy_ += cycles_.ns(now) - cycles_.ns(call_began_);
        if (log_calls_ || sink_) {
            sim::CallRecord record = sim::make_call(c.call, cycles_.ns(call_began_), c.arg0, c.arg1, r0, c.text);
            if (sink_)
                sink_->call(record);
            if (log_calls_)
                calls_.push_back(std::move(record));
        }
    }
    if (address == sbrk_.address && sp == sbrk_.sp) {
        sbrk_ = Watch{};
        if (r0 != kNone)
            brk_max_ = std::max(brk_max_, r0 + static_cast<std::uint32_t>(sbrk_increment_));
    }
    if (address == timed_.address && sp == timed_.sp) {
        timed_ = Watch{};
        timing_.cycles = now - timed_began_;
        timed_calls_.push_back(timing_);
    }
}

} // namespace emu
