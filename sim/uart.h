// The UART transmitter: an 8-entry FIFO in front of a shift register,
// 8N1 at 114,286 bit/s. A character moves from the FIFO to the shifter
// when the previous one's stop bit ends, and occupies the line for ten bit
// times. The sent characters are kept with their start times.
#ifndef HUMITRACE_SIM_UART_H
#define HUMITRACE_SIM_UART_H

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"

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

    // Queues one character, first waiting (in virtual time) while the FIFO
    // is full.
    void put(std::uint8_t byte)
    {
        for (;;) {
            while (next_ < sent_.size() && sent_[next_].start <= clock_.now())
                ++next_;
            if (sent_.size() - next_ < kFifoDepth)
                break;
            clock_.advance(sent_[next_].start - clock_.now());
        }
        Ns start = clock_.now();
        if (!sent_.empty() && sent_.back().start + kCharNs > start)
            start = sent_.back().start + kCharNs;
        sent_.push_back({byte, start});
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
    bool fifo_full() const { return waiting() >= kFifoDepth; }

    // The transmitter's reset: the characters still in the FIFO are lost,
    // and the one in the shift register is finished, as a shifter would.
    void clear_fifo()
    {
        waiting();
        sent_.resize(next_);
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
    Ns idle_at() const { return sent_.empty() ? 0 : sent_.back().start + kCharNs; }

private:
    Clock &clock_;
    std::vector<Char> sent_;
    mutable std::size_t next_ = 0; // first character not yet in the shifter
    UartWatcher *watcher_ = nullptr;
};

} // namespace sim

#endif
