// A request from outside the firmware to end its run where it stands: an
// output that reached its cap. Both backends look at it after whatever
// may have fed an output (a device access, a component call); once set,
// it stays set.
#ifndef HUMITRACE_SIM_MODELS_HALT_H
#define HUMITRACE_SIM_MODELS_HALT_H

namespace sim {

struct Halt {
    bool requested = false;
};

} // namespace sim

#endif
