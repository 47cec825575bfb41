#include "emu/core/engine_pool.h"

#include <algorithm>

namespace emu {

EngineKey EngineKey::of(const ElfImage &image)
{
    EngineKey k;
    k.segments = image.segments;
    const Symbol *from = image.find("__ramfunc_start"), *to = image.find("__ramfunc_end");
    if (from && to) {
        k.ram_code = from->value;
        k.ram_code_end = to->value;
    }
    return k;
}

bool EngineKey::operator==(const EngineKey &other) const
{
    return board == other.board && ram_code == other.ram_code && ram_code_end == other.ram_code_end &&
           std::equal(segments.begin(), segments.end(), other.segments.begin(), other.segments.end(),
                      [](const Segment &a, const Segment &b) {
                          return a.load_address == b.load_address && a.bytes == b.bytes;
                      });
}

std::unique_ptr<KeptEngine> EnginePool::take(const ElfImage &image, EngineClient &client, const BoardSpec *board)
{
    EngineKey key = EngineKey::of(image);
    key.board = board;
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it)
        if ((*it)->key == key) {
            std::unique_ptr<KeptEngine> e = std::move(*it);
            kept_.erase(std::next(it).base());
            ++reused_;
            return e;
        }
    ++made_;
    return std::make_unique<KeptEngine>(std::move(key), client);
}

void EnginePool::give(std::unique_ptr<KeptEngine> engine)
{
    kept_.push_back(std::move(engine));
    if (kept_.size() > most_)
        kept_.erase(kept_.begin());
}

} // namespace emu
