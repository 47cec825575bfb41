#include "i2c_master.h"

// Timing, in quarters of a 10 us bit: SCL low for two quarters (SDA changes
// after the first), high for two. Every minimum of standard mode is met
// with margin: low 5.0 >= 4.7 us, high 5.0 >= 4.0 us, START hold and
// repeated START setup 5.0 >= 4.7 us, STOP setup 5.0 >= 4.0 us, bus free
// 5.0 >= 4.7 us.

void I2cMaster::init(const I2cPort *port)
{
    port_ = port;
    state_ = State::idle;
    nack_pending_ = false;
    sda(1);
    scl(1);
}

// Releases SCL and waits for it to rise: a target may stretch the clock,
// but not for longer than kSclTimeoutNs.
bool I2cMaster::release_scl()
{
    scl(1);
    for (uint32 waited = 0; !scl_level(); waited += kSclPollNs) {
        if (waited >= kSclTimeoutNs)
            return false;
        port_->delay_ns(port_->ctx, kSclPollNs);
    }
    return true;
}

// One clock pulse, starting and ending with SCL low. `out` is what the
// master puts on SDA (1 releases it); `*in` gets the level seen while SCL
// is high. SDA changing while SCL is high is a START or STOP that is not
// ours: a bus error.
I2cMaster::Bit I2cMaster::clock_bit(int out, int *in)
{
    wait(1);
    sda(out);
    wait(1);
    if (!release_scl())
        return Bit::bus_error;
    int first = sda_level();
    wait(2);
    int last = sda_level();
    scl(0);
    *in = first;
    return first == last ? Bit::ok : Bit::bus_error;
}

uint32 I2cMaster::fail(uint32 result)
{
    sda(1);
    scl(1);
    state_ = State::idle;
    nack_pending_ = false;
    return result;
}

// Sends eight bits MSB first and reads the acknowledge.
uint32 I2cMaster::send_byte(uint32 byte)
{
    int in = 0;
    for (int i = 7; i >= 0; --i) {
        int out = (byte >> i) & 1u;
        if (clock_bit(out, &in) != Bit::ok)
            return fail(I2C_RESULT_BUS_ERROR);
        // Released SDA seen low: another master sends a 0 here and wins.
        if (out && !in)
            return fail(I2C_RESULT_ARB_LOST);
    }
    // Acknowledge slot: the target pulls SDA low; a high level is a NACK,
    // not an arbitration loss.
    if (clock_bit(1, &in) != Bit::ok)
        return fail(I2C_RESULT_BUS_ERROR);
    return in ? I2C_RESULT_NACK : I2C_RESULT_DONE;
}

uint32 I2cMaster::address_byte(uint32 address, uint32 read)
{
    return send_byte(((address & 0x7Fu) << 1) | (read ? 1u : 0u));
}

// The not-acknowledge that ends a read, held back by read_byte(ACK_LATER).
uint32 I2cMaster::finish_pending_nack()
{
    if (!nack_pending_)
        return I2C_RESULT_DONE;
    nack_pending_ = false;
    int in = 0;
    if (clock_bit(1, &in) != Bit::ok)
        return fail(I2C_RESULT_BUS_ERROR);
    return I2C_RESULT_DONE;
}

// Frees SDA held low by a target that lost count of the clock: up to nine
// SCL pulses, then a STOP. True if SDA is high afterwards.
bool I2cMaster::clear_bus()
{
    for (int i = 0; i < 9 && !sda_level(); ++i) {
        scl(0);
        wait(2);
        if (!release_scl())
            return false;
        wait(2);
    }
    if (sda_level()) {
        // Freed, SCL high. A START and a STOP without lowering SCL: a
        // target still in the middle of a byte would put its next bit on
        // SDA at another falling clock; the START resets it instead.
        sda(0);
        wait(2);
        sda(1);
        wait(2);
        return sda_level() != 0;
    }
    // Still held: one more clock inside a STOP, SDA low while SCL is low,
    // then released while SCL is high.
    scl(0);
    wait(1);
    sda(0);
    wait(1);
    if (!release_scl())
        return false;
    wait(2);
    sda(1);
    wait(2);
    return sda_level() != 0;
}

uint32 I2cMaster::send_start(uint32 address, uint32 read)
{
    if (state_ != State::idle)
        return I2C_RESULT_NOT_READY;
    // The bus is free only with both lines high.
    if (!release_scl())
        return I2C_RESULT_BUS_BUSY;
    if (!sda_level() && !clear_bus())
        return I2C_RESULT_BUS_BUSY;
    // START: SDA falls while SCL is high, then SCL follows.
    sda(0);
    wait(2);
    scl(0);
    state_ = State::open;
    return address_byte(address, read);
}

uint32 I2cMaster::write_byte(uint32 byte)
{
    if (state_ != State::open)
        return I2C_RESULT_NOT_READY;
    uint32 r = finish_pending_nack();
    if (r != I2C_RESULT_DONE)
        return r;
    return send_byte(byte & 0xFFu);
}

uint32 I2cMaster::send_restart(uint32 address, uint32 read)
{
    if (state_ != State::open)
        return I2C_RESULT_NOT_READY;
    uint32 r = finish_pending_nack();
    if (r != I2C_RESULT_DONE)
        return r;
    // Release SDA while SCL is low, raise SCL, then START again.
    wait(1);
    sda(1);
    wait(1);
    if (!release_scl())
        return fail(I2C_RESULT_BUS_ERROR);
    wait(2);
    if (!sda_level())
        return fail(I2C_RESULT_ARB_LOST);
    sda(0);
    wait(2);
    scl(0);
    return address_byte(address, read);
}

uint32 I2cMaster::read_byte(uint32 ack_later)
{
    if (state_ != State::open)
        return I2C_READ_FAILED;
    // A byte read after a deferred acknowledge: the master wants more, so
    // the held-back bit becomes an acknowledge.
    int in = 0;
    if (nack_pending_) {
        nack_pending_ = false;
        if (clock_bit(0, &in) != Bit::ok) {
            fail(I2C_RESULT_BUS_ERROR);
            return I2C_READ_FAILED;
        }
    }
    uint32 byte = 0;
    for (int i = 0; i < 8; ++i) {
        // Reading leaves SDA released: a low level is data, not a lost
        // arbitration; only a misplaced condition fails.
        if (clock_bit(1, &in) != Bit::ok) {
            fail(I2C_RESULT_BUS_ERROR);
            return I2C_READ_FAILED;
        }
        byte = (byte << 1) | (in ? 1u : 0u);
    }
    if (ack_later) {
        nack_pending_ = true;
    } else if (clock_bit(0, &in) != Bit::ok) {
        fail(I2C_RESULT_BUS_ERROR);
        return I2C_READ_FAILED;
    }
    return byte;
}

uint32 I2cMaster::send_stop()
{
    if (state_ != State::open)
        return I2C_RESULT_NOT_READY;
    uint32 r = finish_pending_nack();
    if (r != I2C_RESULT_DONE)
        return r;
    // STOP: SDA low while SCL is low, SCL up, then SDA up; then bus free.
    wait(1);
    sda(0);
    wait(1);
    if (!release_scl())
        return fail(I2C_RESULT_BUS_ERROR);
    wait(2);
    sda(1);
    wait(2);
    uint32 result = sda_level() ? I2C_RESULT_DONE : I2C_RESULT_ARB_LOST;
    return fail(result);
}
