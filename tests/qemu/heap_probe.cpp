// Test image: how much of the heap the C library's %f conversion takes.
//
// Formats the values the three floating-point lines can come to the worst
// (the largest magnitudes, infinities, NaN) with the firmware's own line
// formats, and reports the heap break after each. The library keeps the
// big numbers it frees on its own lists and never gives memory back, so
// the break after the whole list bounds any three lines in any order.
// Then checks that the heap refuses to grow past its end, and reports how
// deep the stack went.
#include <errno.h>
#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/common/image_symbols.h"
#include "platform/include/component.h"

extern "C" void *_sbrk(ptrdiff_t increment);

namespace {

struct Probe {
    const char *name;
    float value;
};

// The largest the lines can reach from any register contents is below
// 2^24 (about 1.5e7 for fTemp); FLT_MAX bounds every float there is.
const Probe kProbes[] = {
    {"FLT_MAX", FLT_MAX},
    {"-FLT_MAX", -FLT_MAX},
    {"1e30", 1e30f},
    {"1e20", 1e20f},
    {"-2^24", -16777216.0f},
    {"2^24", 16777216.0f},
    {"inf", INFINITY},
    {"-inf", -INFINITY},
    {"nan", NAN},
    {"FLT_MIN", FLT_MIN},
    {"denormal", 1e-45f},
    {"-0", -0.0f},
    {"humidity", 45.667332f},
    {"cTemp", 14.49f},
    {"fTemp", 58.082001f},
};

const char *const kFormats[] = {"humidity value: %f\n\r", "cTemp value: %f\n\r", "fTemp value: %f\n\r"};

char g_line[100];

void put(const char *s)
{
    UART_UartPutString(reinterpret_cast<const char8 *>(s));
}

int used()
{
    return static_cast<char *>(_sbrk(0)) - __heap_start;
}

constexpr uint32_t kPaint = 0x5AA5C33Cu;

// Fills the stack below the caller's frame, leaving room for this frame.
__attribute__((noinline)) void paint_stack()
{
    uint32_t *sp;
    __asm volatile("mov %0, sp" : "=r"(sp));
    for (uint32_t *p = __stack_start; p < sp - 16;)
        *p++ = kPaint;
}

int stack_depth()
{
    const uint32_t *p = __stack_start;
    while (p < __stack_top && *p == kPaint)
        ++p;
    return (__stack_top - p) * 4;
}

} // namespace

int main(void)
{
    paint_stack();
    UART_UartInit();
    UART_Start();
    const int n = sizeof kProbes / sizeof kProbes[0];
    for (int k = 0; k < n; ++k) {
        int i = HEAP_PROBE_REVERSED ? n - 1 - k : k;
        snprintf(g_line, sizeof g_line, kFormats[i % 3], static_cast<double>(kProbes[i].value));
        put(g_line);
        snprintf(g_line, sizeof g_line, "heap after %s: %d\n\r", kProbes[i].name, used());
        put(g_line);
    }
    int size = __heap_end - __heap_start;
    snprintf(g_line, sizeof g_line, "heap high-water: %d of %d\n\r", used(), size);
    put(g_line);

    // One byte past the end is refused and moves nothing; the rest up to
    // the end is granted; then an allocation fails cleanly.
    int left = size - used();
    errno = 0;
    bool refused = _sbrk(left + 1) == reinterpret_cast<void *>(-1) && errno == ENOMEM && used() == size - left;
    bool granted = _sbrk(left) != reinterpret_cast<void *>(-1) && used() == size;
    bool null = malloc(16) == nullptr;
    snprintf(g_line, sizeof g_line, "past the end: %s, up to the end: %s, malloc then: %s\n\r",
             refused ? "refused" : "GRANTED", granted ? "granted" : "REFUSED", null ? "null" : "NOT NULL");
    put(g_line);
    snprintf(g_line, sizeof g_line, "stack depth: %d of %d\n\r", stack_depth(),
             static_cast<int>((__stack_top - __stack_start) * 4));
    put(g_line);
    put("heap probe done\n\r");
    return 0;
}
