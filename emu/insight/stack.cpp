#include "emu/insight/stack.h"

#include "emu/image/memory.h"

namespace emu {

namespace {

constexpr std::uint32_t kStackPaint = 0xC5ACCE55;

} // namespace

void StackMeter::paint(const ElfImage &image, Memory &memory)
{
    auto addr = [&](const char *name, std::uint32_t &to) {
        const Symbol *s = image.find(name);
        to = s ? s->value : 0;
        return s != nullptr;
    };
    if (addr("__heap_start", heap_start_) && addr("__heap_end", heap_end_) && heap_end_ >= heap_start_)
        heap_size_ = heap_end_ - heap_start_;
    if (addr("__stack_start", stack_start_) && addr("__stack_top", stack_top_) && stack_start_ >= kRamBase &&
        stack_top_ <= kRamBase + kRamSize && stack_start_ < stack_top_) {
        stack_size_ = stack_top_ - stack_start_;
        for (std::uint32_t a = stack_start_ & ~3u; a + 4 <= stack_top_; a += 4)
            memory.set_word(a, kStackPaint);
    }
}

std::optional<std::uint32_t> StackMeter::stack_high_water(const Memory &memory) const
{
    if (!stack_size_)
        return std::nullopt;
    std::uint32_t a = stack_start_ & ~3u;
    while (a + 4 <= stack_top_ && memory.word_at(a) == kStackPaint)
        a += 4;
    return stack_top_ - a;
}

} // namespace emu
