#include "platform/calls/call_log.h"

#include <cstdio>
#include <iterator>

#include "component.h"
#include "sim/formats/escape.h"

namespace sim {

namespace {

// What each operation takes and gives, in its C signature.
struct Signature {
    const char *name;
    int args;     // argument words (a string counts as its text)
    bool returns; // a result word
};

constexpr Signature kSignatures[] = {
    {"UART_UartInit", 0, false},
    {"UART_Start", 0, false},
    {"UART_UartPutString", 0, false},
    {"I2C_Init", 0, false},
    {"I2C_Start", 0, false},
    {"I2C_I2CMasterSendStart", 2, true},
    {"I2C_I2CMasterWriteByte", 1, true},
    {"I2C_I2CMasterSendRestart", 2, true},
    {"I2C_I2CMasterReadByte", 1, true},
    {"I2C_I2CMasterSendStop", 0, true},
    {"enable_interrupts", 0, false},
};
static_assert(std::size(kSignatures) == kCallCount, "one signature for each Call, in its order");

const Signature &signature(Call call)
{
    return kSignatures[static_cast<int>(call)];
}


std::string hex(std::uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(v));
    return buf;
}

std::string quoted(const std::string &text)
{
    return "\"" + escaped(text, kBusLogString) + "\"";
}

std::string status_text(std::uint32_t r)
{
    switch (r) {
    case I2C_RESULT_DONE: return "0 done";
    case I2C_RESULT_ARB_LOST: return "1 arbitration lost";
    case I2C_RESULT_NACK: return "2 not acknowledged";
    case I2C_RESULT_NOT_READY: return "4 not ready";
    case I2C_RESULT_BUS_BUSY: return "8 bus busy";
    case I2C_RESULT_BUS_ERROR: return "0x100 bus error";
    }
    return hex(r);
}

} // namespace

const char *call_name(Call call)
{
    int i = static_cast<int>(call);
    return i >= 0 && i < kCallCount ? kSignatures[i].name : "?";
}

CallRecord make_call(Call call, Ns began, std::uint32_t a0, std::uint32_t a1, std::uint32_t result, std::string text)
{
    const Signature &s = signature(call);
    return {began, call, s.args >= 1 ? a0 : 0, s.args >= 2 ? a1 : 0, s.returns ? result : 0,
            call == Call::uart_put_string ? std::move(text) : std::string()};
}

std::string log_line(const CallRecord &c)
{
    std::string args, result;
    switch (c.call) {
    case Call::uart_put_string: args = quoted(c.text); break;
    case Call::send_start:
    case Call::send_restart:
        args = "slaveAddress=" + hex(c.arg0) + ", bitRnW=" + std::to_string(c.arg1);
        result = status_text(c.result);
        break;
    case Call::write_byte:
        args = "theByte=" + hex(c.arg0);
        result = status_text(c.result);
        break;
    case Call::read_byte:
        args = "ackNack=" + std::to_string(c.arg0);
        result = c.result == I2C_READ_FAILED ? "0xFFFFFFFF failed"
                                             : hex(c.result) + " (" + std::to_string(c.result) + ")";
        break;
    case Call::send_stop: result = status_text(c.result); break;
    default: break;
    }
    std::string line = us_text(c.time);
    line.insert(0, line.size() < 12 ? 12 - line.size() : 0, ' ');
    line += " us  " + std::string(call_name(c.call)) + "(" + args + ")";
    if (!result.empty())
        line += " = " + result;
    return line + "\n";
}

} // namespace sim
