// A test image for the debugger: it spins on one-cycle instructions until
// the run limit stops it, so that its run lasts as long in wall time as
// any run can (a Ctrl-C has seconds to come in).
int main()
{
    for (;;)
        __asm volatile("nop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop");
}
