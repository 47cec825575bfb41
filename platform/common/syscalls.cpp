// The one system call the image needs: the C library's allocator asks for
// memory while it formats %f. Our own code allocates nothing.
#include <errno.h>
#include <stddef.h>

#include "platform/common/image_symbols.h"

extern "C" void *_sbrk(ptrdiff_t increment)
{
    // The heap is a fixed section between the static data and the stack;
    // the break never leaves it, so the allocator gets a clean failure
    // instead of memory that belongs to the stack.
    static char *brk = __heap_start;
    if (increment > __heap_end - brk || increment < __heap_start - brk) {
        errno = ENOMEM;
        return reinterpret_cast<void *>(-1);
    }
    char *old = brk;
    brk += increment;
    return old;
}

// The C library's failed assertions. The only one this image can reach is
// its number formatting finding no memory. There is no console besides
// the trace line, and a message there would corrupt the trace, so the
// device stops here, in a loop of its own, as for any unexpected fault.
extern "C" [[noreturn]] void __assert_func(const char *, int, const char *, const char *)
{
    for (;;)
        __asm volatile("");
}
