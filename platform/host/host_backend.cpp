#include "host_backend.h"

#include "humitrace.h"

namespace host {

namespace {

// The session the C API talks to; the simulation is single-threaded.
Session *g_current = nullptr;

Session &cur() { return *g_current; }

} // namespace

Session::Session(sim::Board &board, bool log_calls)
    : board_(board), port_{&board, board.bus.attach(nullptr, sim::Role::master)}, log_calls_(log_calls)
{
    master_.init(&port_);
}

void Session::bind()
{
    g_current = this;
}

Session *Session::current()
{
    return g_current;
}

int Session::run()
{
    bind();
    int result = humitrace_run();
    g_current = nullptr;
    return result;
}

void Session::log(Call call, std::uint32_t a0, std::uint32_t a1, std::uint32_t result,
                  sim::Ns began, const char8 *text)
{
    if (call >= Call::send_start && call <= Call::send_stop)
        i2c_busy_ += board_.clock.now() - began;
    if (!log_calls_)
        return;
    calls_.push_back(sim::make_call(call, began, a0, a1, result,
                                    text ? std::string(reinterpret_cast<const char *>(text)) : std::string()));
}

void Session::uart_put(const char8 *s)
{
    for (; *s; ++s)
        board_.uart.put(*s);
}

void Session::init_master()
{
    master_.init(&port_);
}

} // namespace host

// The component API on the simulated board.
extern "C" {

void UART_UartInit(void)
{
    host::cur().log(host::Call::uart_init, 0, 0, 0, host::cur().board().clock.now());
}

void UART_Start(void)
{
    host::cur().log(host::Call::uart_start, 0, 0, 0, host::cur().board().clock.now());
}

void UART_UartPutString(const char8 string[])
{
    sim::Ns t = host::cur().board().clock.now();
    host::cur().uart_put(string);
    host::cur().log(host::Call::uart_put_string, 0, 0, 0, t, string);
}

void I2C_Init(void)
{
    host::cur().init_master();
    host::cur().log(host::Call::i2c_init, 0, 0, 0, host::cur().board().clock.now());
}

void I2C_Start(void)
{
    host::cur().set_i2c_irq(true);
    host::cur().log(host::Call::i2c_start, 0, 0, 0, host::cur().board().clock.now());
}

uint32 I2C_I2CMasterSendStart(uint32 slaveAddress, uint32 bitRnW)
{
    sim::Ns t = host::cur().board().clock.now();
    host::cur().set_i2c_irq(false);
    uint32 r = host::cur().master().send_start(slaveAddress, bitRnW);
    host::cur().log(host::Call::send_start, slaveAddress, bitRnW, r, t);
    return r;
}

uint32 I2C_I2CMasterWriteByte(uint32 theByte)
{
    sim::Ns t = host::cur().board().clock.now();
    uint32 r = host::cur().master().write_byte(theByte);
    host::cur().log(host::Call::write_byte, theByte, 0, r, t);
    return r;
}

uint32 I2C_I2CMasterSendRestart(uint32 slaveAddress, uint32 bitRnW)
{
    sim::Ns t = host::cur().board().clock.now();
    uint32 r = host::cur().master().send_restart(slaveAddress, bitRnW);
    host::cur().log(host::Call::send_restart, slaveAddress, bitRnW, r, t);
    return r;
}

uint32 I2C_I2CMasterReadByte(uint32 ackNack)
{
    sim::Ns t = host::cur().board().clock.now();
    uint32 r = host::cur().master().read_byte(ackNack);
    host::cur().log(host::Call::read_byte, ackNack, 0, r, t);
    return r;
}

uint32 I2C_I2CMasterSendStop(void)
{
    sim::Ns t = host::cur().board().clock.now();
    uint32 r = host::cur().master().send_stop();
    host::cur().log(host::Call::send_stop, 0, 0, r, t);
    return r;
}

void enable_interrupts(void)
{
    host::cur().note_interrupt_enable();
    host::cur().log(host::Call::enable_interrupts, 0, 0, 0, host::cur().board().clock.now());
}

} // extern "C"
