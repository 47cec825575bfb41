#include "sim/models/sensor.h"

namespace sim {

void Sensor::on_lines(Bus &, bool scl, bool sda, bool was_scl, bool was_sda)
{
    if (!image.present)
        return;

    if (scl && was_scl && sda != was_sda) {
        if (!sda) {
            // START or repeated START.
            if (state_ == State::mute)
                return;
            release_now();
            state_ = State::receive;
            addressed_byte_ = true;
            bits_ = 0;
        } else {
            // STOP.
            release_now();
            state_ = State::idle;
        }
        return;
    }

    if (scl && !was_scl) {
        // Rising clock: sample.
        if (state_ == State::receive) {
            shift_ = static_cast<std::uint8_t>((shift_ << 1) | (sda ? 1 : 0));
            ++bits_;
        } else if (state_ == State::ack_in) {
            master_acked_ = !sda;
        }
        return;
    }

    if (!scl && was_scl) {
        // Falling clock: set up the next bit.
        switch (state_) {
        case State::receive:
            if (bits_ == 8)
                byte_received();
            break;
        case State::ack_out:
            set_sda(false);
            if (reading_) {
                start_send();
            } else {
                state_ = State::receive;
                bits_ = 0;
            }
            break;
        case State::send:
            if (++bits_ == 8) {
                set_sda(false);
                state_ = State::ack_in;
            } else {
                set_sda(!((shift_ >> (7 - bits_)) & 1));
            }
            break;
        case State::ack_in:
            if (master_acked_)
                start_send();
            else
                state_ = State::idle; // not acknowledged: the read is over
            break;
        case State::idle:
        case State::mute:
            break;
        }
    }
}

void Sensor::on_wake(Ns)
{
    hold_sda(sda_low_);
}

void Sensor::byte_received()
{
    if (addressed_byte_) {
        addressed_byte_ = false;
        if ((shift_ >> 1) != address_) {
            state_ = State::idle;
            return;
        }
        ++addressed_;
        reading_ = shift_ & 1;
        if (refuse == (reading_ ? Refuse::read_address : Refuse::write_address)) {
            state_ = State::mute;
            return;
        }
        pointer_set_ = false;
        set_sda(true);
        state_ = State::ack_out;
        return;
    }
    if (!pointer_set_) {
        pointer_set_ = true;
        std::uint8_t reg = shift_ & 0x7F;
        if (!image.answers[reg] || refuse == Refuse::register_byte) {
            state_ = State::mute;
            return;
        }
        pointer_ = reg;
        increment_ = advance_ == Advance::always || (shift_ & 0x80);
    } else {
        if (image.writable[pointer_])
            image.value[pointer_] = shift_;
        if (increment_)
            pointer_ = (pointer_ + 1) & 0x7F;
    }
    set_sda(true);
    state_ = State::ack_out;
}

void Sensor::start_send()
{
    shift_ = image.value[pointer_];
    if (increment_)
        pointer_ = (pointer_ + 1) & 0x7F;
    bits_ = 0;
    state_ = State::send;
    set_sda(!(shift_ & 0x80));
}

} // namespace sim
