// Engines kept across the runs of one process: an engine with its memory
// mapped, its hooks added and the code it translated from flash, handed
// to the next machine that runs the same image. Opening the cores and
// translating the code is most of a short run's set-up. A run on a kept
// engine starts from what a fresh one holds (engine_reuse_tests compares
// them), and a machine holds its engine alone while it runs: the pool is
// for one thread, a worker running one run after another.
#ifndef HUMITRACE_EMU_CORE_ENGINE_POOL_H
#define HUMITRACE_EMU_CORE_ENGINE_POOL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "emu/core/blocks.h"
#include "emu/cpu/cycles.h"
#include "emu/cpu/engine.h"
#include "emu/image/elf_image.h"
#include "emu/image/memory.h"

namespace emu {

struct BoardSpec;

// What an engine's set-up depends on: the image's bytes where they load,
// the RAM its code runs from (which decides the memory hooks), and the
// board whose devices it maps.
struct EngineKey {
    std::vector<Segment> segments;
    std::uint32_t ram_code = 0, ram_code_end = 0;
    const BoardSpec *board = nullptr;

    static EngineKey of(const ElfImage &image);
    bool operator==(const EngineKey &other) const;
};

// An engine and the memory it maps (by address: they go together), and
// what the machine worked out from the image's flash: its decoding, and
// the fast core's blocks there, which hold for the same marks and wait
// states (the blocks in RAM go at each reset).
struct KeptEngine {
    KeptEngine(EngineKey k, EngineClient &client) : key(std::move(k)), engine(client) {}

    EngineKey key;
    Memory memory;
    Engine engine;
    bool ran = false; // set up and run before: mapped and hooked
    FlashCode flash;
    std::unordered_map<std::uint32_t, Block> blocks;
    unsigned blocks_wait_states = 0;
};

class EnginePool {
public:
    explicit EnginePool(std::size_t most = 4) : most_(most) {}

    // The engine kept for `image` on `board`, out of the pool, or a fresh one.
    std::unique_ptr<KeptEngine> take(const ElfImage &image, EngineClient &client, const BoardSpec *board = nullptr);
    // Kept for the next run of its image; beyond `most`, the one used
    // longest ago goes.
    void give(std::unique_ptr<KeptEngine> engine);
    std::size_t size() const { return kept_.size(); }
    // Runs that took a kept engine, and runs that made one.
    std::uint64_t reused() const { return reused_; }
    std::uint64_t made() const { return made_; }

private:
    std::size_t most_;
    std::vector<std::unique_ptr<KeptEngine>> kept_; // the one given last at the back
    std::uint64_t reused_ = 0, made_ = 0;
};

} // namespace emu

#endif
