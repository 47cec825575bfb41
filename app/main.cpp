#include "humitrace.h"

int main(void)
{
    return humitrace_run();
}
