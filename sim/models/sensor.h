// The humidity sensor as a bit-level I2C target at 7-bit address 0x5F; the
// same target machine, at its own address and with its own pointer rule,
// is every other register-map party of a board (sim/models/motion.h).
//
// Bus face: it follows START, repeated START and STOP on the lines, samples
// SDA on SCL rising and drives SDA for its acknowledges and data bits. The
// first byte written after its address sets the register pointer; bit 7 of
// that byte makes the pointer advance after each byte read. Further bytes
// written go into the registers.
//
// Control face: the register image, registers that do not answer, and
// whether the sensor is on the bus at all. Fault hooks, set by a fault
// injector as a transaction begins: a byte it refuses to acknowledge, and
// its own hold on SCL for stretching the clock.
#ifndef HUMITRACE_SIM_MODELS_SENSOR_H
#define HUMITRACE_SIM_MODELS_SENSOR_H

#include <array>
#include <cstdint>

#include "sim/bus/bus.h"

namespace sim {

constexpr std::uint8_t kSensorAddress = 0x5F;

// What a sensor holds: 128 registers, each answering or not, and each
// taking a byte written or (read-only) acknowledging it and keeping its
// value, as a chip does with its identity and its measurements.
struct RegisterImage {
    std::array<std::uint8_t, 128> value{};
    std::array<bool, 128> answers{};
    std::array<bool, 128> writable{};
    bool present = true;

    RegisterImage()
    {
        answers.fill(true);
        writable.fill(true);
    }
};

class Sensor : public Party, public Timer {
public:
    // A target changes SDA this long after SCL falls: the hold a device
    // gives so that its change is not taken for a condition while SCL is
    // still falling. Well inside the 3.45 us valid time.
    static constexpr Ns kHoldNs = 300;

    // How the register pointer moves after each byte read or written: only
    // where bit 7 of the register byte asked (the humidity sensor's rule),
    // or always (the motion sensors').
    enum class Advance : std::uint8_t { when_bit7, always };

    explicit Sensor(Bus &bus, std::uint8_t address = kSensorAddress, Advance advance = Advance::when_bit7)
        : bus_(bus), me_(bus.attach(this, Role::sensor)), address_(address), advance_(advance)
    {
        bus.clock().add(this);
    }

    RegisterImage image;

    // The byte this sensor does not acknowledge in the transaction under
    // way; it then stays off the bus until the next STOP, as it does for
    // a register that does not answer.
    enum class Refuse : std::uint8_t { none, write_address, register_byte, read_address };
    Refuse refuse = Refuse::none;

    // Holds SCL low (a clock stretch) or lets it go.
    void hold_scl(bool low) { bus_.drive(me_, Line::scl, low); }

    void on_lines(Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) override;
    void on_wake(Ns now) override;

    std::uint8_t pointer() const { return pointer_; }
    std::uint8_t address() const { return address_; }
    // How many address bytes named it (either direction), refused or not.
    std::uint64_t addressed() const { return addressed_; }
    // What it is doing, in a word (a debugger's look at the bus).
    const char *state_name() const
    {
        switch (state_) {
        case State::idle: return "idle";
        case State::mute: return "mute";
        case State::receive: return "receive";
        case State::ack_out: return "ack_out";
        case State::send: return "send";
        case State::ack_in: return "ack_in";
        }
        return "?";
    }

private:
    enum class State : std::uint8_t {
        idle,      // waiting for a START
        mute,      // off the bus until the next STOP
        receive,   // clocking in a byte from the master
        ack_out,   // holding SDA low for our acknowledge
        send,      // clocking out a byte
        ack_in,    // the master's acknowledge of our byte
    };

    void hold_sda(bool low) { bus_.drive(me_, Line::sda, low); }
    void release_now()
    {
        wake_at = kNever;
        sda_low_ = false;
        hold_sda(false);
    }
    // SDA as it is to be once the hold time after SCL's fall is over.
    void set_sda(bool low)
    {
        sda_low_ = low;
        wake_at = bus_.clock().now() + kHoldNs;
    }
    void byte_received();
    void start_send();

    Bus &bus_;
    int me_;
    std::uint8_t address_;
    Advance advance_;
    std::uint64_t addressed_ = 0;
    State state_ = State::idle;
    int bits_ = 0;
    std::uint8_t shift_ = 0;
    bool addressed_byte_ = false; // the byte being received is the address
    bool reading_ = false;
    bool pointer_set_ = false;    // this transaction wrote the pointer
    bool master_acked_ = false;
    std::uint8_t pointer_ = 0;
    bool increment_ = false;
    bool sda_low_ = false; // SDA after the hold
};

} // namespace sim

#endif
