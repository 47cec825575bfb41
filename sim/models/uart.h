// The UART transmitter: an 8-entry FIFO in front of a shift register,
// 8N1 at 114,286 bit/s. A character moves from the FIFO to the shifter
// when the previous one's stop bit ends, and occupies the line for ten bit
// times. The sent characters are kept with their start times.
#ifndef HUMITRACE_SIM_MODELS_UART_H
#define HUMITRACE_SIM_MODELS_UART_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/bus/clock.h"

namespace sim {

class Uart;

// Told of each character the UART queues: a waveform written as the run
// goes takes the characters from sent() as their start bits come.
class UartWatcher {
public:
    virtual void queued(const Uart &uart) = 0;

protected:
    ~UartWatcher() = default;
};

class Uart {
public:
    static constexpr Ns kBitNs = 8750;
    static constexpr Ns kCharNs = 10 * kBitNs;
    static constexpr std::size_t kFifoDepth = 8;

    struct Char {
        std::uint8_t byte;
        Ns start; // start bit begins
    };

    explicit Uart(Clock &clock) : clock_(clock) {}
    const Clock &clock() const { return clock_; }

    // Another board's serial line: a bit of `bit_ps` picoseconds (a rate
    // that is no whole number of ns a bit keeps its fraction over a run)
    // and a transmit FIFO `depth` characters deep (1: the shifter alone).
    // Set before the first character.
    void set_line(std::uint64_t bit_ps, std::size_t depth)
    {
        bit_ps_ = bit_ps;
        depth_ = depth;
    }
    std::uint64_t bit_ps() const { return bit_ps_; }
    std::uint64_t char_ps() const { return 10 * bit_ps_; }
    // A bit's time to the nearest ns (waveforms).
    Ns bit_ns() const { return (bit_ps_ + 500) / 1000; }
    std::size_t depth() const { return depth_; }

    // Queues one character, first waiting (in virtual time) while the FIFO
    // is full.
    void put(std::uint8_t byte)
    {
        for (;;) {
            while (next_ < sent_.size() && sent_[next_].start <= clock_.now())
                ++next_;
            if (sent_.size() - next_ < depth_)
                break;
            clock_.advance(sent_[next_].start - clock_.now());
        }
        std::uint64_t start_ps = std::max<std::uint64_t>(clock_.now() * 1000, free_ps_);
        free_ps_ = start_ps + char_ps();
        sent_.push_back({byte, (start_ps + 999) / 1000});
        if (watcher_)
            watcher_->queued(*this);
    }
    void watch(UartWatcher *watcher) { watcher_ = watcher; }

    // Characters accepted that have not yet moved to the shift register,
    // at the current time. Never waits: a polling transmitter asks this.
    std::size_t waiting() const
    {
        while (next_ < sent_.size() && sent_[next_].start <= clock_.now())
            ++next_;
        return sent_.size() - next_;
    }
    bool fifo_full() const { return waiting() >= depth_; }

    // The transmitter's reset: the characters still in the FIFO are lost,
    // and the one in the shift register is finished, as a shifter would.
    void clear_fifo()
    {
        waiting();
        sent_.resize(next_);
        free_ps_ = sent_.empty() ? 0 : line_free_after(sent_.back());
    }

    const std::vector<Char> &sent() const { return sent_; }

    std::string text() const
    {
        std::string s;
        s.reserve(sent_.size());
        for (const Char &c : sent_)
            s.push_back(static_cast<char>(c.byte));
        return s;
    }

    // When the stop bit of the last character ends (0 if nothing was sent).
    Ns idle_at() const { return (free_ps_ + 999) / 1000; }
    // When character `c`'s stop bit ends, to the ns at or after it.
    Ns end_of(const Char &c) const { return (line_free_after(c) + 999) / 1000; }

private:
    std::uint64_t line_free_after(const Char &c) const { return c.start * 1000 + char_ps(); }

    std::uint64_t bit_ps_ = kBitNs * 1000;
    std::size_t depth_ = kFifoDepth;
    std::uint64_t free_ps_ = 0; // when the line is free for the next start bit
    Clock &clock_;
    std::vector<Char> sent_;
    mutable std::size_t next_ = 0; // first character not yet in the shifter
    UartWatcher *watcher_ = nullptr;
};

} // namespace sim

#endif
