// Component calls out of order, one row a short sequence of them. The same
// code runs a row on both layers: natively (tests/call_order_test.cpp
// links it in place of the application) and in a test image per row
// (call_order_image.cpp), so both make the same calls in the same order.
//
// A row's results go out on the UART after all its calls, on a UART
// brought up only then: the row's own UART calls are the first the block
// sees. Each step gives one line, "name" or "name result" (decimal); a
// put sends kSent when it is made.
#ifndef HUMITRACE_TESTS_CALL_ORDER_H
#define HUMITRACE_TESTS_CALL_ORDER_H

#include <stdio.h>

#include "platform/include/component.h"

namespace call_order {

enum class Op : uint8 {
    end, // zero, so that the unused steps of a row end it
    uart_init,
    uart_start,
    put,
    put_empty,
    i2c_init,
    i2c_start,
    send_start,
    write_byte,
    send_restart,
    read_byte,
    send_stop,
};

struct Step {
    Op op;
    uint32 a0 = 0;
    uint32 a1 = 0;
};

constexpr int kMaxSteps = 8;

struct Row {
    const char *name;
    Step steps[kMaxSteps];
};

constexpr uint32 kSensor = 0x5F;
constexpr char8 kSent[] = "sent\n";
constexpr char8 kEmpty[] = "";

constexpr Step kAddressWrite{Op::send_start, kSensor, I2C_WRITE};

constexpr Row kRows[] = {
    {"send_start_before_init",
     {kAddressWrite, {Op::write_byte, 0x10}, {Op::send_restart, kSensor, I2C_READ}, {Op::read_byte, I2C_ACK_NOW},
      {Op::send_stop}}},
    {"read_before_start",
     {{Op::read_byte, I2C_ACK_NOW}, {Op::read_byte, I2C_ACK_LATER}, {Op::i2c_init}, {Op::read_byte, I2C_ACK_LATER},
      {Op::send_stop}}},
    {"i2c_start_without_init_then_read",
     {{Op::i2c_start}, kAddressWrite, {Op::write_byte, 0x10}, {Op::send_restart, kSensor, I2C_READ},
      {Op::read_byte, I2C_ACK_LATER}, {Op::send_stop}}},
    {"i2c_init_inside_a_transaction",
     {{Op::i2c_init}, kAddressWrite, {Op::i2c_init}, {Op::write_byte, 0x10}, {Op::send_stop}}},
    {"put_before_uart_start", {{Op::put}}},
    {"put_after_uart_init_only", {{Op::uart_init}, {Op::put}}},
    {"put_after_uart_init_again", {{Op::uart_start}, {Op::uart_init}, {Op::put}}},
    {"empty_put_before_uart_start", {{Op::put_empty}}},
    {"uart_init_twice_then_start_then_put", {{Op::uart_init}, {Op::uart_init}, {Op::uart_start}, {Op::put}}},
    {"uart_start_without_init_then_put", {{Op::uart_start}, {Op::put}}},
};

constexpr int kRowCount = sizeof kRows / sizeof kRows[0];

constexpr bool returns(Op op)
{
    return op >= Op::send_start;
}

constexpr const char *name(Op op)
{
    constexpr const char *kNames[] = {"end",      "uart_init",  "uart_start", "put",          "put_empty",
                                      "i2c_init", "i2c_start",  "send_start", "write_byte",   "send_restart",
                                      "read_byte", "send_stop"};
    return kNames[static_cast<int>(op)];
}

// The row named `row`, or -1; at compile time for the images.
constexpr int find(const char *row)
{
    for (int i = 0; i < kRowCount; ++i) {
        const char *a = kRows[i].name, *b = row;
        while (*a && *a == *b)
            ++a, ++b;
        if (*a == *b)
            return i;
    }
    return -1;
}

inline uint32 call(const Step &s)
{
    switch (s.op) {
    case Op::end: break;
    case Op::uart_init: UART_UartInit(); break;
    case Op::uart_start: UART_Start(); break;
    case Op::put: UART_UartPutString(kSent); break;
    case Op::put_empty: UART_UartPutString(kEmpty); break;
    case Op::i2c_init: I2C_Init(); break;
    case Op::i2c_start: I2C_Start(); break;
    case Op::send_start: return I2C_I2CMasterSendStart(s.a0, s.a1);
    case Op::write_byte: return I2C_I2CMasterWriteByte(s.a0);
    case Op::send_restart: return I2C_I2CMasterSendRestart(s.a0, s.a1);
    case Op::read_byte: return I2C_I2CMasterReadByte(s.a0);
    case Op::send_stop: return I2C_I2CMasterSendStop();
    }
    return 0;
}

inline void run(const Row &row)
{
    uint32 results[kMaxSteps] = {};
    int n = 0;
    for (; n < kMaxSteps && row.steps[n].op != Op::end; ++n)
        results[n] = call(row.steps[n]);
    UART_UartInit();
    UART_Start();
    for (int i = 0; i < n; ++i) {
        char line[32];
        Op op = row.steps[i].op;
        if (returns(op))
            snprintf(line, sizeof line, "%s %lu\n", name(op), static_cast<unsigned long>(results[i]));
        else
            snprintf(line, sizeof line, "%s\n", name(op));
        UART_UartPutString(reinterpret_cast<const char8 *>(line));
    }
}

} // namespace call_order

#endif
