#include "platform/host/host_backend.h"

#include <utility>

namespace host {

namespace {

// The session the C API talks to; the simulation is single-threaded.
Session *g_current = nullptr;

// The session, unless its run has stopped or been halted: then a call
// does nothing.
Session *live()
{
    return g_current->stopped() || g_current->halted() ? nullptr : g_current;
}

} // namespace

// The master stays unconfigured, its port unused, until I2C_Init or
// I2C_Start, as the board's stays until I2C_Init starts SysTick.
Session::Session(sim::Board &board, bool log_calls)
    : board_(board), port_{&board, board.bus.attach(nullptr, sim::Role::master)}, log_calls_(log_calls)
{
}

void Session::bind()
{
    g_current = this;
}

Session *Session::current()
{
    return g_current;
}

int Session::run(Entry entry)
{
    bind();
    int result = entry();
    g_current = nullptr;
    return result;
}

void Session::log(Call call, std::uint32_t a0, std::uint32_t a1, std::uint32_t result,
                  sim::Ns began, const char8 *text)
{
    if (sim::is_bus_call(call))
        i2c_busy_ += board_.clock.now() - began;
    if (!log_calls_ && !sink_)
        return;
    CallRecord record = sim::make_call(call, began, a0, a1, result,
                                       text ? std::string(reinterpret_cast<const char *>(text)) : std::string());
    if (sink_)
        sink_->call(record);
    if (log_calls_)
        calls_.push_back(std::move(record));
}

// As on the board: the divisor set, the transmitter off.
void Session::uart_init()
{
    uart_configured_ = true;
    uart_enabled_ = false;
}

void Session::uart_start()
{
    if (!uart_started_) {
        uart_init();
        uart_started_ = true;
    }
    uart_enabled_ = true;
}

bool Session::uart_put(const char8 *s)
{
    // The board faults at the first character written, so an empty string
    // goes through and a refused one sends nothing.
    if (*s && !uart_enabled_)
        fault_ = "the firmware sent on the UART before UART_Start";
    else if (*s && !uart_configured_)
        fault_ = "the firmware sent on the UART before configuring it";
    if (stopped())
        return false;
    for (; *s; ++s)
        board_.uart.put(*s);
    return true;
}

void Session::i2c_init()
{
    master_.init(&port_);
}

void Session::i2c_start()
{
    if (!i2c_started_) {
        i2c_init();
        i2c_started_ = true;
    }
    i2c_irq_enabled_ = true;
}

} // namespace host

// The component API on the simulated board. A call one operation makes to
// another (I2C_Start configuring as I2C_Init does) is not logged: the bus
// log holds the application's calls, as the image's call tracer does.
extern "C" {

void UART_UartInit(void)
{
    if (host::Session *s = host::live()) {
        s->uart_init();
        s->log(host::Call::uart_init, 0, 0, 0, s->board().clock.now());
    }
}

void UART_Start(void)
{
    if (host::Session *s = host::live()) {
        s->uart_start();
        s->log(host::Call::uart_start, 0, 0, 0, s->board().clock.now());
    }
}

void UART_UartPutString(const char8 string[])
{
    // A refused call is not logged: on the image it never returns.
    if (host::Session *s = host::live()) {
        sim::Ns t = s->board().clock.now();
        if (s->uart_put(string))
            s->log(host::Call::uart_put_string, 0, 0, 0, t, string);
    }
}

void I2C_Init(void)
{
    if (host::Session *s = host::live()) {
        s->i2c_init();
        s->log(host::Call::i2c_init, 0, 0, 0, s->board().clock.now());
    }
}

void I2C_Start(void)
{
    if (host::Session *s = host::live()) {
        s->i2c_start();
        s->log(host::Call::i2c_start, 0, 0, 0, s->board().clock.now());
    }
}

// After a stop the results are never seen; they are the master's failures.
uint32 I2C_I2CMasterSendStart(uint32 slaveAddress, uint32 bitRnW)
{
    host::Session *s = host::live();
    if (!s)
        return I2C_RESULT_NOT_READY;
    sim::Ns t = s->board().clock.now();
    s->set_i2c_irq(false);
    uint32 r = s->master().send_start(slaveAddress, bitRnW);
    s->log(host::Call::send_start, slaveAddress, bitRnW, r, t);
    return r;
}

uint32 I2C_I2CMasterWriteByte(uint32 theByte)
{
    host::Session *s = host::live();
    if (!s)
        return I2C_RESULT_NOT_READY;
    sim::Ns t = s->board().clock.now();
    uint32 r = s->master().write_byte(theByte);
    s->log(host::Call::write_byte, theByte, 0, r, t);
    return r;
}

uint32 I2C_I2CMasterSendRestart(uint32 slaveAddress, uint32 bitRnW)
{
    host::Session *s = host::live();
    if (!s)
        return I2C_RESULT_NOT_READY;
    sim::Ns t = s->board().clock.now();
    uint32 r = s->master().send_restart(slaveAddress, bitRnW);
    s->log(host::Call::send_restart, slaveAddress, bitRnW, r, t);
    return r;
}

uint32 I2C_I2CMasterReadByte(uint32 ackNack)
{
    host::Session *s = host::live();
    if (!s)
        return I2C_READ_FAILED;
    sim::Ns t = s->board().clock.now();
    uint32 r = s->master().read_byte(ackNack);
    s->log(host::Call::read_byte, ackNack, 0, r, t);
    return r;
}

uint32 I2C_I2CMasterSendStop(void)
{
    host::Session *s = host::live();
    if (!s)
        return I2C_RESULT_NOT_READY;
    sim::Ns t = s->board().clock.now();
    uint32 r = s->master().send_stop();
    s->log(host::Call::send_stop, 0, 0, r, t);
    return r;
}

void enable_interrupts(void)
{
    if (host::Session *s = host::live()) {
        s->note_interrupt_enable();
        s->log(host::Call::enable_interrupts, 0, 0, 0, s->board().clock.now());
    }
}

} // extern "C"
