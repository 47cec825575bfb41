// Bit-level I2C master over two open-drain lines. The one I2C master of
// every backend: the host drives simulated wires, the board memory-mapped
// lines; both hand it an I2cPort.
#ifndef HUMITRACE_I2C_MASTER_H
#define HUMITRACE_I2C_MASTER_H

#include "component.h"

// Two open-drain lines. `release` nonzero lets the pull-up take the line
// high; zero drives it low. get_* return the level the bus resolves to.
struct I2cPort {
    void *ctx;
    void (*set_scl)(void *ctx, int release);
    void (*set_sda)(void *ctx, int release);
    int (*get_scl)(void *ctx);
    int (*get_sda)(void *ctx);
    // Waits about `ns` nanoseconds of bus time.
    void (*delay_ns)(void *ctx, uint32 ns);
};

class I2cMaster {
public:
    // Standard mode: 10 us per bit, split into quarters.
    static constexpr uint32 kQuarterNs = 2500;
    // A target may stretch SCL for at most this long.
    static constexpr uint32 kSclTimeoutNs = 1000000;
    static constexpr uint32 kSclPollNs = 1000;

    void init(const I2cPort *port);

    uint32 send_start(uint32 address, uint32 read);
    uint32 write_byte(uint32 byte);
    uint32 send_restart(uint32 address, uint32 read);
    uint32 read_byte(uint32 ack_later);
    uint32 send_stop();

    bool idle() const { return state_ == State::idle; }

private:
    enum class State : uint8 { idle, open };
    enum class Bit : uint8 { ok, bus_error };

    void scl(int release) { port_->set_scl(port_->ctx, release); }
    void sda(int release) { port_->set_sda(port_->ctx, release); }
    int scl_level() { return port_->get_scl(port_->ctx); }
    int sda_level() { return port_->get_sda(port_->ctx); }
    void wait(uint32 quarters) { port_->delay_ns(port_->ctx, quarters * kQuarterNs); }

    bool release_scl();
    Bit clock_bit(int out, int *in);
    uint32 address_byte(uint32 address, uint32 read);
    uint32 send_byte(uint32 byte);
    bool clear_bus();
    uint32 fail(uint32 result);
    uint32 finish_pending_nack();

    const I2cPort *port_ = nullptr;
    State state_ = State::idle;
    bool nack_pending_ = false;
};

#endif
