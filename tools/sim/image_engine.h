// The ImageRunner over the emulator: the image on the Cortex-M0 model, as
// humitrace-sim-image (and the tests) give it to the command line.
#ifndef HUMITRACE_TOOLS_SIM_IMAGE_ENGINE_H
#define HUMITRACE_TOOLS_SIM_IMAGE_ENGINE_H

#include "tools/sim/image_runner.h"

namespace emu {
class EnginePool;
}

namespace sim_cli {

class EngineRunner final : public ImageRunner {
public:
    // `engines`: the engines kept from earlier runs for the next of the same
    // image (humitrace-sim-image --serve-runs: a worker's many runs, one at
    // a time); null, as a process of one run has it: each run sets up its
    // own. It must outlive every run started here.
    explicit EngineRunner(emu::EnginePool *engines = nullptr) : engines_(engines) {}

    std::shared_ptr<const LoadedImage> load(const std::string &file, const std::string &board,
                                            std::string &error) const override;
    sim::Ns default_limit() const override;

private:
    emu::EnginePool *engines_;
};

} // namespace sim_cli

#endif
