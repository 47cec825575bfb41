// The image's stack and heap figures: the stack region painted at power-on
// so that RAM never written keeps the pattern, its high-water mark read
// back at the end, and the heap's region from the linker's symbols. It
// reads memory only; the heap's use comes from the call tracer.
#ifndef HUMITRACE_EMU_INSIGHT_STACK_H
#define HUMITRACE_EMU_INSIGHT_STACK_H

#include <cstdint>
#include <optional>

#include "emu/image/elf_image.h"

namespace emu {

struct Memory;

class StackMeter {
public:
    // Finds the regions by their symbols and paints the stack.
    void paint(const ElfImage &image, Memory &memory);

    std::optional<std::uint32_t> stack_size() const { return stack_size_; }
    std::optional<std::uint32_t> heap_size() const { return heap_size_; }
    std::uint32_t heap_start() const { return heap_start_; }
    // Whether SP has left the stack's region downwards, into what lies
    // below it in RAM (.bss, the heap): the stores that follow would
    // corrupt them. An SP outside RAM is the engine's to refuse.
    bool overflowed(std::uint32_t sp) const
    {
        return stack_size_ && sp < stack_start_ && sp >= kRamBase;
    }
    std::uint32_t stack_start() const { return stack_start_; }
    std::uint32_t stack_top() const { return stack_top_; }
    // Bytes of the stack written since power-on.
    std::optional<std::uint32_t> stack_high_water(const Memory &memory) const;

private:
    std::uint32_t stack_start_ = 0, stack_top_ = 0, heap_start_ = 0, heap_end_ = 0;
    std::optional<std::uint32_t> stack_size_, heap_size_;
};

} // namespace emu

#endif
