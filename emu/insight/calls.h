// The component-call tracer: from the image's symbols it knows where the
// component operations (and _sbrk, and a timed function) begin; it
// takes each call's arguments at entry and its result at the return,
// and hands them on as the bus log's records, or keeps them. It sees
// registers and memory, never a device.
#ifndef HUMITRACE_EMU_INSIGHT_CALLS_H
#define HUMITRACE_EMU_INSIGHT_CALLS_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/image/elf_image.h"
#include "platform/calls/call_log.h"

namespace emu {

class Cycles;
class Engine;
struct Memory;

struct TimedCall {
    std::uint64_t cycles; // entry to return
    std::uint32_t args[3];
};

class CallTracer {
public:
    // `log_calls`: keep the records (calls()); `sink`: hand each on as
    // its call returns (may be null). `timed`: a function whose calls are
    // timed (benchmarks), or empty.
    CallTracer(const Engine &engine, const Cycles &cycles, const Memory &memory, bool log_calls,
               sim::CallSink *sink, std::string timed);

    // Marks the entries it watches for in `cycles`.
    void mark(const ElfImage &image, Cycles &cycles);
    // A return is awaited at `address`.
    bool awaits(std::uint32_t address) const
    {
        return address == call_.address || address == sbrk_.address || address == timed_.address;
    }
    void entered(std::uint32_t address, std::uint8_t marks);
    void returned(std::uint32_t address);
    // A core reset: no call returns any more.
    void reset();

    const std::vector<sim::CallRecord> &calls() const { return calls_; }
    const std::vector<TimedCall> &timed_calls() const { return timed_calls_; }
    // Virtual time inside the I2C bus operations, call to return.
    sim::Ns i2c_busy() const { return i2c_busy_; }
    // The highest program break _sbrk handed out, from `start`.
    std::uint32_t brk_max(std::uint32_t start) const { return brk_max_ > start ? brk_max_ : start; }

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    // A return being waited for: the address and the stack pointer the
    // caller will be back at.
    struct Watch {
        std::uint32_t address = kNone;
        std::uint32_t sp = 0;
    };

    const Engine &engine_;
    const Cycles &cycles_;
    const Memory &memory_;
    bool log_calls_;
    sim::CallSink *sink_;
    std::string timed_name_;

    std::unordered_map<std::uint32_t, sim::Call> call_at_;
    Watch call_, sbrk_, timed_;
    sim::CallRecord call_record_{};
    std::uint64_t call_began_ = 0;
    std::vector<sim::CallRecord> calls_;
    sim::Ns i2c_busy_ = 0;
    std::int32_t sbrk_increment_ = 0;
    std::uint32_t brk_max_ = 0;
    std::vector<TimedCall> timed_calls_;
    TimedCall timing_{};
    std::uint64_t timed_began_ = 0;
};

} // namespace emu

#endif
