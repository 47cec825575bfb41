// SCL's rate as the image's master runs it, averaged over each byte: eight
// periods from the first of its nine clock rises to the ninth. The last
// byte of a read is left out: it is not acknowledged, and the component
// clocks that acknowledge only in its next call (SendStop).
#ifndef HUMITRACE_SIM_PROBES_SCL_RATE_H
#define HUMITRACE_SIM_PROBES_SCL_RATE_H

#include <algorithm>
#include <vector>

#include "sim/bus/bus.h"

namespace emu {

class SclRate : public sim::Party {
public:
    explicit SclRate(sim::Bus &bus) { bus.attach(this, sim::Role::other); }

    void on_lines(sim::Bus &bus, bool scl, bool sda, bool was_scl, bool was_sda) override
    {
        if (scl != was_scl) {
            if (scl && in_frame_ && ++rises_ == 1)
                first_ = bus.clock().now();
            if (scl && in_frame_ && rises_ == 9) {
                if (!sda) {
                    double khz = 8e6 / static_cast<double>(bus.clock().now() - first_);
                    slowest = std::min(slowest, khz);
                    fastest = std::max(fastest, khz);
                    ++bytes;
                }
                rises_ = 0;
            }
        } else if (scl && sda != was_sda) {
            in_frame_ = !sda; // a START opens a frame, a STOP closes it
            rises_ = 0;
        }
    }

    double slowest = 1e9, fastest = 0; // kHz
    int bytes = 0;

private:
    bool in_frame_ = false;
    int rises_ = 0;
    sim::Ns first_ = 0;
};

} // namespace emu

#endif
