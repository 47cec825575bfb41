// The component calls of a firmware run, as the bus log shows them: the
// one vocabulary of the native run and the image run. It holds the calls'
// names, their records and their log lines; it knows neither backend.
// It is the component layer's, not the models': its names, signatures and
// result codes are the component API's (component.h), and no model of the
// bus, sensor or UART uses it; the times are the simulation's clock.
#ifndef HUMITRACE_PLATFORM_CALLS_CALL_LOG_H
#define HUMITRACE_PLATFORM_CALLS_CALL_LOG_H

#include <cstdint>
#include <string>

#include "sim/bus/clock.h"

namespace sim {

enum class Call : std::uint8_t {
    uart_init,
    uart_start,
    uart_put_string,
    i2c_init,
    i2c_start,
    send_start,
    write_byte,
    send_restart,
    read_byte,
    send_stop,
    enable_interrupts, // the last: kCallCount counts to it
};

constexpr int kCallCount = static_cast<int>(Call::enable_interrupts) + 1;

// The operation's name in the component API (and the image's symbol).
const char *call_name(Call call);

// Whether the call is one of the I2C bus operations.
constexpr bool is_bus_call(Call call)
{
    return call >= Call::send_start && call <= Call::send_stop;
}

// One component call: when it began (virtual ns), its arguments, its result
// and, for UART_UartPutString, the text. Fields a call doesn't have are 0.
struct CallRecord {
    Ns time;
    Call call;
    std::uint32_t arg0;
    std::uint32_t arg1;
    std::uint32_t result;
    std::string text;
};

// Takes each component call as it returns: a bus log written as the run
// goes, which keeps none of them.
class CallSink {
public:
    virtual void call(const CallRecord &record) = 0;

protected:
    ~CallSink() = default;
};

// A record of `call` from what a backend saw: its first two argument
// words and its return word, of which only those the operation has are
// kept. Both runs make their records here, so that they compare equal.
CallRecord make_call(Call call, Ns began, std::uint32_t a0, std::uint32_t a1, std::uint32_t result,
                     std::string text = {});

// The record as a line of the bus log, with its line end:
// "      12.345 us  I2C_I2CMasterWriteByte(theByte=0x0F) = 0 done".
std::string log_line(const CallRecord &record);

} // namespace sim

#endif
